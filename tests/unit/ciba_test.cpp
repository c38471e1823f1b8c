// Polling a backchannel authorization: pending, too soon, answered once,
// expired, and another client's or an unknown request; and the token
// endpoint's reply to each poll.
#include "ciba/poll.h"

#include <gtest/gtest.h>

#include <memory>

#include "ciba/poll_reply.h"
#include "common/memory_budget.h"
#include "diagnosis/diagnosis.h"
#include "mcerror/mcerror.h"

namespace mno::ciba {
namespace {

using namespace std::chrono_literals;
using mcrequest::CIBARequest;

// Drives the poll function against a small request store on a hand-moved clock, so the gap between
// two polls is an exact number of seconds. A test starts requests, elapses time and records an
// approval or denial in the store; the next poll then reads that outcome. The last test feeds poll
// results to the reply function and compares error bodies and diagnoses. Order matters, since a
// poll can change its request: it raises the interval and the counters, or uses up the answer. The
// store refers to the clock and the budget, so both are declared before it.
struct Fixture {
    ManualTimeSource clock;
    MemoryBudget budget{0};
    ExpiringCache<CIBARequest> store{clock, 120s, 0s, &budget, nullptr, 64};

    // LastPoll starts at the current time, so the first poll is measured against the interval like
    // the later ones.
    void Start(const std::string& id, std::int64_t interval = 5, std::chrono::seconds lifetime = 60s) {
        auto r = std::make_shared<CIBARequest>();
        r->ClientID = "client-a";
        r->IntervalSeconds = interval;
        r->LastPoll = clock.Now();
        store.Set(id, std::move(r), lifetime);
    }
    PollResult Poll(const std::string& id, const std::string& client = "client-a") {
        return ciba::Poll(store, id, client, clock.Now());
    }
};

TEST(CIBAPollTest, PendingThenTooSoonThenTheTokensOnce) {
    Fixture f;
    f.Start("r1");
    EXPECT_EQ(f.Poll("r1").answer, PollAnswer::SlowDown) << "the first poll counts from the reply";
    f.clock.Elapse(10s);  // the interval is 10 s now
    // A gap of exactly 10 s is enough: a poll is too soon only when the gap is shorter than the
    // interval.
    EXPECT_EQ(f.Poll("r1").answer, PollAnswer::Pending);
    f.clock.Elapse(3s);
    const auto early = f.Poll("r1");
    EXPECT_EQ(early.answer, PollAnswer::SlowDown);
    // Each early poll adds 5 s to the interval: 5 to 10 at the first poll, 10 to 15 here.
    EXPECT_EQ(early.intervalSeconds, 15);
    EXPECT_NE(early.why.find("3.0 s after the last poll; the interval was 10 s and is now 15 s"),
              std::string::npos)
        << early.why;

    // The poll history is kept for the console.
    const auto held = f.store.Get("r1");
    // The polls came at 0 s, 10 s and 13 s; the first and the last were early.
    EXPECT_EQ(held->Polls, 3u);
    EXPECT_EQ(held->EarlyPolls, 2u);
    // The gaps between polls are 10 s and 3 s. The 0 s from the start to the first poll is not
    // counted, or this would be 0 s.
    EXPECT_EQ(held->ShortestGap, 3s);

    ASSERT_TRUE(Approve(f.store, "r1", {"at-1", "id-1", 900}));
    const auto tokens = f.Poll("r1");  // a token set is never held back for coming early
    ASSERT_EQ(tokens.answer, PollAnswer::Tokens);
    EXPECT_EQ(tokens.tokens.AccessToken, "at-1");
    // Handing out the tokens uses up the request, so the same id now gets InvalidGrant.
    const auto again = f.Poll("r1");
    EXPECT_EQ(again.answer, PollAnswer::InvalidGrant);
    EXPECT_NE(again.why.find("redeemed"), std::string::npos);
}

TEST(CIBAPollTest, DenialOnceExpiryAndStrangers) {
    Fixture f;
    f.Start("denied");
    // Lives 30 s while the other two live 60 s, so the clock can pass this lifetime and leave
    // theirs running.
    f.Start("expiring", 5, 30s);
    f.Start("mine");
    ASSERT_TRUE(Deny(f.store, "denied", "access_denied", "the client canceled the authentication"));
    f.clock.Elapse(6s);
    const auto denied = f.Poll("denied");
    EXPECT_EQ(denied.answer, PollAnswer::Denied);
    EXPECT_EQ(denied.error, "access_denied");
    EXPECT_EQ(f.Poll("denied").answer, PollAnswer::InvalidGrant);

    // Another client learns nothing and changes nothing.
    const auto stranger = f.Poll("mine", "client-b");
    EXPECT_EQ(stranger.answer, PollAnswer::InvalidGrant);
    // The client is compared before the history is touched, so client-b cannot slow down
    // client-a's polling.
    EXPECT_EQ(f.store.Get("mine")->Polls, 0u);
    EXPECT_EQ(f.Poll("never").answer, PollAnswer::InvalidGrant);

    f.clock.Elapse(30s);
    EXPECT_EQ(f.Poll("expiring").answer, PollAnswer::Expired);
    // The clock is at 36 s. The poll above left the expired entry in place, since the sweep still
    // finds it, and "mine" with its 60 s is not swept.
    EXPECT_EQ(f.store.SweepExpired(), 1u);
    EXPECT_EQ(f.Poll("expiring").answer, PollAnswer::Expired) << "still known as expired once swept";
    EXPECT_FALSE(Approve(f.store, "expiring", {"at", "id", 1}));
}

// Each answer of a poll as the token endpoint replies: status, body and check.
TEST(CIBAPollReplyTest, EachAnswerAsTheTokenEndpointReplies) {
    Fixture f;
    // One request per outcome, because a poll changes its request and a shared one would mix the
    // cases.
    f.Start("slow");
    f.Start("pending");
    f.Start("denied");
    f.Start("scenario");
    f.Start("expiring", 5, 30s);
    f.Start("approved");
    f.Start("foreign");
    f.clock.Elapse(2s);
    // Polled at 2 s with an interval of 5 s, so it is early and the interval becomes 10 s, the
    // number in the expected body.
    const auto slow = f.Poll("slow");
    f.clock.Elapse(4s);
    const auto pending = f.Poll("pending");
    // With an empty description the reply falls back to its own sentence; the text given for
    // "scenario" below is passed on as it stands.
    ASSERT_TRUE(Deny(f.store, "denied", "access_denied", ""));
    ASSERT_TRUE(Deny(f.store, "scenario", "server_error", "chosen by the test subscriber"));
    ASSERT_TRUE(Approve(f.store, "approved", {"at-1", "id-1", 900}));
    const auto tokens = f.Poll("approved");
    // Must follow the poll that took the tokens, as it captures the reply to a second redemption.
    const auto redeemed = f.Poll("approved");
    const auto denied = f.Poll("denied");
    const auto scenario = f.Poll("scenario");
    const auto foreign = f.Poll("foreign", "client-b");
    const auto unknown = f.Poll("never");
    f.clock.Elapse(30s);
    const auto expired = f.Poll("expiring");

    struct Case {
        const char* name;
        PollResult result;
        std::string body;
        std::string check;
        std::string level;
    };
    // Bodies are compared as whole text, so member order and wording are part of what is checked.
    const std::vector<Case> cases = {
        {"pending", pending,
         R"({"error":"authorization_pending","error_description":"the subscriber has not answered yet"})",
         "ciba_pending", "info"},
        {"slow_down", slow,
         R"({"error":"slow_down","error_description":"polled too soon: poll at most every 10 s"})",
         "ciba_slow_down", "info"},
        {"expired", expired, R"({"error":"expired_token","error_description":"the auth_req_id has expired"})",
         "ciba_expired", "warning"},
        {"denied", denied,
         R"({"error":"access_denied","error_description":"the subscriber denied the authorization"})",
         "ciba_denied", "warning"},
        {"a test subscriber's code", scenario,
         R"({"error":"server_error","error_description":"chosen by the test subscriber"})", "ciba_denied",
         "warning"},
        // Redeemed, another client's and unknown read the same: only the diagnosis tells them apart.
        {"redeemed", redeemed, R"({"error":"invalid_grant","error_description":"invalid auth_req_id"})",
         "ciba_grant", "warning"},
        {"another client's", foreign,
         R"({"error":"invalid_grant","error_description":"invalid auth_req_id"})", "ciba_grant", "warning"},
        {"unknown", unknown, R"({"error":"invalid_grant","error_description":"invalid auth_req_id"})",
         "ciba_grant", "warning"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = PollReply(c.result);
        ASSERT_FALSE(reply);
        const auto mc = mcerror::FindMCError(reply.error());
        // The status is 400 for all the refusals, even when the error code is server_error.
        EXPECT_EQ(mc->StatusCode, 400);
        EXPECT_EQ(mc->RawBody, c.body);
        EXPECT_EQ(mc->LogLevel, c.level);
        const auto* d = diagnosis::Find(reply.error());
        // Stops the test here, because the next lines read through the pointer.
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->check->name, c.check);
        if (c.check == "ciba_grant") {
            EXPECT_EQ(d->cause, c.result.why) << "the diagnosis says which it was";
        }
    }

    // slow_down says how early, and the interval before and after.
    const auto slowReply = PollReply(slow);
    ASSERT_FALSE(slowReply);
    const auto* d = diagnosis::Find(slowReply.error());
    EXPECT_EQ(d->expected, "polls at least 5 s apart");
    EXPECT_EQ(d->cause, "polled 2.0 s after the last poll; the interval was 5 s and is now 10 s");

    auto redeem = PollReply(tokens);
    ASSERT_TRUE(redeem);
    EXPECT_EQ(redeem->AccessToken, "at-1");
    EXPECT_EQ(redeem->IDToken, "id-1");
    EXPECT_EQ(redeem->ExpiresIn, 900);
}

}  // namespace
}  // namespace mno::ciba
