/*
 * Turns the outcome of one poll into the token endpoint's result: tokens are handed on as they
 * are, and the other outcomes become a catalogue error tied to a diagnosis check. The text for the
 * client stays general, while the poll's own reason, r.why, goes into the diagnosis, except for a
 * denial, which shows the error code instead. The result comes by value so that its tokens and
 * reason can be moved out.
 */
#include "ciba/poll_reply.h"

#include <utility>

#include <fmt/format.h>

#include "diagnosis/checks.h"
#include "diagnosis/diagnosis.h"
#include "mcerror/mcerror.h"

namespace mno::ciba {
namespace {

namespace checks = diagnosis::checks;
using diagnosis::Diagnose;

constexpr std::string_view kAccessDenied = "access_denied";

}  // namespace

Result<mcrequest::TokenSet> PollReply(PollResult r) {
    switch (r.answer) {
        case PollAnswer::Tokens:
            return std::move(r.tokens);
        case PollAnswer::Pending:
            return Fail(Diagnose(mcerror::NewAuthorizationPendingError("the subscriber has not answered yet"),
                                 checks::kCIBAPending, std::nullopt, std::nullopt, std::move(r.why)));
        case PollAnswer::SlowDown: {
            // The interval in the result has already grown by the step, so taking the step off
            // gives the limit this poll broke: with 10 now, the client is told 10 s and the
            // diagnosis expected 5 s.
            const std::int64_t before = r.intervalSeconds - kSlowDownSeconds;
            return Fail(Diagnose(mcerror::NewSlowDownError(fmt::format(
                                     "polled too soon: poll at most every {} s", r.intervalSeconds)),
                                 checks::kCIBASlowDown, fmt::format("polls at least {} s apart", before),
                                 std::nullopt, std::move(r.why)));
        }
        case PollAnswer::Expired:
            return Fail(Diagnose(mcerror::NewExpiredTokenError("the auth_req_id has expired"),
                                 checks::kCIBAExpired, std::nullopt, std::nullopt, std::move(r.why)));
        case PollAnswer::Denied: {
            // An answer without a description still gets one: a fixed sentence for access_denied,
            // else the code itself.
            const std::string description = !r.errorDescription.empty() ? r.errorDescription
                                            : r.error == kAccessDenied
                                                ? std::string("the subscriber denied the authorization")
                                                : r.error;
            Error err = r.error == kAccessDenied ? mcerror::NewAccessDenyError(description)
                                                 : mcerror::NewGrantError(r.error, description);
            return Fail(Diagnose(err, checks::kCIBADenied, std::nullopt, r.error));
        }
        // Leaves for the return below, which also catches a value outside the enumerators.
        case PollAnswer::InvalidGrant:
            break;
    }
    return Fail(Diagnose(mcerror::NewInvalidGrantError("invalid auth_req_id"), checks::kCIBAGrant,
                         std::nullopt, std::nullopt, std::move(r.why)));
}

}  // namespace mno::ciba
