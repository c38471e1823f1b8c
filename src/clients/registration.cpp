/*
 * Builds a new client from a request body without storing it. The body is cut down to known
 * metadata, a random id and, where needed, a secret are added, and ParseClient validates the
 * result by the same rules as the clients file. Both the record to store and the reply come from
 * the parsed client, so the two agree and show the defaults.
 */
#include "clients/registration.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "clients/client.h"
#include "common/json_writer.h"
#include "crypt/base64.h"
#include "crypt/ossl.h"

namespace mno::clients {
namespace {

constexpr std::size_t kIdRandomBytes = 16;      // 22 base64url characters
constexpr std::size_t kSecretRandomBytes = 32;  // 43 base64url characters

// The members a registration may set: the clients file's, less the secret.
constexpr std::string_view kMetadata[] = {
    "redirect_uris",
    "token_endpoint_auth_method",
    "jwks_uri",
    "userinfo_jwks_uri",
    "backchannel_token_delivery_mode",
    "backchannel_client_notification_endpoint",
    "id_token_signed_response_alg",
    "request_object_signing_alg",
    "userinfo_data_format",
    "tls_verify",
};

Error Refuse(std::string_view code, std::string description) {
    return Error(std::make_shared<const RegistrationError>(std::string(code), std::move(description)));
}

bool IsMetadata(std::string_view name) {
    for (const auto m : kMetadata) {
        if (m == name) return true;
    }
    return false;
}

// Runs before validation, on the raw members. No method means client_secret_basic and so a secret;
// private_key_jwt gets one only together with HS256 request objects.
bool NeedsSecret(const boost::json::object& record) {
    const auto* method = record.if_contains("token_endpoint_auth_method");
    // A method that is not a string, or unknown, is refused by the record's
    // validation; assume the default meanwhile.
    const auto parsed = method != nullptr && method->is_string() ? ParseAuthMethod(method->get_string())
                                                                 : AuthMethod::ClientSecretBasic;
    const auto* roAlg = record.if_contains("request_object_signing_alg");
    const bool hs256 = roAlg != nullptr && roAlg->is_string() && roAlg->get_string() == "HS256";
    return (parsed && UsesSecret(*parsed)) || hs256;
}

Result<std::string> RandomText(std::size_t bytes) {
    MNO_TRY(const std::string raw, crypt::ossl::RandomBytes(bytes));
    return crypt::Base64UrlEncode(raw);
}

}  // namespace

Result<Registration> Register(std::string_view body, std::int64_t issuedAt) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(body, ec);
    if (ec || !v.is_object())
        return Fail(Refuse("invalid_client_metadata", "the body must be a JSON object of client metadata"));

    boost::json::object record;
    for (const auto& kv : v.get_object()) {
        // A client_id or client_secret sent by the client falls away here, so the secret added
        // below is the generated one.
        if (IsMetadata(kv.key())) record.insert_or_assign(kv.key(), kv.value());
    }
    Registration out;
    MNO_TRY_WRAP(const std::string idPart, RandomText(kIdRandomBytes), "clients, Register, err: ");
    out.clientId = "dyn-" + idPart;
    std::string secret;
    if (NeedsSecret(record)) {
        MNO_TRY_WRAP(secret, RandomText(kSecretRandomBytes), "clients, Register, err: ");
        record.insert_or_assign("client_secret", secret);
    }

    // Strict parsing fits because the filter passes names that ParseMember knows; a name added to
    // kMetadata alone would make each request that uses it fail.
    auto client = ParseClient(out.clientId, record);
    if (!client) {
        // The prefix has no closing quote, so it matches redirect_uris and redirect_uris[0] alike.
        const bool redirect = client.error().Message().starts_with("member \"redirect_uris");
        return Fail(
            Refuse(redirect ? "invalid_redirect_uri" : "invalid_client_metadata", client.error().Message()));
    }
    // In clear: the masked form would store the mask as the client's secret.
    out.recordJson = client->ToJSON(false);

    json::Writer w;
    w.BeginObject().Member("client_id", out.clientId);
    if (!secret.empty()) w.Member("client_secret", secret);
    // Zero means that the secret does not expire.
    w.Member("client_id_issued_at", issuedAt).Member("client_secret_expires_at", 0);
    const auto stored = boost::json::parse(out.recordJson).as_object();
    for (const auto& kv : stored) {
        // Already written above; a second one would repeat the name in the reply.
        if (kv.key() == "client_secret") continue;
        w.Key(kv.key()).Value(kv.value(), false);
    }
    w.EndObject();
    out.replyBody = w.Take();
    return out;
}

}  // namespace mno::clients
