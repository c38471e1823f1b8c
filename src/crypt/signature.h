// Compact JWS signing and verification in the four algorithms that clients
// and the service use: RS256, PS256 (RSA), ES256 (P-256) and HS256 (a shared
// secret), RFC 7515 with RFC 7518 §3.
//
// The key decides nothing by itself: every call names the algorithm (or takes
// it from the header) and a key of the wrong type fails, so that an RSA public
// key can never be used as an HMAC secret and "none" is never accepted
// (RFC 8725 §2.1, §3.1). All functions are pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "common/error.h"
#include "crypt/jws.h"
#include "crypt/key.h"

namespace mno::crypt {

enum class SigAlg { RS256, PS256, ES256, HS256 };

// "RS256", "PS256", "ES256", "HS256"; exact and case-sensitive. Anything else
// (including "none", RS384 and friends) is nullopt.
[[nodiscard]] std::optional<SigAlg> ParseSigAlg(std::string_view name);
[[nodiscard]] std::string_view SigAlgName(SigAlg alg);

// The signature over input. RS256 and PS256 (MGF1-SHA256, salt 32 octets)
// need an RSA private key, ES256 a P-256 private key and gives the JOSE form
// (R || S, 64 octets), HS256 an HMAC key (as a JWK "oct" gives). Errors:
// "crypt, Sign, <alg>, err: <cause>".
[[nodiscard]] Result<std::string> SignInput(SigAlg alg, const KeyHandle& key, std::string_view input);
// HS256 with the secret bytes.
[[nodiscard]] Result<std::string> SignInputHS256(std::string_view secret, std::string_view input);

// Checks signature over input: the same key types as SignInput (a public key
// is enough), ES256 only in the 64-octet JOSE form. HMAC tags are compared in
// constant time.
[[nodiscard]] Status VerifyInput(SigAlg alg, const KeyHandle& key, std::string_view input,
                                 std::string_view signature);
[[nodiscard]] Status VerifyInputHS256(std::string_view secret, std::string_view input,
                                      std::string_view signature);

// A compact JWS of payload. The header is written "alg" first, then header's
// members in their order (a member "alg" there must equal alg). alg names one
// of RS256, PS256, ES256 (with key) or HS256 (with an HMAC key, or with the
// secret overload).
[[nodiscard]] Result<std::string> SignCompact(const boost::json::object& header, std::string_view payload,
                                              std::string_view alg, const KeyHandle& key);
[[nodiscard]] Result<std::string> SignCompact(const boost::json::object& header, std::string_view payload,
                                              std::string_view alg, std::string_view secret);

// The header's "alg" as one of the four, or an error naming what it holds
// ("none" and every other name are refused).
[[nodiscard]] Result<SigAlg> HeaderAlg(const CompactJWS& jws);

// Verifies jws (ParseCompactJWS) by its header's alg with key; a header with
// "crit" is refused. The secret overload verifies HS256 only: any other alg
// fails, so that a client's secret never checks an asymmetric signature.
[[nodiscard]] Status VerifyCompact(const CompactJWS& jws, const KeyHandle& key);
[[nodiscard]] Status VerifyCompact(const CompactJWS& jws, std::string_view secret);

// ECDSA signature forms: DER (OpenSSL) to JOSE's R || S of coordLen octets
// each, and back. Errors for malformed input or a wrong length.
[[nodiscard]] Result<std::string> EcdsaDerToJose(std::string_view der, std::size_t coordLen);
[[nodiscard]] Result<std::string> EcdsaJoseToDer(std::string_view jose, std::size_t coordLen);

}  // namespace mno::crypt
