// The poll of a backchannel (CIBA) authorization at the token endpoint: what
// the client is told, as one locked step on the stored request. A client in a
// tight loop costs a lookup and a few counters: nothing grows per poll.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/expiring_cache.h"
#include "common/time_source.h"
#include "mcrequest/records.h"

namespace mno::ciba {

// How much a request's interval grows with every poll that comes too soon.
inline constexpr std::int64_t kSlowDownSeconds = 5;

enum class PollAnswer {
    Pending,       // authorization_pending: the subscriber has not answered
    SlowDown,      // slow_down: sooner than the interval after the last poll; the interval grew
    Expired,       // expired_token: the request outlived its expires_in
    Denied,        // the subscriber's error (access_denied, or a scenario's), once
    InvalidGrant,  // invalid_grant: unknown, another client's, or already redeemed
    Tokens,        // the token set, once
};

struct PollResult {
    PollAnswer answer = PollAnswer::Pending;
    // Why, in words, for the diagnosis: "another client's request", "polled 2.0 s after
    // the last poll; the interval is 5 s", ...
    std::string why;
    std::int64_t intervalSeconds = 0;  // the interval now (0 when the request is unknown)
    mcrequest::TokenSet tokens;        // with Tokens
    std::string error;                 // with Denied
    std::string errorDescription;
};

// Polls the request authReqID for clientID at now (the store's clock). An
// answer counts from the request's AnswerAt on: before it, the subscriber has
// not answered.
// Redeeming the tokens or the denial ends the request: later polls get
// invalid_grant (the store remembers it was used), an expired one
// expired_token for as long as the store remembers it.
[[nodiscard]] PollResult Poll(ExpiringCache<mcrequest::CIBARequest>& store, std::string_view authReqID,
                              std::string_view clientID, TimeSource::MonoTime now);

// The subscriber's answer: tokens, or an error. False when the request is no
// longer there (expired, or reset).
bool Approve(ExpiringCache<mcrequest::CIBARequest>& store, std::string_view authReqID,
             mcrequest::TokenSet tokens);
bool Deny(ExpiringCache<mcrequest::CIBARequest>& store, std::string_view authReqID, std::string error,
          std::string description);

}  // namespace mno::ciba
