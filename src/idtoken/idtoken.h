// The ID token that both flows issue: a JWT signed with a key of the service (RS256 with
// "sigKey" unless a client asks for another algorithm, or the keys rotated).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/time_source.h"
#include "crypt/key.h"
#include "crypt/signature.h"

namespace mno::idtoken {

struct Params {
    std::string Nonce;
    std::string ClientID;
    std::string LoginHint;
    std::string MNOHost;
    std::string AccessToken;
    std::string PCR;
    std::string AMR;
    std::chrono::system_clock::time_point Time;
    std::int64_t TokenTTL = 0;
    // The backchannel request the token answers: written as the claim
    // "urn:openid:params:jwt:claim:auth_req_id", last, only when not empty.
    std::string AuthReqID;
};

// What signs an ID token: the key, its kid and its algorithm (RS256, PS256, ES256).
struct Signer {
    std::string kid = "sigKey";
    crypt::KeyHandle key;
    crypt::SigAlg alg = crypt::SigAlg::RS256;
};

// The signed token in compact form. Header: alg, kid, typ JWT (for RS256 with
// "sigKey" exactly {"alg":"RS256","kid":"sigKey","typ":"JWT"}). The issue time
// is the time source's wall time (a client checks it against its own clock).
// Errors: "idtoken, Get, <step>, err: <cause>".
[[nodiscard]] Result<std::string> Get(const Params& params, const Signer& signer, const TimeSource& time);

// The same, signed RS256 with the key published as "sigKey".
[[nodiscard]] Result<std::string> Get(const Params& params, const crypt::KeyHandle& privateMNOKey,
                                      const TimeSource& time);

// Left half of SHA-256 over the access token, base64url without padding (OpenID Connect at_hash for RS256).
std::string AtHash(std::string_view accessToken);

// The "hashed_login_hint" claim of a login hint: SHA-256, lower-case hex.
std::string HashedLoginHint(std::string_view loginHint);

}  // namespace mno::idtoken
