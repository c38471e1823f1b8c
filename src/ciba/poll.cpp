/*
 * Answers token polls for backchannel requests and records the subscriber's answer. Approve and
 * Deny store tokens or an error in the cached request, and Poll later hands them out once. The
 * work on an entry happens inside the store's Update callback, whose return value says whether the
 * entry is used up (true) or kept (false).
 */
#include "ciba/poll.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace mno::ciba {
namespace {

double Seconds(TimeSource::Duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

PollResult Poll(ExpiringCache<mcrequest::CIBARequest>& store, std::string_view authReqID,
                std::string_view clientID, TimeSource::MonoTime now) {
    PollResult result;
    const bool found = store.Update(authReqID, [&](mcrequest::CIBARequest& r) {
        if (r.ClientID != clientID) {
            // Another client's request is as unknown to this one: it learns nothing, changes nothing.
            result.answer = PollAnswer::InvalidGrant;
            result.why = "the auth_req_id belongs to another client";
            return false;
        }
        const auto gap = now - r.LastPoll;
        // Zero stands for no gap measured yet. The first poll is left out because there is no
        // earlier poll to measure from.
        if (r.Polls > 0 && (r.ShortestGap == TimeSource::Duration::zero() || gap < r.ShortestGap))
            r.ShortestGap = gap;
        ++r.Polls;
        r.LastPoll = now;
        result.intervalSeconds = r.IntervalSeconds;
        // An answer stored before AnswerAt stays hidden, and polls until then are treated as
        // pending or too early.
        const bool answered = now >= r.AnswerAt;
        if (answered && r.Tokens) {
            result.answer = PollAnswer::Tokens;
            // The tokens are moved out of the entry, so it must be used up here. This comes before
            // the interval test: a poll that finds an answer gets it even when it came early.
            result.tokens = std::move(*r.Tokens);
            return true;  // redeemed
        }
        if (answered && !r.Error.empty()) {
            result.answer = PollAnswer::Denied;
            result.error = std::move(r.Error);
            result.errorDescription = std::move(r.ErrorDescription);
            return true;  // told once
        }
        // The gap runs from the last poll, early ones included. With an interval of 5 s, a poll 3
        // s after the last is told to slow down, and the longer interval applies from then on.
        if (gap < std::chrono::seconds(r.IntervalSeconds)) {
            ++r.EarlyPolls;
            result.why =
                fmt::format("polled {:.1f} s after the last poll; the interval was {} s and is now {} s",
                            Seconds(gap), r.IntervalSeconds, r.IntervalSeconds + kSlowDownSeconds);
            r.IntervalSeconds += kSlowDownSeconds;
            result.intervalSeconds = r.IntervalSeconds;
            result.answer = PollAnswer::SlowDown;
            return false;
        }
        result.answer = PollAnswer::Pending;
        result.why = "the subscriber has not answered yet";
        return false;
    });
    if (found) return result;
    using Fate = ExpiringCache<mcrequest::CIBARequest>::Fate;
    // Update found no live entry, so the store's memory of the id tells an expired request from a
    // redeemed or unknown one.
    switch (store.FateOf(authReqID)) {
        case Fate::Expired:
            result.answer = PollAnswer::Expired;
            result.why = "the request outlived its expires_in";
            break;
        case Fate::Used:
            result.answer = PollAnswer::InvalidGrant;
            result.why = "the auth_req_id was redeemed already";
            break;
        case Fate::Live:  // cannot be: Update found none
        case Fate::Unknown:
            result.answer = PollAnswer::InvalidGrant;
            result.why = "no request has this auth_req_id (never issued, or forgotten)";
            break;
    }
    return result;
}

// Returns whether the request was found. The entry is kept for Poll to redeem, and AnswerAt is
// left as it was.
bool Approve(ExpiringCache<mcrequest::CIBARequest>& store, std::string_view authReqID,
             mcrequest::TokenSet tokens) {
    return store.Update(authReqID, [&](mcrequest::CIBARequest& r) {
        r.Tokens = std::move(tokens);
        return false;
    });
}

// The error must not be empty: Poll recognises a denial by its text and would otherwise go on
// answering as if nobody had decided.
bool Deny(ExpiringCache<mcrequest::CIBARequest>& store, std::string_view authReqID, std::string error,
          std::string description) {
    return store.Update(authReqID, [&](mcrequest::CIBARequest& r) {
        r.Error = std::move(error);
        r.ErrorDescription = std::move(description);
        return false;
    });
}

}  // namespace mno::ciba
