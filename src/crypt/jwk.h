// JSON Web Keys (RFC 7517): reading a peer's key set, and the members with
// which the service publishes its own RSA keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.h"
#include "crypt/key.h"

namespace mno::crypt {

// One public key of a key set. Private members ("d", ...) are ignored: a JWK
// always gives a public key.
class Jwk {
  public:
    std::string Kty;  // "RSA", "EC", "oct" or "OKP"
    std::string Kid;  // empty when absent
    std::string Use;  // empty when absent
    std::string Alg;  // empty when absent

    // The key: RSA and EC (P-256, P-384, P-521) public keys; OKP (Ed25519,
    // Ed448, X25519, X448) public keys; for "oct" an HMAC key
    // holding the secret bytes. Tell the kinds apart with Kty or with
    // EVP_PKEY_is_a(key, "RSA" / "EC" / "HMAC" / "ED25519" ...); an HMAC key
    // has no legacy id. Fails only for a Jwk not made by ParseKeySet.
    [[nodiscard]] Result<KeyHandle> ToKey() const;

    // One JWK; the key is made here, so that a key set holds only usable keys.
    [[nodiscard]] static Result<Jwk> FromJson(const boost::json::value& v);

  private:
    KeyHandle key_;
};

// Reads a key-set body: an object whose "keys" array is non-empty and holds
// only valid JWKs; otherwise the body itself must be one valid JWK (a set of
// one). A JWK is invalid when a member it needs is missing or malformed (kty
// RSA: n, e; EC: crv, x, y with a point on the curve; oct: k; OKP: crv, x) or
// when "kid", "use" or "alg" is not a string.
[[nodiscard]] Result<std::vector<Jwk>> ParseKeySet(std::string_view body);

// The first key of keys, in order, whose "use" equals usage exactly (a key
// without "use" has the empty use), with its "alg". Errors: the selected key is
// not RSA (later keys are not tried): "crypt service, failed to create public
// key from jwks, error: <cause>"; no key of that use: "crypt, GetPublicKey,
// err: unable to find key with use: <usage>", wrapping ErrKeyNotFound.
[[nodiscard]] Result<PublicKey> SelectKeyByUse(const std::vector<Jwk>& keys, std::string_view usage);

// The "n" and "e" members of an RSA key (RFC 7518 §6.3.1: big-endian
// octets without leading zeros, base64url without padding).
struct RsaPublicMembers {
    std::string N;
    std::string E;
};
[[nodiscard]] Result<RsaPublicMembers> RsaJwkMembers(const KeyHandle& key);

// The JWK thumbprint (RFC 7638) of an RSA or P-256 key: SHA-256 over the
// required public members in lexicographic order, base64url.
[[nodiscard]] Result<std::string> JwkThumbprint(const KeyHandle& key);

}  // namespace mno::crypt
