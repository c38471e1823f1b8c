/*
 * Finds the public key that checks a client's signed assertion, and reads numeric time claims. Get
 * looks in the optional cache first, then fetches the client's key set and lets SelectKey choose
 * among the keys that Fits accepts. A key found by kid goes back into the cache.
 */
#include "clientauth/client_keys.h"

#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "crypt/ec_keys.h"
#include "keyset/fetcher.h"

namespace mno::clientauth {
namespace {

constexpr int kHttpOk = 200;

// Whether a key of the client's key set may check alg: the type fits, and
// its "use" and "alg", when present, allow it (an RS256 JWK is no PS256 key).
bool Fits(const crypt::Jwk& jwk, crypt::SigAlg alg) {
    if (!jwk.Use.empty() && jwk.Use != "sig") return false;
    if (!jwk.Alg.empty() && jwk.Alg != crypt::SigAlgName(alg)) return false;
    // A JWK that cannot be turned into a key is skipped, so one bad entry does not spoil the rest
    // of the set.
    auto key = jwk.ToKey();
    if (!key) return false;
    if (alg == crypt::SigAlg::ES256) return crypt::IsP256(*key);
    // RS256 and PS256 both take an RSA key; only the JWK's own "alg", when given, tells them
    // apart.
    return jwk.Kty == "RSA";
}

std::unexpected<KeyFailure> Failed(std::string_view url, std::string_view kid, crypt::SigAlg alg,
                                   std::string received, std::string cause = {}) {
    return std::unexpected(
        KeyFailure{fmt::format("a {} key{} in the key set at {}", crypt::SigAlgName(alg),
                               kid.empty() ? std::string() : " with kid " + std::string(kid), url),
                   std::move(received), std::move(cause)});
}

// The key of a fetched key set that checks alg: by kid, else the only key of its type.
std::expected<crypt::KeyHandle, KeyFailure> SelectKey(
    std::string_view url, const Result<std::shared_ptr<const keyset::KeySetReply>>& reply,
    std::string_view kid, crypt::SigAlg alg) {
    // The order matters: the status can be read only once there is a reply, and the keys only once
    // they are known to have parsed.
    if (!reply) return Failed(url, kid, alg, "no reply", reply.error().Message());
    if ((*reply)->status != kHttpOk) return Failed(url, kid, alg, fmt::format("status {}", (*reply)->status));
    if (!(*reply)->keys) return Failed(url, kid, alg, "no JWK set", (*reply)->keys.error().Message());
    const crypt::Jwk* chosen = nullptr;
    std::size_t candidates = 0;
    for (const auto& jwk : *(*reply)->keys) {
        // With a kid, several fitting keys may share it and the first one wins; the count matters
        // only when no kid was given.
        if (!kid.empty() && jwk.Kid != kid) continue;
        if (!Fits(jwk, alg)) continue;
        ++candidates;
        if (chosen == nullptr) chosen = &jwk;
    }
    if (chosen == nullptr)
        return Failed(url, kid, alg, kid.empty() ? "no key of that type" : "no usable key with that kid");
    // Without a kid the key must be unambiguous: the only key of its type.
    if (kid.empty() && candidates > 1)
        return Failed(url, kid, alg, fmt::format("{} keys of that type and no kid", candidates));
    auto key = chosen->ToKey();
    if (!key) return Failed(url, kid, alg, "an unusable key", key.error().Message());
    return std::move(*key);
}

}  // namespace

ClientKeys::ClientKeys(std::shared_ptr<keyset::Fetcher> fetcher, std::shared_ptr<ClientKeyCache> keyCache)
    : fetcher_(std::move(fetcher)), keyCache_(std::move(keyCache)) {}

boost::asio::awaitable<std::expected<crypt::KeyHandle, KeyFailure>> ClientKeys::Get(
    const clients::Client& client, std::string kid, crypt::SigAlg alg) const {
    // The suffix keeps a key fetched without TLS verification from being served to a client that
    // requires it for the same URL and kid.
    const std::string cacheKey = client.jwksUri + "#" + kid + (client.tlsVerify ? "" : "#unchecked");
    // Without a kid the cache is bypassed, because the choice depends on the key being the only
    // fitting one in the current set.
    if (keyCache_ && !kid.empty()) {
        auto cached = keyCache_->Get(cacheKey);
        // A key cached for another algorithm is not reused, as its "alg" was checked only against
        // that one; the set is fetched again.
        if (cached && cached->Alg == crypt::SigAlgName(alg)) co_return cached->Key;
    }
    Result<std::shared_ptr<const keyset::KeySetReply>> reply =
        co_await fetcher_->Fetch(client.jwksUri, client.tlsVerify);
    std::expected<crypt::KeyHandle, KeyFailure> key = SelectKey(client.jwksUri, reply, kid, alg);
    // Failures are not cached, so the next assertion tries the fetch again.
    if (key && keyCache_ && !kid.empty()) {
        keyCache_->Set(cacheKey, std::make_shared<crypt::PublicKey>(
                                     crypt::PublicKey{*key, std::string(crypt::SigAlgName(alg))}));
    }
    co_return key;
}

// Tells three cases apart: an absent claim is an empty optional, a finite number is its value, and
// anything else is an error. The caller decides whether absence is allowed.
Result<std::optional<double>> ClaimSeconds(const boost::json::object& claims, std::string_view name) {
    const auto* v = claims.if_contains(name);
    if (v == nullptr) return std::optional<double>();
    if (!v->is_number()) return Fail(fmt::format("{} is not a number", name));
    const double d = v->to_number<double>();
    // A NaN would make the caller's time comparisons false and so pass them, and an infinite exp
    // would never expire.
    if (!std::isfinite(d)) return Fail(fmt::format("{} is not a finite number", name));
    return std::optional<double>(d);
}

double WallSeconds(const TimeSource& time) {
    return std::chrono::duration<double>(time.Wall().time_since_epoch()).count();
}

}  // namespace mno::clientauth
