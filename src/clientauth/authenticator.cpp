/*
 * Finds out which client sent a request, or refuses it with a diagnosed invalid_client error.
 * Authenticate tries client_id with a code_verifier first, rejects mixed credentials next, and
 * then takes one path: Basic, secret in the body, assertion or bare client_id. The three
 * credential paths look the client up in the registry and compare its registered method before
 * they check a secret or signature. Assertion uses iss to pick the client, fetches a key if the
 * algorithm needs one, verifies the signature, then checks the other claims. Recording the jti in
 * the shared store comes last, so only an otherwise valid assertion uses one up.
 */
#include "clientauth/authenticator.h"

#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "crypt/compare.h"
#include "crypt/ec_keys.h"
#include "crypt/jwk.h"
#include "crypt/jws.h"
#include "crypt/signature.h"
#include "diagnosis/checks.h"
#include "diagnosis/diagnosis.h"
#include "keyset/fetcher.h"
#include "mcerror/mcerror.h"

namespace mno::clientauth {
namespace {

namespace asio = boost::asio;
namespace checks = diagnosis::checks;
using clients::AuthMethod;
using clients::Client;

// Builds the one kind of refusal this code returns. The check names the broken rule, while
// expected and received stay unset where there is nothing to show, as with a wrong secret. The
// result converts to a Result of any type, so both coroutines and ClientKey can return it
// directly.
std::unexpected<Error> Refuse(const diagnosis::Check& check, std::optional<std::string> expected = {},
                              std::optional<std::string> received = {}, std::string cause = {}) {
    return Fail(diagnosis::Diagnose(mcerror::NewInvalidClientError(), check, std::move(expected),
                                    std::move(received), std::move(cause)));
}

std::string MethodName(AuthMethod m) {
    return std::string(clients::AuthMethodName(m));
}

// The credentials as sent and, when both parts decode, form-url-decoded
// (RFC 6749 §2.3.1: clients encode id and secret before the Basic encoding).
std::vector<repository::BasicCredentials> Readings(const repository::BasicCredentials& creds) {
    // The raw reading always comes first and is the only one when either part fails to decode. For
    // example, a password sent as "a%2Bb" gives the readings "a%2Bb" and "a+b", so clients that
    // skip the encoding and clients that follow it both work.
    std::vector<repository::BasicCredentials> out{creds};
    auto user = form::QueryUnescape(creds.user);
    auto password = form::QueryUnescape(creds.password);
    if (user && password) out.push_back({std::move(*user), std::move(*password)});
    return out;
}

// Both readings are always compared, so that the time does not tell which one matched.
bool BasicSecretMatches(const std::vector<repository::BasicCredentials>& readings, const Client& client) {
    // A client with no configured secret must not be let in by an empty password, which would
    // otherwise compare equal.
    if (client.secret.empty()) return false;
    bool ok = false;
    // The |= operator on bool does not short-circuit, so the comparison runs for the second
    // reading even after the first has matched.
    for (const auto& r : readings) ok |= crypt::SecureEquals(r.password, client.secret);
    return ok;
}

// The registered method goes out as the expected value and the one the request used as the
// received value.
std::unexpected<Error> WrongMethod(const Client& client, std::string_view used) {
    return Refuse(checks::kClientAuthMethod, MethodName(client.authMethod), std::string(used));
}

// True when aud, or one element of an aud array, equals the endpoint URL or the issuer. The
// comparison is exact, so a trailing slash makes a difference. An empty issuer is left out,
// because otherwise an aud of "" would match it. Array elements that are not strings are passed
// over, and any other JSON type is no match.
bool AudienceMatches(const boost::json::value& aud, const Input& in) {
    const auto matches = [&](const boost::json::value& v) {
        return v.is_string() &&
               (v.get_string() == in.endpointUrl || (!in.issuer.empty() && v.get_string() == in.issuer));
    };
    if (aud.is_string()) return matches(aud);
    if (!aud.is_array()) return false;
    for (const auto& v : aud.get_array()) {
        if (matches(v)) return true;
    }
    return false;
}

// Bounds text from the request before it goes into a diagnosis: 200 characters stay whole, while
// 201 become the first 200 plus "...".
std::string Shorten(std::string_view text) {
    constexpr std::size_t kMax = 200;
    return text.size() <= kMax ? std::string(text) : std::string(text.substr(0, kMax)) + "...";
}

}  // namespace

// The registry, the jti store and the time source are kept by reference and must outlive this
// object; the fetcher and the key cache are shared.
Authenticator::Authenticator(const clients::Registry& registry, std::shared_ptr<keyset::Fetcher> fetcher,
                             JtiStore& jtis, const TimeSource& time, std::shared_ptr<ClientKeyCache> keyCache)
    : registry_(registry), jtis_(jtis), time_(time), keys_(std::move(fetcher), std::move(keyCache)) {}

// The input is held by reference across suspension, and string views into its form are used, so
// the caller must keep it alive until the coroutine finishes.
asio::awaitable<Result<Authenticated>> Authenticator::Authenticate(const Input& in) const {
    const std::string_view formClientId = in.form.Get("client_id");
    const bool hasAssertion = in.form.Has("client_assertion") || in.form.Has("client_assertion_type");
    const bool hasPostSecret = in.form.Has("client_secret");
    const bool hasBasic = in.basic.has_value();
    const bool hasVerifier = !in.form.Get("code_verifier").empty();

    // The configured client's way without a secret, exactly as it always was:
    // client_id and a code_verifier, whatever else the request carries.
    if (!formClientId.empty() && hasVerifier && !hasAssertion && !hasPostSecret) {
        // A Basic header does not block this path, but an assertion or a client_secret does. An
        // unknown client, or one without pkceWithoutSecret, falls through to the ordinary checks
        // below instead of being refused here.
        if (auto client = registry_.Find(formClientId); client && client->pkceWithoutSecret)
            co_return Authenticated{std::move(client), AuthMethod::None, true};
    }

    // Presence counts, not validity: a Basic header together with a client_secret field makes 2
    // and is refused as "client_secret_basic and client_secret_post", even if one of them is
    // empty.
    const int used = int(hasBasic) + int(hasAssertion) + int(hasPostSecret);
    if (used > 1) {
        std::string names = hasBasic ? "client_secret_basic" : "";
        if (hasPostSecret) names += std::string(names.empty() ? "" : " and ") + "client_secret_post";
        if (hasAssertion) names += std::string(names.empty() ? "" : " and ") + "client_assertion";
        co_return Refuse(checks::kClientAuthMethod, "one authentication method", names);
    }

    if (hasBasic) {
        const auto readings = Readings(*in.basic);
        std::shared_ptr<const Client> client;
        // The user name as sent is looked up first, and the decoded one only if that finds
        // nothing.
        for (const auto& r : readings) {
            if ((client = registry_.Find(r.user))) break;
        }
        if (!client) co_return Refuse(checks::kClientUnknown, std::nullopt, in.basic->user);
        if (client->authMethod != AuthMethod::ClientSecretBasic)
            co_return WrongMethod(*client, "client_secret_basic");
        // Which client was named is shown; no secret, neither the one sent nor the right one.
        if (!BasicSecretMatches(readings, *client)) co_return Refuse(checks::kClientSecret);
        co_return Authenticated{std::move(client), AuthMethod::ClientSecretBasic, false};
    }

    if (hasPostSecret) {
        if (formClientId.empty())
            co_return Refuse(checks::kClientCredentials, "client_id with client_secret",
                             "client_secret alone");
        auto client = registry_.Find(formClientId);
        if (!client) co_return Refuse(checks::kClientUnknown, std::nullopt, std::string(formClientId));
        if (client->authMethod != AuthMethod::ClientSecretPost)
            co_return WrongMethod(*client, "client_secret_post");
        const std::string_view secret = in.form.Get("client_secret");
        // As with Basic, an empty configured secret never authenticates, whatever was sent.
        if (client->secret.empty() || !crypt::SecureEquals(secret, client->secret))
            co_return Refuse(checks::kClientSecret);
        co_return Authenticated{std::move(client), AuthMethod::ClientSecretPost, false};
    }

    if (hasAssertion) co_return co_await Assertion(in);

    // No credential at all.
    if (formClientId.empty()) {
        co_return Refuse(checks::kClientCredentials,
                         "HTTP Basic credentials, or client_id with a code_verifier", "neither");
    }
    auto client = registry_.Find(formClientId);
    if (!client) co_return Refuse(checks::kClientUnknown, std::nullopt, std::string(formClientId));
    // PKCE is demanded from the exchange here, since a bare client_id proves nothing about the
    // sender.
    if (client->authMethod == AuthMethod::None)
        co_return Authenticated{std::move(client), AuthMethod::None, true};
    // Reached only without a code_verifier: with one, such a client would already have been
    // accepted at the top.
    if (client->pkceWithoutSecret) {
        co_return Refuse(checks::kClientCredentials,
                         "HTTP Basic credentials, or client_id with a code_verifier",
                         "client_id without code_verifier");
    }
    co_return WrongMethod(*client, "none");
}

asio::awaitable<Result<Authenticated>> Authenticator::Assertion(const Input& in) const {
    const std::string_view type = in.form.Get("client_assertion_type");
    // Either assertion field alone leads here, so a client_assertion without its type is refused
    // by this comparison.
    if (type != kJwtBearerAssertionType)
        co_return Refuse(checks::kClientAssertionType, std::string(kJwtBearerAssertionType), Shorten(type));
    const std::string_view assertion = in.form.Get("client_assertion");
    if (assertion.empty()) co_return Refuse(checks::kClientAssertionFormat, "a compact JWS", "nothing");

    auto jws = crypt::ParseCompactJWS(assertion);
    if (!jws)
        co_return Refuse(checks::kClientAssertionFormat, "a compact JWS", std::nullopt,
                         jws.error().Message());
    boost::system::error_code ec;
    // The error_code overload reports bad JSON without throwing. A payload such as [] parses well
    // and is still refused, as claims must be an object.
    auto payload = boost::json::parse(jws->payload, ec);
    if (ec || !payload.is_object())
        co_return Refuse(checks::kClientAssertionFormat, "claims as a JSON object", std::nullopt,
                         ec ? ec.message() : "not an object");
    const auto& claims = payload.get_object();

    auto alg = crypt::HeaderAlg(*jws);
    if (!alg)
        co_return Refuse(checks::kClientAssertionAlg, "HS256, RS256, PS256 or ES256", std::nullopt,
                         alg.error().Message());
    // The header's algorithm is the sender's choice, so it only selects a method that must equal
    // the registered one further down. A client registered for private_key_jwt therefore cannot be
    // authenticated by an HS256 assertion.
    const AuthMethod method =
        *alg == crypt::SigAlg::HS256 ? AuthMethod::ClientSecretJwt : AuthMethod::PrivateKeyJwt;

    // iss only names the client whose secret or key then checks the signature.
    const auto* iss = claims.if_contains("iss");
    if (iss == nullptr || !iss->is_string() || iss->get_string().empty())
        co_return Refuse(checks::kClientAssertionISS, "the client id", "no iss");
    const std::string issuer(iss->get_string());
    const std::string_view formClientId = in.form.Get("client_id");
    // The client_id field is optional beside an assertion, but when present it must name the same
    // client as iss.
    if (!formClientId.empty() && formClientId != issuer)
        co_return Refuse(checks::kClientAssertionISS, std::string(formClientId), issuer);
    auto client = registry_.Find(issuer);
    if (!client) co_return Refuse(checks::kClientUnknown, std::nullopt, issuer);
    if (client->authMethod != method) co_return WrongMethod(*client, MethodName(method));

    if (method == AuthMethod::ClientSecretJwt) {
        if (auto ok = crypt::VerifyCompact(*jws, client->secret); !ok)
            co_return Refuse(checks::kClientAssertionSignature, std::nullopt, std::nullopt,
                             ok.error().Message());
    } else {
        // A missing kid becomes an empty string, which asks for the only fitting key of the set. A
        // kid of another JSON type is refused rather than treated as missing.
        const auto* kid = jws->header.if_contains("kid");
        if (kid != nullptr && !kid->is_string())
            co_return Refuse(checks::kClientAssertionFormat, "kid as a string", "another JSON type");
        // Named, not a temporary of the co_await expression (GCC 12 mishandles those).
        std::string kidText = kid != nullptr ? std::string(kid->get_string()) : std::string();
        const crypt::SigAlg keyAlg = *alg;
        Result<crypt::KeyHandle> key = co_await ClientKey(*client, std::move(kidText), keyAlg);
        // ClientKey has already turned the failure into an invalid_client refusal, so it is passed
        // on unchanged.
        if (!key) co_return std::unexpected(key.error());
        if (auto ok = crypt::VerifyCompact(*jws, *key); !ok)
            co_return Refuse(checks::kClientAssertionSignature, std::nullopt, std::nullopt,
                             ok.error().Message());
    }

    const auto* sub = claims.if_contains("sub");
    // From here on the signature is verified; sub must repeat the client id that iss gave.
    if (sub == nullptr || !sub->is_string() || sub->get_string() != issuer) {
        co_return Refuse(checks::kClientAssertionSUB, issuer,
                         sub == nullptr     ? "no sub"
                         : sub->is_string() ? std::string(sub->get_string())
                                            : "not a string");
    }
    const auto* aud = claims.if_contains("aud");
    if (aud == nullptr || !AudienceMatches(*aud, in)) {
        co_return Refuse(checks::kClientAssertionAUD, fmt::format("{} or {}", in.endpointUrl, in.issuer),
                         aud == nullptr ? "no aud" : Shorten(boost::json::serialize(*aud)));
    }
    // The clock is read after any wait for the key set, so an assertion that expired during the
    // fetch is judged by the later time.
    const double now = WallSeconds(time_);
    const double leeway = static_cast<double>(kLeeway.count());
    auto exp = ClaimSeconds(claims, "exp");
    // The outer result fails when exp is not a finite number, and the inner optional is empty when
    // exp is absent. Both are refused because exp is required.
    if (!exp || !*exp) {
        co_return Refuse(checks::kClientAssertionEXP, "exp, seconds since the epoch",
                         exp ? "no exp" : exp.error().Message());
    }
    // With now at 1000 and 60 s leeway, an exp of 940 still passes and 939 is refused.
    if (**exp + leeway < now) {
        co_return Refuse(checks::kClientAssertionEXP, fmt::format("exp after {:.0f}", now - leeway),
                         fmt::format("{:.0f}", **exp));
    }
    auto iat = ClaimSeconds(claims, "iat");
    if (!iat)
        co_return Refuse(checks::kClientAssertionIAT, "iat, seconds since the epoch", iat.error().Message());
    // An absent iat passes. With now at 1000, an iat of 1060 passes and 1061 is refused.
    if (*iat && **iat > now + leeway) {
        co_return Refuse(checks::kClientAssertionIAT, fmt::format("iat before {:.0f}", now + leeway),
                         fmt::format("{:.0f}", **iat));
    }
    const auto* jti = claims.if_contains("jti");
    if (jti == nullptr || !jti->is_string() || jti->get_string().empty())
        co_return Refuse(checks::kClientAssertionJTI, "a jti text", jti == nullptr ? "no jti" : "not a text");

    // The jti has to be remembered for as long as the exp check above would accept the assertion:
    // with now at 1000 and exp at 1300, that is 360 s. The same check keeps this from being
    // negative.
    const auto lifetime =
        std::chrono::duration_cast<TimeSource::Duration>(std::chrono::duration<double>(**exp + leeway - now));
    // The issuer is part of the call, so equal jti values of two clients do not collide. When the
    // store cannot take the jti, the assertion is refused, since a later replay could not be
    // recognised.
    switch (jtis_.Use(issuer, std::string_view(jti->get_string()), lifetime)) {
        case JtiStore::Outcome::Accepted:
            break;
        case JtiStore::Outcome::Replayed:
            co_return Refuse(checks::kClientAssertionReplay, std::nullopt, Shorten(jti->get_string()));
        case JtiStore::Outcome::Full:
            co_return Refuse(checks::kClientAssertionStore);
        case JtiStore::Outcome::MemoryExhausted:
            co_return Refuse(checks::kStateMemory);
    }
    co_return Authenticated{std::move(client), method, false};
}

asio::awaitable<Result<crypt::KeyHandle>> Authenticator::ClientKey(const Client& client, std::string kid,
                                                                   crypt::SigAlg alg) const {
    // ClientKeys reports plain expected, received and cause texts; this wrapper adds the check and
    // the error. The client is only referenced during the wait, so the caller's shared pointer
    // must keep it alive.
    auto key = co_await keys_.Get(client, std::move(kid), alg);
    if (!key)
        co_return Refuse(checks::kClientAssertionKey, key.error().expected, key.error().received,
                         key.error().cause);
    co_return std::move(*key);
}

}  // namespace mno::clientauth
