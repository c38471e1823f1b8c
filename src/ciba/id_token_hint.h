// An id_token_hint read back: an ID token this service issued, checked so
// that a backchannel request can name its subscriber by it.
//
// The token must be a compact JWS signed RS256, PS256 or ES256 (never HS256:
// the service signs no ID token with a shared secret) by the service key its
// header's kid names; its iss is the issuer and its aud holds the client id
// (an ID token issued to another client names nobody for this one). Its exp
// is not checked: a hint only says whom the client means, and clients send
// the ID token of an earlier sign-in, expired or not. Pure; safe from any
// thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "crypt/key.h"
#include "crypt/signature.h"

namespace mno::ciba {

// The service's public key with kid for alg, or null when it has none (a
// retired key past its grace, a kid it never had).
using ServiceKeyLookup = std::function<crypt::KeyHandle(std::string_view kid, crypt::SigAlg alg)>;

// What an ID token says of its subscriber.
struct IDTokenHintClaims {
    std::string sub;              // the PCR
    std::string hashedLoginHint;  // lower-hex SHA-256 of the login hint, "" when the token has none
};

// Errors name the rule that failed ("aud does not hold the client id", ...).
[[nodiscard]] Result<IDTokenHintClaims> VerifyIDTokenHint(std::string_view idToken,
                                                          const ServiceKeyLookup& keyOf,
                                                          std::string_view issuer, std::string_view clientID);

}  // namespace mno::ciba
