// The token endpoint's answer to a poll of the backchannel grant: the token
// set, or the catalogue error with its diagnosis.
//
//   Pending       400 authorization_pending  check ciba_pending (logged at info)
//   SlowDown      400 slow_down              check ciba_slow_down (logged at info),
//                                            saying how early and the new interval
//   Expired       400 expired_token          check ciba_expired
//   Denied        400 access_denied, or the code the subscriber's answer
//                 carries                    check ciba_denied
//   InvalidGrant  400 invalid_grant          check ciba_grant
//
// An unknown, another client's and a redeemed auth_req_id get the same reply:
// only the diagnosis (the log and the console) says which it was.
#pragma once

#include "ciba/poll.h"
#include "common/error.h"
#include "mcrequest/records.h"

namespace mno::ciba {

[[nodiscard]] Result<mcrequest::TokenSet> PollReply(PollResult result);

}  // namespace mno::ciba
