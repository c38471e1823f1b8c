// Polling a backchannel authorization: pending, too soon, answered once,
// expired, and another client's or an unknown request.
#include "ciba/poll.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/memory_budget.h"

namespace mno::ciba {
namespace {

using namespace std::chrono_literals;
using mcrequest::CIBARequest;

struct Fixture {
    ManualTimeSource clock;
    MemoryBudget budget{0};
    ExpiringCache<CIBARequest> store{clock, 120s, 0s, &budget, nullptr, 64};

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
    EXPECT_EQ(f.Poll("r1").answer, PollAnswer::Pending);
    f.clock.Elapse(3s);
    const auto early = f.Poll("r1");
    EXPECT_EQ(early.answer, PollAnswer::SlowDown);
    EXPECT_EQ(early.intervalSeconds, 15);
    EXPECT_NE(early.why.find("3.0 s after the last poll; the interval was 10 s and is now 15 s"),
              std::string::npos)
        << early.why;

    // The poll history is kept for the console.
    const auto held = f.store.Get("r1");
    EXPECT_EQ(held->Polls, 3u);
    EXPECT_EQ(held->EarlyPolls, 2u);
    EXPECT_EQ(held->ShortestGap, 3s);

    ASSERT_TRUE(Approve(f.store, "r1", {"at-1", "id-1", 900}));
    const auto tokens = f.Poll("r1");  // a token set is never held back for coming early
    ASSERT_EQ(tokens.answer, PollAnswer::Tokens);
    EXPECT_EQ(tokens.tokens.AccessToken, "at-1");
    const auto again = f.Poll("r1");
    EXPECT_EQ(again.answer, PollAnswer::InvalidGrant);
    EXPECT_NE(again.why.find("redeemed"), std::string::npos);
}

TEST(CIBAPollTest, DenialOnceExpiryAndStrangers) {
    Fixture f;
    f.Start("denied");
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
    EXPECT_EQ(f.store.Get("mine")->Polls, 0u);
    EXPECT_EQ(f.Poll("never").answer, PollAnswer::InvalidGrant);

    f.clock.Elapse(30s);
    EXPECT_EQ(f.Poll("expiring").answer, PollAnswer::Expired);
    EXPECT_EQ(f.store.SweepExpired(), 1u);
    EXPECT_EQ(f.Poll("expiring").answer, PollAnswer::Expired) << "still known as expired once swept";
    EXPECT_FALSE(Approve(f.store, "expiring", {"at", "id", 1}));
}

}  // namespace
}  // namespace mno::ciba
