/*
 * Checks a signed request object and hands back its claims. Verify parses the compact JWS and its
 * payload, settles the algorithm, checks the signature with the client's secret or with a key that
 * ClientKey obtains, and then lets Claims judge the content. The payload is parsed early, but no
 * claim is read before the signature holds. Recording the jti is the last step, so an object
 * refused for another reason does not use up its jti. Refusals are built by Refuse, which keeps
 * the client's text apart from the details for the diagnosis.
 */
#include "ciba/request_object.h"

#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "crypt/ec_keys.h"
#include "crypt/jwk.h"
#include "crypt/jws.h"
#include "diagnosis/checks.h"
#include "diagnosis/diagnosis.h"
#include "keyset/fetcher.h"
#include "mcerror/mcerror.h"

namespace mno::ciba {
namespace {

namespace asio = boost::asio;
namespace checks = diagnosis::checks;
using clients::Client;

// Wording for the diagnosis of a client with no registered alg. It enforces nothing:
// crypt::HeaderAlg decides which names are accepted, so the two have to agree.
constexpr std::string_view kAnyAlg = "RS256, PS256, ES256 or HS256";

// Returns a bare unexpected, which converts to a Status as well as to a Result of whatever value
// type the caller returns.
std::unexpected<Error> Refuse(std::string_view description, const diagnosis::Check& check,
                              std::optional<std::string> expected = {},
                              std::optional<std::string> received = {}, std::string cause = {}) {
    return Fail(diagnosis::Diagnose(mcerror::NewInvalidRequestError(description), check, std::move(expected),
                                    std::move(received), std::move(cause)));
}

// A received value as a diagnosis shows it: JSON, cut short.
std::string Shown(const boost::json::value& v) {
    // The limit counts bytes of the text before the dots: a text of 250 bytes is shown as its
    // first 200 and "...". A string is shown bare, without JSON quotes.
    constexpr std::size_t kMax = 200;
    std::string text = v.is_string() ? std::string(v.get_string()) : boost::json::serialize(v);
    if (text.size() > kMax) text = text.substr(0, kMax) + "...";
    return text;
}

// The issuer must match exactly, so a trailing slash makes a difference. In an array one matching
// string is enough and elements of other types are passed over; an empty array holds nothing.
bool AudienceHolds(const boost::json::value& aud, std::string_view issuer) {
    if (aud.is_string()) return aud.get_string() == issuer;
    if (!aud.is_array()) return false;
    for (const auto& v : aud.get_array()) {
        if (v.is_string() && v.get_string() == issuer) return true;
    }
    return false;
}

}  // namespace

// The jti store and the clock are kept as references and must outlive the verifier.
RequestObjectVerifier::RequestObjectVerifier(std::shared_ptr<keyset::Fetcher> fetcher,
                                             clientauth::JtiStore& jtis, const TimeSource& time,
                                             std::shared_ptr<ExpiringCache<crypt::PublicKey>> keyCache)
    : jtis_(jtis), time_(time), keys_(std::move(fetcher), std::move(keyCache)) {}

// The object and the issuer are taken by value so that they live in the coroutine's frame. The
// client is a reference, so the caller must keep it alive until the coroutine has finished.
asio::awaitable<Result<boost::json::object>> RequestObjectVerifier::Verify(const Client& client,
                                                                           std::string requestObject,
                                                                           std::string issuer) const {
    auto jws = crypt::ParseCompactJWS(requestObject);
    if (!jws)
        co_return Refuse("malformed request object", checks::kCIBARequestObject, "a compact JWS",
                         std::nullopt, jws.error().Message());
    // With an error code the parser reports bad JSON here instead of throwing out of the
    // coroutine.
    boost::system::error_code ec;
    auto payload = boost::json::parse(jws->payload, ec);
    if (ec || !payload.is_object())
        co_return Refuse("malformed request object", checks::kCIBARequestObject, "claims as a JSON object",
                         std::nullopt, ec ? ec.message() : "not an object");

    const std::string expectedAlg = client.requestObjectAlg
                                        ? std::string(crypt::SigAlgName(*client.requestObjectAlg))
                                        : std::string(kAnyAlg);
    auto alg = crypt::HeaderAlg(*jws);
    if (!alg)
        co_return Refuse("unsupported request object signature alg", checks::kCIBARequestObject, expectedAlg,
                         std::nullopt, alg.error().Message());
    // The header may not choose another alg than the registered one: a client registered for ES256
    // is refused an HS256 object even if it also has a secret.
    if (client.requestObjectAlg && *alg != *client.requestObjectAlg)
        co_return Refuse("unsupported request object signature alg", checks::kCIBARequestObject, expectedAlg,
                         std::string(crypt::SigAlgName(*alg)));

    if (*alg == crypt::SigAlg::HS256) {
        // An empty secret authenticates nobody: nothing signed with it is accepted.
        if (client.secret.empty())
            co_return Refuse("unable to get the key of the request object", checks::kCIBARequestObjectKey,
                             "a client_secret for HS256", "none registered");
        if (auto ok = crypt::VerifyCompact(*jws, client.secret); !ok)
            co_return Refuse("request object signature does not verify", checks::kCIBARequestObjectSignature,
                             "an HS256 signature with the client secret", std::nullopt, ok.error().Message());
    } else {
        // Without a jwks_uri there is nowhere to look for a public key, so this is settled before
        // a fetch is tried.
        if (client.jwksUri.empty())
            co_return Refuse("unable to get the key of the request object", checks::kCIBARequestObjectKey,
                             "a jwks_uri for " + std::string(crypt::SigAlgName(*alg)), "none registered");
        // A missing kid is allowed and goes on as an empty text. One of another type is refused
        // here, because get_string does not check the type itself.
        const auto* kid = jws->header.if_contains("kid");
        if (kid != nullptr && !kid->is_string())
            co_return Refuse("malformed request object", checks::kCIBARequestObject, "kid as a text",
                             Shown(*kid));
        // Named, not a temporary of the co_await expression (GCC 12 mishandles those).
        std::string kidText = kid != nullptr ? std::string(kid->get_string()) : std::string();
        const crypt::SigAlg keyAlg = *alg;
        Result<crypt::KeyHandle> key = co_await ClientKey(client, std::move(kidText), keyAlg);
        // ClientKey has already built a complete refusal, so it is passed on unchanged.
        if (!key) co_return std::unexpected(key.error());
        if (auto ok = crypt::VerifyCompact(*jws, *key); !ok)
            co_return Refuse("request object signature does not verify", checks::kCIBARequestObjectSignature,
                             fmt::format("a {} signature by the client's key", crypt::SigAlgName(keyAlg)),
                             std::nullopt, ok.error().Message());
    }

    // A reference into the payload, which is moved out to the caller once Claims has accepted it.
    auto& claims = payload.get_object();
    if (auto ok = Claims(client, claims, issuer); !ok) co_return std::unexpected(ok.error());
    co_return std::move(claims);
}

// The order matters: the checks down to the times only read, while the jti check at the end
// changes the store.
Status RequestObjectVerifier::Claims(const Client& client, const boost::json::object& claims,
                                     const std::string& issuer) const {
    const auto* iss = claims.if_contains("iss");
    if (iss == nullptr || !iss->is_string() || iss->get_string() != client.id)
        return Refuse("invalid request object iss", checks::kCIBARequestObjectISS, client.id,
                      iss == nullptr ? "no iss" : Shown(*iss));
    const auto* aud = claims.if_contains("aud");
    if (aud == nullptr || !AudienceHolds(*aud, issuer))
        return Refuse("invalid request object aud", checks::kCIBARequestObjectAUD, issuer,
                      aud == nullptr ? "no aud" : Shown(*aud));

    // Claims count seconds since the epoch, hence the wall clock and not the monotonic one.
    const double now = clientauth::WallSeconds(time_);
    const double leeway = static_cast<double>(kRequestObjectLeeway.count());
    auto exp = clientauth::ClaimSeconds(claims, "exp");
    // Two cases meet here: an error means that the claim could not be read as seconds, an empty
    // value that it is absent.
    if (!exp || !*exp)
        return Refuse("invalid request object exp", checks::kCIBARequestObjectEXP,
                      "exp, seconds since the epoch", exp ? "no exp" : exp.error().Message());
    // With now at 1000 and 60 s of leeway, an exp of 940 still passes and 939 is refused.
    if (**exp + leeway < now)
        return Refuse("the request object has expired", checks::kCIBARequestObjectEXP,
                      fmt::format("exp after {:.0f}", now - leeway), fmt::format("{:.0f}", **exp));
    // Both claims are required and share one check. Only the future is limited: with now at 1000,
    // 1060 passes and 1061 does not, while an old iat is left to exp.
    for (const std::string_view name : {"iat", "nbf"}) {
        auto t = clientauth::ClaimSeconds(claims, name);
        if (!t || !*t)
            return Refuse(fmt::format("invalid request object {}", name), checks::kCIBARequestObjectIAT,
                          fmt::format("{}, seconds since the epoch", name),
                          t ? fmt::format("no {}", name) : t.error().Message());
        if (**t > now + leeway)
            return Refuse(fmt::format("the request object's {} is in the future", name),
                          checks::kCIBARequestObjectIAT, fmt::format("{} before {:.0f}", name, now + leeway),
                          fmt::format("{:.0f}", **t));
    }

    const auto* jti = claims.if_contains("jti");
    if (jti == nullptr || !jti->is_string() || jti->get_string().empty())
        return Refuse("invalid request object jti", checks::kCIBARequestObjectJTI, "a jti text",
                      jti == nullptr ? "no jti" : Shown(*jti));
    // The jti has to be remembered for as long as the exp check would let the object through,
    // leeway included: with exp at 1300 and now at 1000 that is 360 s.
    const auto lifetime =
        std::chrono::duration_cast<TimeSource::Duration>(std::chrono::duration<double>(**exp + leeway - now));
    // Use tests and records the jti in one call. The client id is part of it, so two clients may
    // send the same jti.
    switch (jtis_.Use(client.id, std::string_view(jti->get_string()), lifetime)) {
        case clientauth::JtiStore::Outcome::Accepted:
            return {};
        case clientauth::JtiStore::Outcome::Replayed:
            return Refuse("the request object was used already", checks::kCIBARequestObjectJTI,
                          "a jti not used before", Shown(*jti));
        // Without room to record the jti a second use could not be recognised, so the object is
        // refused.
        case clientauth::JtiStore::Outcome::Full:
            return Refuse("too many request objects are remembered; try again later",
                          checks::kCIBARequestObjectJTI, std::nullopt, std::nullopt,
                          "the store of request object ids is full");
        case clientauth::JtiStore::Outcome::MemoryExhausted:
            return Refuse("too many request objects are remembered; try again later", checks::kStateMemory);
    }
    return {};
}

// Puts the key lookup's failure into this verifier's terms: the client reads one general text, and
// the lookup's own details are kept for the diagnosis.
asio::awaitable<Result<crypt::KeyHandle>> RequestObjectVerifier::ClientKey(const Client& client,
                                                                           std::string kid,
                                                                           crypt::SigAlg alg) const {
    auto key = co_await keys_.Get(client, std::move(kid), alg);
    if (!key) {
        co_return Refuse("unable to get the key of the request object", checks::kCIBARequestObjectKey,
                         key.error().expected, key.error().received, key.error().cause);
    }
    co_return std::move(*key);
}

}  // namespace mno::ciba
