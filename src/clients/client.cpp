/*
 * Turns a JSON record or the configured settings into a Client and writes a Client back as JSON.
 * ParseClient sends each member through ParseMember, which checks it by itself; CheckNeeds then
 * tests what the members require of each other, once all are read. The name tables serve both
 * directions, so the name that is read is also the one written. ToRepository must run last,
 * because it copies the finished fields into the form kept inside the record.
 */
#include "clients/client.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace mno::clients {
namespace {

constexpr std::size_t kMaxClientIdLength = 128;
constexpr std::size_t kMaskShowsTailAbove = 8;  // shorter secrets are masked whole
// A record's fixed part, its map node and its shared_ptr control block.
constexpr std::size_t kRecordOverhead = sizeof(Client) + 128;

// OneOf reads through these tables and NameOf writes through them; their order is also the order
// in which an error lists the allowed names.
constexpr std::pair<std::string_view, AuthMethod> kMethods[] = {
    {"client_secret_basic", AuthMethod::ClientSecretBasic},
    {"client_secret_post", AuthMethod::ClientSecretPost},
    {"client_secret_jwt", AuthMethod::ClientSecretJwt},
    {"private_key_jwt", AuthMethod::PrivateKeyJwt},
    {"none", AuthMethod::None},
};
constexpr std::pair<std::string_view, DeliveryMode> kModes[] = {
    {"push", DeliveryMode::Push},
    {"poll", DeliveryMode::Poll},
    {"ping", DeliveryMode::Ping},
};
constexpr std::pair<std::string_view, crypt::SigAlg> kIdTokenAlgs[] = {
    {"RS256", crypt::SigAlg::RS256},
    {"PS256", crypt::SigAlg::PS256},
    {"ES256", crypt::SigAlg::ES256},
};
constexpr std::pair<std::string_view, crypt::SigAlg> kRequestObjectAlgs[] = {
    {"RS256", crypt::SigAlg::RS256},
    {"PS256", crypt::SigAlg::PS256},
    {"ES256", crypt::SigAlg::ES256},
    {"HS256", crypt::SigAlg::HS256},
};
constexpr std::pair<std::string_view, config::DataFormat> kFormats[] = {
    {"json", config::DataFormat::JSON},
    {"jwe", config::DataFormat::JWE},
    {"nested_jwt", config::DataFormat::NestedJWT},
};

Error Bad(std::string_view member, std::string_view why) {
    return json::BadMember(member, why);
}

std::string KindName(const boost::json::value& v) {
    return json::KindInWords(v);
}

using json::NonEmptyString;

// Compares names exactly, letter case included, and collects those passed over, so the list is
// complete when nothing matched. The mode "fax" gives: unknown mode "fax" (one of "push", "poll",
// "ping").
template <class E, std::size_t N>
Result<E> OneOf(const boost::json::value& v, std::string_view member, std::string_view what,
                const std::pair<std::string_view, E> (&names)[N]) {
    MNO_TRY(const std::string name, NonEmptyString(v, member));
    std::string allowed;
    for (const auto& [n, value] : names) {
        if (n == name) return value;
        allowed += (allowed.empty() ? "" : ", ") + text::Quote(n);
    }
    return Fail(Bad(member, fmt::format("unknown {} {} (one of {})", what, text::Quote(name), allowed)));
}

// A value without an entry gives an empty view, so a new enum value needs its row in the table.
// The view points at a literal and stays valid.
template <class E, std::size_t N>
std::string_view NameOf(E value, const std::pair<std::string_view, E> (&names)[N]) {
    for (const auto& [n, v] : names) {
        if (v == value) return n;
    }
    return {};
}

// An absolute URI; httpOnly: with scheme http or https and a host. Fragments
// are refused (RFC 6749 §3.1.2 for redirect URIs; meaningless for the others).
Result<std::string> Uri(const boost::json::value& v, std::string_view member, bool httpOnly) {
    MNO_TRY(std::string text, NonEmptyString(v, member));
    // The absolute-URI grammar has no fragment, so a text that fails here but passes parse_uri has
    // one and gets the clearer message. parsed is a view into text: text must not change or move
    // while parsed is in use.
    const auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) {
        if (boost::urls::parse_uri(text)) return Fail(Bad(member, "must not have a fragment"));
        return Fail(Bad(member, fmt::format("{} is not an absolute URI", text::Quote(text))));
    }
    // Redirect URIs come with httpOnly false, so an app's own scheme passes; the key set and
    // notification URLs must be http or https with a host.
    if (httpOnly) {
        const auto scheme = parsed->scheme_id();
        if ((scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) ||
            parsed->encoded_host().empty()) {
            return Fail(Bad(member, fmt::format("{} is not an http or https URL", text::Quote(text))));
        }
    }
    return text;
}

// known tells the caller whether the name exists at all; a known name with a bad value is an
// error, not an unknown member. On failure c may be partly filled, and ParseClient drops it.
Status ParseMember(Client& c, std::string_view key, const boost::json::value& v, bool& known) {
    known = true;
    if (key == "client_secret") {
        MNO_TRY(c.secret, NonEmptyString(v, key));
    } else if (key == "redirect_uris") {
        if (!v.is_array()) return Fail(Bad(key, "must be an array of strings, not " + KindName(v)));
        std::vector<std::string> uris;
        for (std::size_t i = 0; i < v.get_array().size(); ++i) {
            // The index goes into the member name, as in redirect_uris[2]; Register recognises
            // redirect errors by the text before the bracket. An empty array is accepted and gives
            // a client without redirect URIs.
            MNO_TRY(auto uri, Uri(v.get_array()[i], fmt::format("redirect_uris[{}]", i), false));
            uris.push_back(std::move(uri));
        }
        c.redirectUris = std::move(uris);
    } else if (key == "token_endpoint_auth_method") {
        MNO_TRY(c.authMethod, OneOf(v, key, "method", kMethods));
    } else if (key == "jwks_uri") {
        MNO_TRY(c.jwksUri, Uri(v, key, true));
    } else if (key == "userinfo_jwks_uri") {
        MNO_TRY(c.userinfoJwksUri, Uri(v, key, true));
    } else if (key == "backchannel_token_delivery_mode") {
        MNO_TRY(c.deliveryMode, OneOf(v, key, "mode", kModes));
        // Push is also the default, so this flag is what tells a mode that was asked for from one
        // that was not; CheckNeeds and ToJSON depend on it.
        c.deliveryModeGiven = true;
    } else if (key == "backchannel_client_notification_endpoint") {
        MNO_TRY(c.notificationEndpoint, Uri(v, key, true));
    } else if (key == "id_token_signed_response_alg") {
        MNO_TRY(c.idTokenAlg, OneOf(v, key, "algorithm", kIdTokenAlgs));
    } else if (key == "request_object_signing_alg") {
        MNO_TRY(c.requestObjectAlg, OneOf(v, key, "algorithm", kRequestObjectAlgs));
    } else if (key == "userinfo_data_format") {
        MNO_TRY(c.userinfoFormat, OneOf(v, key, "format", kFormats));
    } else if (key == "tls_verify") {
        if (!v.is_bool()) return Fail(Bad(key, "must be a boolean, not " + KindName(v)));
        c.tlsVerify = v.get_bool();
    } else {
        known = false;
    }
    return {};
}

// What a method, mode or algorithm needs, first missing piece decides.
Status CheckNeeds(const Client& c) {
    // Members may come in any order, so these checks wait for the whole record. A record that
    // names no method has client_secret_basic and so needs a secret.
    if (UsesSecret(c.authMethod) && c.secret.empty()) {
        return Fail(Bad("client_secret", fmt::format("is required for token_endpoint_auth_method {}",
                                                     text::Quote(AuthMethodName(c.authMethod)))));
    }
    if (c.authMethod == AuthMethod::PrivateKeyJwt && c.jwksUri.empty())
        return Fail(Bad("jwks_uri", "is required for token_endpoint_auth_method \"private_key_jwt\""));
    if (c.deliveryModeGiven && c.deliveryMode != DeliveryMode::Poll && c.notificationEndpoint.empty()) {
        return Fail(Bad("backchannel_client_notification_endpoint",
                        fmt::format("is required for backchannel_token_delivery_mode {}",
                                    text::Quote(DeliveryModeName(c.deliveryMode)))));
    }
    if (c.requestObjectAlg == crypt::SigAlg::HS256 && c.secret.empty())
        return Fail(Bad("client_secret", "is required for request_object_signing_alg \"HS256\""));
    // An empty optional compares unequal to HS256, so without the first test a record that names
    // no algorithm would need a jwks_uri.
    if (c.requestObjectAlg && c.requestObjectAlg != crypt::SigAlg::HS256 && c.jwksUri.empty()) {
        return Fail(Bad("jwks_uri", fmt::format("is required for request_object_signing_alg {}",
                                                text::Quote(crypt::SigAlgName(*c.requestObjectAlg)))));
    }
    if (c.userinfoFormat && *c.userinfoFormat != config::DataFormat::JSON && c.UserinfoJwksUri().empty()) {
        return Fail(
            Bad("userinfo_jwks_uri", fmt::format("(or jwks_uri) is required for userinfo_data_format {}",
                                                 text::Quote(DataFormatName(*c.userinfoFormat)))));
    }
    return {};
}

}  // namespace

std::string_view AuthMethodName(AuthMethod method) {
    return NameOf(method, kMethods);
}

std::optional<AuthMethod> ParseAuthMethod(std::string_view name) {
    for (const auto& [n, v] : kMethods) {
        if (n == name) return v;
    }
    return std::nullopt;
}

std::string_view DeliveryModeName(DeliveryMode mode) {
    return NameOf(mode, kModes);
}

std::string_view DataFormatName(config::DataFormat format) {
    return NameOf(format, kFormats);
}

// CheckNeeds demands a secret and Register makes one by this answer, so a new method that uses the
// secret must be added here.
bool UsesSecret(AuthMethod method) {
    return method == AuthMethod::ClientSecretBasic || method == AuthMethod::ClientSecretPost ||
           method == AuthMethod::ClientSecretJwt;
}

// Compared byte for byte without normalising: a trailing slash or another letter case makes a
// different URI.
bool Client::HasRedirectUri(std::string_view uri) const {
    for (const auto& r : redirectUris) {
        if (r == uri) return true;
    }
    return false;
}

// The initialiser is positional and must follow the field order of repository::Client. The first
// redirect URI fills the single slot and the rest follow: of three, two go to MoreRedirectURIs.
repository::Client Client::ToRepository() const {
    repository::Client r{id,
                         secret,
                         jwksUri,
                         notificationEndpoint,
                         std::string(RedirectUri()),
                         tlsVerify,
                         encMSISDNPublicKey,
                         encMSISDNPrivateKey,
                         {}};
    if (redirectUris.size() > 1) r.MoreRedirectURIs.assign(redirectUris.begin() + 1, redirectUris.end());
    r.PollsForResult = !configured && deliveryMode == DeliveryMode::Poll;
    return r;
}

// The budget is charged and released by this figure, so it must not change while the record is
// stored. Two redirect URIs of 30 and 40 bytes add 70 plus the size of two string objects.
std::size_t Client::ApproxSize() const {
    std::size_t n = kRecordOverhead + id.size() + secret.size() + jwksUri.size() + userinfoJwksUri.size() +
                    notificationEndpoint.size() + smsOTPNotificationUri.size();
    for (const auto& r : redirectUris) n += sizeof(std::string) + r.size();
    return n;
}

std::string MaskSecret(std::string_view secret) {
    if (secret.size() <= kMaskShowsTailAbove) return "***";
    return text::Mask(secret);
}

// Masked text reads back with the mask as the secret, so text meant for storage needs maskSecret
// false. URLs that are empty are left out, but redirect_uris is written even as an empty array.
std::string Client::ToJSON(bool maskSecret) const {
    json::Writer w;
    w.BeginObject();
    if (!secret.empty()) w.Member("client_secret", maskSecret ? MaskSecret(secret) : secret);
    w.Key("redirect_uris").BeginArray();
    for (const auto& r : redirectUris) w.String(r);
    w.EndArray();
    w.Member("token_endpoint_auth_method", AuthMethodName(authMethod));
    if (!jwksUri.empty()) w.Member("jwks_uri", jwksUri);
    if (!userinfoJwksUri.empty()) w.Member("userinfo_jwks_uri", userinfoJwksUri);
    // Written only when given, so that the record reads back the same (a
    // given mode asks for what it needs).
    if (deliveryModeGiven) w.Member("backchannel_token_delivery_mode", DeliveryModeName(deliveryMode));
    if (!notificationEndpoint.empty())
        w.Member("backchannel_client_notification_endpoint", notificationEndpoint);
    w.Member("id_token_signed_response_alg", crypt::SigAlgName(idTokenAlg));
    if (requestObjectAlg) w.Member("request_object_signing_alg", crypt::SigAlgName(*requestObjectAlg));
    if (userinfoFormat) w.Member("userinfo_data_format", DataFormatName(*userinfoFormat));
    w.Member("tls_verify", tlsVerify);
    w.EndObject();
    return w.Take();
}

// Bypasses ParseClient and CheckNeeds: the settings are taken as they are, so an empty jwksUri or
// notificationUri does not fail here.
Client ConfiguredClient(const ConfiguredClientSettings& s) {
    Client c;
    c.id = s.id;
    c.secret = s.secret;
    if (!s.redirectUri.empty()) c.redirectUris.push_back(s.redirectUri);
    c.authMethod = AuthMethod::ClientSecretBasic;
    c.jwksUri = s.jwksUri;
    c.userinfoJwksUri = s.userinfoJwksUri;
    c.deliveryMode = DeliveryMode::Push;
    c.deliveryModeGiven = true;
    c.notificationEndpoint = s.notificationUri;
    c.userinfoFormat = s.userinfoFormat;
    c.tlsVerify = s.verifySSL;
    c.configured = true;
    c.pkceWithoutSecret = true;
    c.smsOTPNotificationUri = s.smsOTPNotificationUri;
    c.encMSISDNPublicKey = s.encMSISDNPublicKey;
    c.encMSISDNPrivateKey = s.encMSISDNPrivateKey;
    c.repository = c.ToRepository();
    return c;
}

// The id is taken unchecked; Registry::Validate runs ValidClientId before it calls this.
Result<Client> ParseClient(std::string id, const boost::json::value& record, bool ignoreUnknown) {
    if (!record.is_object())
        return Fail(Error::New("a client record must be an object, not " + KindName(record)));
    Client c;
    c.id = std::move(id);
    for (const auto& kv : record.get_object()) {
        const std::string_view key(kv.key().data(), kv.key().size());
        bool known = false;
        MNO_TRY_STATUS(ParseMember(c, key, kv.value(), known));
        if (!known && !ignoreUnknown) return Fail(Bad(key, "unknown member"));
    }
    MNO_TRY_STATUS(CheckNeeds(c));
    // Copied after the last field is set; a field changed later would not reach this copy.
    c.repository = c.ToRepository();
    return c;
}

Status ValidClientId(std::string_view id) {
    if (id.empty() || id.size() > kMaxClientIdLength)
        return Fail(fmt::format("a client id has 1 to {} characters", kMaxClientIdLength));
    for (const char ch : id) {
        const auto u = static_cast<unsigned char>(ch);
        // Leaves 0x21 to 0x7e. Refusing NUL also keeps the separator in JtiStore's keys
        // unambiguous.
        if (u <= 0x20 || u >= 0x7f)
            return Fail("a client id is made of visible ASCII characters (no space or control character)");
    }
    return {};
}

}  // namespace mno::clients
