// One client of the service: its metadata, as the clients file, the console
// and dynamic registration give it (the standard member names), or as the
// CLIENT_* settings give the configured client.
//
// A Client is immutable once made and shared (std::shared_ptr<const Client>);
// a change makes a new record. Reading a record is strict: an unknown member,
// a wrong type, an unknown method, mode or algorithm, or a method or mode
// without what it needs fails with `member "<name>": <why>`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.h"
#include "config/modes.h"
#include "crypt/key.h"
#include "crypt/signature.h"
#include "repository/client.h"

namespace mno::clients {

// token_endpoint_auth_method
enum class AuthMethod { ClientSecretBasic, ClientSecretPost, ClientSecretJwt, PrivateKeyJwt, None };
// backchannel_token_delivery_mode
enum class DeliveryMode { Push, Poll, Ping };

[[nodiscard]] std::string_view AuthMethodName(AuthMethod method);
[[nodiscard]] std::optional<AuthMethod> ParseAuthMethod(std::string_view name);
[[nodiscard]] std::string_view DeliveryModeName(DeliveryMode mode);
[[nodiscard]] std::string_view DataFormatName(config::DataFormat format);

// True for the methods that prove the client with its secret.
[[nodiscard]] bool UsesSecret(AuthMethod method);

struct Client {
    std::string id;
    std::string secret;                     // empty: none
    std::vector<std::string> redirectUris;  // exact matches
    AuthMethod authMethod = AuthMethod::ClientSecretBasic;
    std::string jwksUri;          // empty: none
    std::string userinfoJwksUri;  // as given; see UserinfoJwksUri()
    DeliveryMode deliveryMode = DeliveryMode::Push;
    bool deliveryModeGiven = false;    // the record named a mode
    std::string notificationEndpoint;  // backchannel_client_notification_endpoint
    crypt::SigAlg idTokenAlg = crypt::SigAlg::RS256;
    std::optional<crypt::SigAlg> requestObjectAlg;     // nullopt: any supported
    std::optional<config::DataFormat> userinfoFormat;  // nullopt: USERINFO_DATA_FORMAT
    bool tlsVerify = true;

    // What only the configured client has (its settings).
    bool configured = false;
    // The configured client may also leave out its secret when it sends
    // client_id with a PKCE verifier, as it always could.
    bool pkceWithoutSecret = false;
    std::string smsOTPNotificationUri;     // CLIENT_SMS_OTP_NOTIFICATION_URL
    crypt::KeyHandle encMSISDNPublicKey;   // empty when not set
    crypt::KeyHandle encMSISDNPrivateKey;  // empty when not set

    // The key set personal data is encrypted to: userinfo_jwks_uri, else jwks_uri.
    [[nodiscard]] const std::string& UserinfoJwksUri() const {
        return userinfoJwksUri.empty() ? jwksUri : userinfoJwksUri;
    }
    // The first redirect URI, or "" (the configured client has exactly one).
    [[nodiscard]] std::string_view RedirectUri() const {
        return redirectUris.empty() ? std::string_view() : std::string_view(redirectUris.front());
    }
    [[nodiscard]] bool HasRedirectUri(std::string_view uri) const;

    // The client as the code written for the one configured client reads it:
    // made once with the record (ToRepository), read per request.
    repository::Client repository;
    [[nodiscard]] repository::Client ToRepository() const;

    // The bytes this record holds, roughly (for the memory budget).
    [[nodiscard]] std::size_t ApproxSize() const;

    // The record in the file's form, every member written with its value in
    // effect (defaults too; the delivery mode only when given), the secret
    // masked (MaskSecret) unless maskSecret is false. It reads back as the
    // same record.
    [[nodiscard]] std::string ToJSON(bool maskSecret = true) const;
};

// A secret as the console shows it: "***" and the last four characters, or
// "***" alone for a secret of eight characters or fewer.
[[nodiscard]] std::string MaskSecret(std::string_view secret);

// The settings the configured client is made of (the lead fills it from config).
struct ConfiguredClientSettings {
    std::string id;                     // CLIENT_ID
    std::string secret;                 // CLIENT_SECRET
    std::string jwksUri;                // CLIENT_JWKS_URL_AUTH
    std::string userinfoJwksUri;        // CLIENT_JWKS_URL_USERINFO
    std::string notificationUri;        // CLIENT_NOTIFICATION_URL
    std::string smsOTPNotificationUri;  // CLIENT_SMS_OTP_NOTIFICATION_URL
    std::string redirectUri;            // CLIENT_REDIRECT_URL
    bool verifySSL = false;             // CLIENT_VERIFY_SSL
    crypt::KeyHandle encMSISDNPublicKey;
    crypt::KeyHandle encMSISDNPrivateKey;
    config::DataFormat userinfoFormat = config::DataFormat::JSON;  // USERINFO_DATA_FORMAT
};

// The configured client: client_secret_basic (or client_id with a PKCE
// verifier), push delivery, RS256, exactly as the settings say.
[[nodiscard]] Client ConfiguredClient(const ConfiguredClientSettings& settings);

// Reads one record for client id. Errors name the member:
// `member "token_endpoint_auth_method": unknown method "x" (one of ...)`.
// With ignoreUnknown (dynamic registration) members that are not client
// metadata of this service are skipped instead of refused.
[[nodiscard]] Result<Client> ParseClient(std::string id, const boost::json::value& record,
                                         bool ignoreUnknown = false);

// A client id is 1 to 128 visible ASCII characters (no space, no control
// character): it travels in Basic credentials, URLs and log lines.
[[nodiscard]] Status ValidClientId(std::string_view id);

}  // namespace mno::clients
