// The backchannel authentication request of POST /oidc/bc-authorize, read
// and judged for a client that client authentication has already proven.
//
// The parameters come from the form body, or all of them from a signed
// "request" object (request_object.h). Beside a request object the form
// carries only what client authentication needs: a request parameter beside
// it is refused, not merged or ignored, since a signed request must not be
// widened by unsigned parameters, and a client that sends both has a bug to
// hear about. A parameter sent empty counts
// as not sent; one sent twice is refused.
//
// The rules, in order, the first failure deciding (every failure is a
// catalogue error with the CIBA code and status, and a diagnosis):
//   - the client may use the backchannel: not a public client (method none),
//     and a push or ping client has a notification endpoint
//     (unauthorized_client);
//   - no parameter twice (invalid_request);
//   - the request object, when sent, verifies and is alone (invalid_request);
//   - scope is sent (invalid_request), holds "openid", and every other value
//     is a supported scope (invalid_scope);
//   - exactly one of login_hint, id_token_hint, login_hint_token
//     (invalid_request); login_hint_token is not supported (invalid_request);
//     an id_token_hint the verifier refuses is invalid_request, one that
//     names no subscriber unknown_user_id; a login_hint not of the forms
//     MSISDN:<5 to 15 digits>, PCR:<reference>, ENCR_MSISDN:<ciphertext>, or
//     an ENCR_MSISDN that does not decrypt, is unknown_user_id;
//   - binding_message at most kMaxBindingMessageChars characters of UTF-8
//     text without control characters (invalid_binding_message);
//   - no user_code: the service does not take one (invalid_request);
//   - requested_expiry, when sent, a whole number of seconds from
//     kMinRequestedExpiry to kMaxRequestedExpiry in digits alone; in a request
//     object also a JSON integer (invalid_request);
//   - client_notification_token for ping and push clients: 1 to
//     kMaxNotificationTokenChars characters of a bearer token (RFC 6750
//     b64token), since it goes back in an Authorization header
//     (invalid_request). A poll client's token is not used and not kept.
// acr_values is taken as sent. Nothing here changes state except the
// request object's jti store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ciba/request_object.h"
#include "clients/client.h"
#include "common/error.h"
#include "common/form.h"

namespace mno::ciba {

inline constexpr std::int64_t kMinRequestedExpiry = 1;
inline constexpr std::int64_t kMaxRequestedExpiry = 3600;  // an hour: longer than any handset waits
inline constexpr std::size_t kMaxBindingMessageChars = 64;
inline constexpr std::size_t kMaxNotificationTokenChars = 1024;

// Which hint named the subscriber.
enum class Hint { LoginHint, IDTokenHint };

struct BackchannelRequest {
    std::string clientID;
    clients::DeliveryMode mode = clients::DeliveryMode::Poll;
    std::string scope;
    Hint hint = Hint::LoginHint;
    std::string loginHint;  // as sent; empty with an id_token_hint
    // The subscriber, as test subscribers are named: "MSISDN:<digits>" (an
    // ENCR_MSISDN hint decrypted), "PCR:<reference>", or what the
    // id_token_hint verifier gave.
    std::string subscriber;
    std::string bindingMessage;
    std::string acrValues;
    std::optional<std::int64_t> requestedExpiry;
    std::string clientNotificationToken;  // ping and push clients only
    bool signedRequest = false;           // came in a request object
};

// The subscriber an id_token_hint names: the caller verifies that the token
// is an ID token this service issued to client (its signature by one of the
// service's keys, its iss the issuer, its aud holding the client id) and
// gives back the subscriber, "" when it names none; an error when it is not
// such a token. An expired ID token is accepted: the hint names who the
// client means, the token's lifetime is what the client may use it for.
using IDTokenHintVerifier =
    std::function<Result<std::string>(std::string_view idToken, const clients::Client& client)>;

// What the rules need from the service, made once at start-up.
struct BackchannelRules {
    std::function<bool(std::string_view)> isSupportedScope;  // one value of scope
    std::string scopesSupported;                             // the supported scopes, for a diagnosis
    IDTokenHintVerifier verifyIDTokenHint;                   // null: every id_token_hint is refused
    const RequestObjectVerifier* requestObjects = nullptr;   // null: every request object is refused
};

// The request of form for client, whose request objects must be addressed to
// issuer (the service's origin as the client reached it). form, client and
// rules must outlive the call. Only a request object's key-set fetch waits.
[[nodiscard]] boost::asio::awaitable<Result<BackchannelRequest>> ParseBackchannelRequest(
    const form::Values& form, const clients::Client& client, std::string issuer,
    const BackchannelRules& rules);

}  // namespace mno::ciba
