// The ID token that both flows issue: a JWT signed RS256 with the service key.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/time_source.h"
#include "crypt/key.h"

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

// The signed token in compact form. Header: alg RS256, typ JWT, kid sigKey.
// The issue time is the time source's wall time (a client checks it against
// its own clock). Errors: "idtoken, Get, <step>, err: <cause>".
[[nodiscard]] Result<std::string> Get(const Params& params, const crypt::KeyHandle& privateMNOKey,
                                      const TimeSource& time);

// Left half of SHA-256 over the access token, base64url without padding (OpenID Connect at_hash for RS256).
std::string AtHash(std::string_view accessToken);

}  // namespace mno::idtoken
