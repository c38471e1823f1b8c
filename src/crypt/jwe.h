// JWE (RFC 7516) encryption to a peer's RSA key, decryption with the
// service's RSA key, and nested JWTs (a JWS inside a JWE).
//
// Key management: RSA-OAEP-256, RSA-OAEP, RSA1_5. Content encryption:
// A128GCM, A192GCM, A256GCM, A128CBC-HS256, A192CBC-HS384, A256CBC-HS512.
// All functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "crypt/key.h"

namespace mno::crypt {

// Encrypts data to publicEncKey as a compact JWE. "enc" is encAlg mapped by
// getJOSEContentEncryptionAlgorithm, "alg" the key's Alg mapped by
// getJOSEKeyAlgorithm; the header holds exactly those two, plus "cty" "JWT"
// when isJWS. Errors: "crypt, EncryptJWE, <step>, err: <cause>" (an AES
// key-wrap name fails at the encrypter).
[[nodiscard]] Result<std::string> EncryptJWE(std::string_view data, std::string_view encAlg,
                                             const PublicKey& publicEncKey, bool isJWS);

// Decrypts a JWE in compact or JSON serialisation (general with exactly one
// recipient, or flattened). The plaintext must be one JSON value, else the
// bare ErrInvalidJWE. Other errors: "crypt, DecryptJWE, <step>, err: <cause>".
[[nodiscard]] Result<std::string> DecryptJWE(std::string_view data, const KeyHandle& privateEncKey);

// Decrypts a nested JWT and verifies its inner compact JWS with
// publicSigKey.Key by the JWS header's "alg" (RS256/384/512, PS256/384/512;
// publicSigKey.Alg is not consulted); returns the JSON payload. In this order:
// JSON plaintext gives the bare ErrInvalidNestedJWT, a "cty" other than "JWT"
// the bare ErrInvalidJWTContentType, a payload that is not JSON the bare
// ErrInvalidNestedJWT. Other errors: "crypt, DecryptNestedJWT, <step>, err: <cause>".
// The plaintext of a compact JWE whatever it holds (JSON, a JWS, other bytes).
[[nodiscard]] Result<std::string> DecryptJWEPayload(std::string_view data, const KeyHandle& privateEncKey);

[[nodiscard]] Result<std::string> DecryptNestedJWT(std::string_view data, const KeyHandle& privateEncKey,
                                                   const PublicKey& publicSigKey);

}  // namespace mno::crypt
