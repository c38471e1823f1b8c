// P-256 keys for ES256: made fresh, read from and written to PEM, and the
// members of their public JWK.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "crypt/key.h"

namespace mno::crypt {

// A new P-256 key pair from OpenSSL's random source.
[[nodiscard]] Result<KeyHandle> GenerateP256Key();

// The P-256 private key in the first PEM block of text (a DER PKCS#8
// PrivateKeyInfo, "-----BEGIN PRIVATE KEY-----"; SEC 1 "EC PRIVATE KEY" text
// fails). Errors: "crypt, GetECPrivateKeyFromString, <step>, err: <cause>";
// a key that is not EC wraps ErrFailTypeAssert, another curve says so.
[[nodiscard]] Result<KeyHandle> GetECPrivateKeyFromString(std::string_view pem);

// The P-256 public key in the first PEM block of text (a DER
// SubjectPublicKeyInfo). Errors as above, with "GetECPublicKeyFromString".
[[nodiscard]] Result<KeyHandle> GetECPublicKeyFromString(std::string_view pem);

// PEM texts of a key of any type: PKCS#8 for the pair, SubjectPublicKeyInfo
// for the public half.
[[nodiscard]] Result<std::string> PrivateKeyToPem(const KeyHandle& key);
[[nodiscard]] Result<std::string> PublicKeyToPem(const KeyHandle& key);

// True when key is an EC key on P-256.
[[nodiscard]] bool IsP256(const KeyHandle& key);

// The public members of a P-256 key's JWK (RFC 7518 §6.2.1): "crv" "P-256",
// and "x" and "y" as base64url of the coordinates, each padded to 32 octets.
struct EcPublicMembers {
    std::string Crv;
    std::string X;
    std::string Y;
};
[[nodiscard]] Result<EcPublicMembers> EcJwkMembers(const KeyHandle& key);

}  // namespace mno::crypt
