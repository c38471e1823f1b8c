// RSA keys from PEM text, and the RSA-encrypted MSISDN of a login hint.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "crypt/key.h"

namespace mno::crypt {

// The RSA public key in the first PEM block of key (a DER SubjectPublicKeyInfo;
// the block's label is not tested, text around the block is ignored).
// Errors: no block wraps ErrInvalidRSAKey, a non-RSA key wraps ErrFailTypeAssert,
// each as "crypt, GetPublicKeyFromString, <step>, err: <cause>".
[[nodiscard]] Result<KeyHandle> GetPublicKeyFromString(std::string_view key);

// The RSA private key in the first PEM block of key (a DER PKCS#8
// PrivateKeyInfo; PKCS#1 "RSA PRIVATE KEY" text fails). Errors as for
// GetPublicKeyFromString, with "crypt, GetPrivateKeyFromString, ".
[[nodiscard]] Result<KeyHandle> GetPrivateKeyFromString(std::string_view key);

// Decrypts base64url text (padding optional; a length of 1 modulo 4 fails)
// with RSAES-PKCS1-v1_5 and returns the plaintext bytes unchanged.
// Errors: "fail to base64decode, error: ..." and "fail to decrypt, error: ...".
[[nodiscard]] Result<std::string> DecryptBase64RSA(std::string_view encryptedText,
                                                   const KeyHandle& privateKey);

// A new RSA key pair of bits bits (public exponent 65537). Takes tens to
// hundreds of milliseconds for 2048 bits: not for a request path.
[[nodiscard]] Result<KeyHandle> GenerateRsaKey(unsigned bits = 2048);

}  // namespace mno::crypt
