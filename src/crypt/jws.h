// JWS (RFC 7515) signing and verification with RSA and HMAC keys.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "common/error.h"
#include "crypt/key.h"

namespace mno::crypt {

// Signs data as a compact JWS with header members "alg" (sigAlg mapped by
// getJOSESignatureAlgorithm), "kid" "sigKey", "typ" "JWT" and "jku" jwksURI.
// Only RS256/384/512 and PS256/384/512 can sign with an RSA key; an ES name
// fails at the signer. Errors: "crypt, SignJWS, <step>, err: <cause>".
[[nodiscard]] Result<std::string> SignJWS(std::string_view data, std::string_view sigAlg,
                                          std::string_view jwksURI, const KeyHandle& privateSignKey);

// A JWS in compact serialisation, split and decoded.
struct CompactJWS {
    boost::json::object header;
    std::string payload;       // decoded
    std::string signingInput;  // the first two parts as received, joined by "."
    std::string signature;     // decoded
};

// Splits text (white space removed) into exactly three base64url parts; the
// header must be a JSON object.
[[nodiscard]] Result<CompactJWS> ParseCompactJWS(std::string_view text);

// Verifies jws with key by its header's "alg" (RS256/384/512, PS256/384/512).
// A header with "crit" is refused: no extension is understood.
[[nodiscard]] Status VerifyJWS(const CompactJWS& jws, const KeyHandle& key);

// Verifies a base64url signature over signingInput with an RSA public key:
// alg is RS256, RS384, RS512, PS256, PS384 or PS512. Any other algorithm, a key
// that is not RSA or one that holds the private half fails.
[[nodiscard]] Status VerifyCompactSignature(std::string_view signingInput, std::string_view signatureB64url,
                                            std::string_view alg, const KeyHandle& key);

// Verifies a base64url HMAC-SHA256 signature over signingInput with the secret
// bytes, comparing in constant time.
[[nodiscard]] Status VerifyHS256(std::string_view signingInput, std::string_view signatureB64url,
                                 std::string_view secret);

}  // namespace mno::crypt
