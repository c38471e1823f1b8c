/*
 * Turns a backchannel authentication form into a BackchannelRequest or into the first error met.
 * ParseBackchannelRequest, at the end, drives it: it checks the client and repeated parameters,
 * fills one Parameters from either the form or the claims of a verified request object, then runs
 * the same rule functions whichever the source. A failing rule leaves the coroutine at once, so
 * the order of the calls decides which error a client sees. Refuse pairs the errors made here with
 * a diagnosis, and the kFields table ties parameter names to Parameters members.
 */
#include "ciba/backchannel_request.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "common/utf8.h"
#include "customregexp/customregexp.h"
#include "diagnosis/checks.h"
#include "diagnosis/diagnosis.h"
#include "mcerror/mcerror.h"
#include "mcrequest/validate.h"

namespace mno::ciba {
namespace {

namespace asio = boost::asio;
namespace checks = diagnosis::checks;
using clients::Client;
using clients::DeliveryMode;
using diagnosis::Diagnose;

constexpr std::string_view kOpenID = "openid";
constexpr std::string_view kEncryptedMSISDNPrefix = "ENCR_MSISDN:";
constexpr std::string_view kLoginHintForms =
    "MSISDN:<5 to 15 digits>, PCR:<reference> or ENCR_MSISDN:<ciphertext>";
constexpr std::string_view kHintNames = "exactly one of login_hint, id_token_hint or login_hint_token";

// The request's parameters, as sent (empty: not sent).
struct Parameters {
    std::string scope;
    std::string clientNotificationToken;
    std::string acrValues;
    std::string loginHintToken;
    std::string idTokenHint;
    std::string loginHint;
    std::string bindingMessage;
    std::string userCode;
    std::string requestedExpiry;
};

// Pairs a parameter's wire name with the Parameters member that holds it, so that loops can read
// or write the member as p.*f.member.
struct Field {
    std::string_view name;
    std::string Parameters::*member;
};

// The one list behind NoneTwice, FromForm, FromClaims and NothingOutside: a parameter added here
// is covered by all four. The array size must grow with it; a size larger than the list would
// leave entries with a null member pointer. "request" is absent because it has no Parameters
// member, so NoneTwice checks it by itself.
constexpr std::array<Field, 9> kFields{{
    {"scope", &Parameters::scope},
    {"client_notification_token", &Parameters::clientNotificationToken},
    {"acr_values", &Parameters::acrValues},
    {"login_hint_token", &Parameters::loginHintToken},
    {"id_token_hint", &Parameters::idTokenHint},
    {"login_hint", &Parameters::loginHint},
    {"binding_message", &Parameters::bindingMessage},
    {"user_code", &Parameters::userCode},
    {"requested_expiry", &Parameters::requestedExpiry},
}};

// A received value as a diagnosis shows it.
std::string Shown(std::string_view text) {
    // Counted in bytes: a value of 250 bytes is shown as its first 200 and three dots, which keeps
    // an oversized parameter from filling the diagnosis.
    constexpr std::size_t kMax = 200;
    return text.size() <= kMax ? std::string(text) : std::string(text.substr(0, kMax)) + "...";
}

// Returns std::unexpected rather than a Status, so that one helper serves functions returning
// Status and Result alike. An absent expected or received says nothing on that point, while an
// empty text given for received shows that the parameter came empty or not at all.
std::unexpected<Error> Refuse(Error err, const diagnosis::Check& check,
                              std::optional<std::string> expected = {},
                              std::optional<std::string> received = {}, std::string cause = {}) {
    return Fail(Diagnose(err, check, std::move(expected), std::move(received), std::move(cause)));
}

Status MayUseBackchannel(const Client& client) {
    if (client.authMethod == clients::AuthMethod::None)
        return Refuse(mcerror::NewUnauthorizedClientError(
                          "a public client (token_endpoint_auth_method none) cannot use the backchannel"),
                      checks::kCIBAUnauthorizedClient, "a confidential client",
                      "token_endpoint_auth_method none");
    // Poll clients fetch their result themselves, so only ping and push need an endpoint to be
    // notified at.
    if (client.deliveryMode != DeliveryMode::Poll && client.notificationEndpoint.empty())
        return Refuse(
            mcerror::NewUnauthorizedClientError("the client has no backchannel_client_notification_endpoint"),
            checks::kCIBAUnauthorizedClient,
            fmt::format("a notification endpoint for {} delivery",
                        clients::DeliveryModeName(client.deliveryMode)),
            "none registered");
    return {};
}

// RFC 6749 §3.1: a parameter is sent once at most (the request object's too).
Status NoneTwice(const form::Values& form) {
    // Counts only values that are not empty, in keeping with the rule that an empty parameter was
    // not sent: "scope=&scope=openid" counts as one, "scope=openid&scope=openid" as two.
    const auto twice = [&](std::string_view name) {
        int seen = 0;
        for (const auto& [k, v] : form.Pairs()) seen += int(k == name && !v.empty());
        return seen > 1;
    };
    for (const auto& f : kFields) {
        if (twice(f.name))
            return Refuse(mcerror::NewInvalidRequestErrorMalformed(f.name), checks::kCIBARepeatedParameter,
                          "once", std::string(f.name) + " twice or more");
    }
    if (twice("request"))
        return Refuse(mcerror::NewInvalidRequestErrorMalformed("request"), checks::kCIBARepeatedParameter,
                      "once", "request twice or more");
    return {};
}

// An absent parameter and an empty one both end up as an empty member, which the rules read as not
// sent.
Parameters FromForm(const form::Values& form) {
    Parameters p;
    for (const auto& f : kFields) p.*f.member = std::string(form.Get(f.name));
    return p;
}

// The parameters of a request object's claims: texts (null: not sent), and
// requested_expiry also as a JSON number, which its rule then judges.
Result<Parameters> FromClaims(const boost::json::object& claims) {
    Parameters p;
    for (const auto& f : kFields) {
        const auto* v = claims.if_contains(f.name);
        // A null claim leaves the member empty, the same state as a claim that is missing.
        if (v == nullptr || v->is_null()) continue;
        if (v->is_string()) {
            p.*f.member = std::string(v->get_string());
        } else if (f.member == &Parameters::requestedExpiry && v->is_number()) {
            // Numbers become text so that RequestedExpiry can judge both sources by one rule. An
            // integer 120 gives "120"; a negative or fractional number gives a text with a sign,
            // point or exponent, which that rule refuses because it takes digits alone.
            p.requestedExpiry = v->is_int64()    ? std::to_string(v->get_int64())
                                : v->is_uint64() ? std::to_string(v->get_uint64())
                                                 : boost::json::serialize(*v);
        } else {
            // A number, boolean, array or object in a text parameter is refused rather than
            // converted; requested_expiry is the one member that may also be a number.
            return Refuse(mcerror::NewInvalidRequestErrorInvalid(f.name), checks::kCIBARequestObject,
                          std::string(f.name) + " as a text", Shown(boost::json::serialize(*v)));
        }
    }
    return p;
}

// A signed request carries its parameters inside only.
Status NothingOutside(const form::Values& form) {
    // Gathers the names of all stray parameters, not just the first, so that the diagnosis lists
    // them together, as in "scope, login_hint beside it".
    std::string outside;
    for (const auto& f : kFields) {
        if (!form.Get(f.name).empty()) outside += (outside.empty() ? "" : ", ") + std::string(f.name);
    }
    if (outside.empty()) return {};
    return Refuse(
        mcerror::NewInvalidRequestError("request parameters must be inside the request object only"),
        checks::kCIBARequestObject, "no request parameter beside the request object", outside + " beside it");
}

// Calls f on each piece of s between single spaces ("a  b" holds an empty piece).
template <class F>
bool AllPieces(std::string_view s, F&& f) {
    for (;;) {
        // Without a further space pos is npos and substr gives the whole rest, so the last piece
        // is handled before the loop ends. An empty s still calls f once, with an empty piece.
        const auto pos = s.find(' ');
        if (!f(s.substr(0, pos))) return false;
        if (pos == std::string_view::npos) return true;
        s.remove_prefix(pos + 1);
    }
}

// Requires openid and accepts other values only if rules.isSupportedScope does. A missing scope is
// an invalid request, while a scope with wrong content is an invalid scope, hence the separate
// first test.
Status Scope(std::string_view scope, const BackchannelRules& rules) {
    const std::string expected = "openid and scopes of: " + rules.scopesSupported;
    if (scope.empty())
        return Refuse(mcerror::NewInvalidRequestErrorMissing("scope"), checks::kCIBAScope, expected, "");
    bool openid = false;
    const bool supported = AllPieces(scope, [&](std::string_view piece) {
        // An assignment, not a comparison: it records that openid was seen and returns true to go
        // on. openid therefore passes without being asked of isSupportedScope.
        if (piece == kOpenID) return openid = true;
        // The empty piece left by a double, leading or trailing space is refused, and so is any
        // value but openid when no isSupportedScope function is set.
        return !piece.empty() && rules.isSupportedScope && rules.isSupportedScope(piece);
    });
    if (!openid || !supported)
        return Refuse(mcerror::NewInvalidScopeError(openid ? "unsupported scope" : "scope must hold openid"),
                      checks::kCIBAScope, expected, Shown(scope));
    return {};
}

// The subscriber a login hint names, as test subscribers are named.
Result<std::string> LoginHintSubscriber(std::string_view hint, const Client& client) {
    const auto unknown = [&] {
        return Refuse(mcerror::NewUnknownUserIDError(
                          "login_hint names no subscriber: allowed PCR:, MSISDN:, ENCR_MSISDN:"),
                      checks::kCIBALoginHint, std::string(kLoginHintForms), Shown(hint));
    };
    // The form is checked first, so the code below can tell the kinds apart by prefix alone.
    if (!customregexp::MatchLoginHint(hint)) return unknown();
    if (hint.starts_with(kEncryptedMSISDNPrefix)) {
        auto decrypted = mcrequest::DecryptLoginHint(hint, client.ToRepository());
        // Two layers are tested: the outer value may be absent, and the inner one is either the
        // number or a failure. Only when both hold is the result rebuilt as an MSISDN: name, so an
        // encrypted hint and a plain one for the same number name the same subscriber.
        if (decrypted && *decrypted) return "MSISDN:" + **decrypted;
        // A client without a key is a matter of configuration, so it gets its own check and the
        // client id in the diagnosis; other decryption failures share the refusal below.
        if (decrypted && decrypted->error() == mcrequest::EncryptedMSISDNFailure::NoKey)
            return Refuse(mcerror::NewUnknownUserIDError("enc msisdn private key is not set"),
                          checks::kEncMSISDNKey, std::nullopt, client.id);
        return Refuse(mcerror::NewUnknownUserIDError("fail decrypt ENCR_MSISDN"), checks::kLoginHintDecrypt);
    }
    if (hint == "PCR:") return unknown();  // a reference names the subscriber, and there is none
    return std::string(hint);
}

// Settles which single hint counts and writes hint, subscriber and loginHint into out. A failure
// can leave out partly filled, which does no harm because the caller then returns the error and
// drops it.
Status Hints(const Parameters& p, const Client& client, const BackchannelRules& rules,
             BackchannelRequest& out) {
    std::string sent;
    const std::pair<std::string_view, bool> hints[] = {{"login_hint", !p.loginHint.empty()},
                                                       {"id_token_hint", !p.idTokenHint.empty()},
                                                       {"login_hint_token", !p.loginHintToken.empty()}};
    for (const auto& [name, given] : hints) {
        if (given) sent += (sent.empty() ? "" : ", ") + std::string(name);
    }
    // The names hold no comma, so a comma in the list means at least two hints: login_hint with
    // id_token_hint gives "login_hint, id_token_hint". The same text then serves as the received
    // value.
    if (sent.empty() || sent.find(',') != std::string::npos)
        return Refuse(mcerror::NewInvalidRequestError(std::string(kHintNames) + " is required"),
                      checks::kCIBAHintCount, std::string(kHintNames), sent.empty() ? "none" : sent);
    // Comes after the count, so a login_hint_token sent beside another hint is refused for the
    // number of hints, not for being unsupported.
    if (!p.loginHintToken.empty())
        return Refuse(mcerror::NewInvalidRequestError("login_hint_token is not supported"),
                      checks::kCIBALoginHintToken, "login_hint or id_token_hint", "login_hint_token");
    if (!p.idTokenHint.empty()) {
        out.hint = Hint::IDTokenHint;
        if (!rules.verifyIDTokenHint)
            return Refuse(mcerror::NewInvalidRequestErrorInvalid("id_token_hint"), checks::kCIBAIDTokenHint,
                          std::nullopt, std::nullopt, "no ID token can be checked here");
        auto subscriber = rules.verifyIDTokenHint(p.idTokenHint, client);
        // The verifier's own reason goes into the diagnosis as its cause, while the error itself
        // names only the parameter.
        if (!subscriber)
            return Refuse(mcerror::NewInvalidRequestErrorInvalid("id_token_hint"), checks::kCIBAIDTokenHint,
                          "an ID token of this service issued to " + client.id, std::nullopt,
                          subscriber.error().Message());
        // The token passed the verifier but gives no subscriber, so this is an unknown user rather
        // than an invalid request.
        if (subscriber->empty())
            return Refuse(mcerror::NewUnknownUserIDError("the id_token_hint names no subscriber"),
                          checks::kCIBAIDTokenHint, "an ID token that names a subscriber", std::nullopt);
        // out.loginHint stays empty on this path, since no login hint was sent.
        out.subscriber = std::move(*subscriber);
        return {};
    }
    out.hint = Hint::LoginHint;
    MNO_TRY(out.subscriber, LoginHintSubscriber(p.loginHint, client));
    out.loginHint = p.loginHint;
    return {};
}

// Counts decoded characters, not bytes: 64 two-byte letters take 128 bytes and still pass, and a
// 65th character is refused. An empty message skips the loop and passes, which makes the parameter
// optional.
Status BindingMessage(std::string_view message) {
    const auto refuse = [&](std::string_view why) {
        return Refuse(
            mcerror::NewInvalidBindingMessageError(why), checks::kCIBABindingMessage,
            fmt::format("at most {} characters of text without control characters", kMaxBindingMessageChars),
            Shown(message));
    };
    std::size_t chars = 0;
    for (std::size_t i = 0; i < message.size();) {
        char32_t c = 0;
        const std::size_t len = utf8::Decode(message, i, c);
        // A length of 0 marks bytes that cannot be decoded. Returning here also matters for the
        // loop, which advances by len and would otherwise stand still.
        if (len == 0) return refuse("binding_message is not UTF-8 text");
        // Covers the controls below the space, line breaks and tabs included, then DEL and the C1
        // range 0x80 to 0x9F.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return refuse("binding_message holds a control character");
        if (++chars > kMaxBindingMessageChars)
            return refuse(
                fmt::format("binding_message is longer than {} characters", kMaxBindingMessageChars));
        i += len;
    }
    return {};
}

// An empty text gives an empty optional, which tells "not sent" apart from a number. Leading zeros
// are accepted: "0060" gives 60.
Result<std::optional<std::int64_t>> RequestedExpiry(std::string_view text) {
    if (text.empty()) return std::optional<std::int64_t>();
    const std::string range =
        fmt::format("a whole number of seconds from {} to {}", kMinRequestedExpiry, kMaxRequestedExpiry);
    std::int64_t n = 0;
    bool digits = true;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            digits = false;
            break;
        }
        // The cap is one above the maximum, so a value that is too large stays recognisable: for
        // "99999" n goes 9, 99, 999, 3601, 3601, and the range test below refuses it.
        n = std::min<std::int64_t>(n * 10 + (c - '0'), kMaxRequestedExpiry + 1);  // saturates: no overflow
    }
    if (!digits || n < kMinRequestedExpiry || n > kMaxRequestedExpiry)
        return Refuse(mcerror::NewInvalidRequestErrorInvalidEnhance("requested_expiry", range),
                      checks::kCIBARequestedExpiry, range, Shown(text));
    return std::optional<std::int64_t>(n);
}

// RFC 6750 §2.1 b64token: 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" ) *"=".
bool IsBearerToken(std::string_view t) {
    std::size_t i = 0;
    const auto tokenChar = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
    };
    while (i < t.size() && tokenChar(t[i])) ++i;
    if (i == 0) return false;
    while (i < t.size() && t[i] == '=') ++i;
    return i == t.size();
}

Status NotificationToken(std::string_view token, DeliveryMode mode) {
    // A poll client's token is not even checked, so a malformed one does not fail its request; the
    // caller leaves it out of the result as well.
    if (mode == DeliveryMode::Poll) return {};
    if (token.empty())
        return Refuse(mcerror::NewInvalidRequestErrorMissing("client_notification_token"),
                      checks::kCIBANotificationToken, std::nullopt, "");
    // The diagnosis for this refusal gives the token's length instead of its text, so the bearer
    // token itself does not appear there.
    if (token.size() > kMaxNotificationTokenChars || !IsBearerToken(token))
        return Refuse(mcerror::NewInvalidRequestErrorInvalidEnhance(
                          "client_notification_token",
                          fmt::format("at most {} characters of a bearer token", kMaxNotificationTokenChars)),
                      checks::kCIBANotificationToken,
                      fmt::format("1 to {} characters of A-Z a-z 0-9 - . _ ~ + / and trailing =",
                                  kMaxNotificationTokenChars),
                      fmt::format("{} characters", token.size()));
    return {};
}

}  // namespace

asio::awaitable<Result<BackchannelRequest>> ParseBackchannelRequest(const form::Values& form,
                                                                    const Client& client, std::string issuer,
                                                                    const BackchannelRules& rules) {
    MNO_CO_TRY_STATUS(MayUseBackchannel(client));
    MNO_CO_TRY_STATUS(NoneTwice(form));

    BackchannelRequest out;
    out.clientID = client.id;
    out.mode = client.deliveryMode;

    Parameters p;
    const std::string_view requestObject = form.Get("request");
    if (!requestObject.empty()) {
        if (rules.requestObjects == nullptr)
            co_return Refuse(mcerror::NewInvalidRequestError("request objects are not supported"),
                             checks::kCIBARequestObject, "the parameters in the form", "a request object");
        // Runs before Verify, so a form with stray parameters is refused without the request
        // object reaching the jti store.
        MNO_CO_TRY_STATUS(NothingOutside(form));
        // The view points into form, and Verify takes the text over, so it gets a copy of its own.
        std::string text(requestObject);
        Result<boost::json::object> claims =
            co_await rules.requestObjects->Verify(client, std::move(text), std::move(issuer));
        // The verifier's error is passed on as it stands, without another diagnosis around it.
        if (!claims) co_return std::unexpected(claims.error());
        MNO_CO_TRY(p, FromClaims(*claims));
        out.signedRequest = true;
    } else {
        p = FromForm(form);
    }

    // From here on both sources are judged alike. These calls only read p, which is why its texts
    // are moved out after the last of them.
    MNO_CO_TRY_STATUS(Scope(p.scope, rules));
    MNO_CO_TRY_STATUS(Hints(p, client, rules, out));
    MNO_CO_TRY_STATUS(BindingMessage(p.bindingMessage));
    if (!p.userCode.empty())
        co_return Refuse(mcerror::NewInvalidRequestError("user_code is not supported"), checks::kCIBAUserCode,
                         "no user_code", "user_code");
    MNO_CO_TRY(out.requestedExpiry, RequestedExpiry(p.requestedExpiry));
    MNO_CO_TRY_STATUS(NotificationToken(p.clientNotificationToken, client.deliveryMode));

    out.scope = std::move(p.scope);
    out.bindingMessage = std::move(p.bindingMessage);
    out.acrValues = std::move(p.acrValues);
    if (client.deliveryMode != DeliveryMode::Poll)
        out.clientNotificationToken = std::move(p.clientNotificationToken);
    co_return out;
}

}  // namespace mno::ciba
