// The stores of stored state: grants used once, given back on failure, and
// counted against the memory budget.
#include "state/stores.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace mno::state {
namespace {

using namespace std::chrono_literals;

// Members are built in declaration order, and the clock and budget must come first because the
// stores are constructed from both. The budget is built with 0, yet the tests using this fixture
// expect their grants to be stored, so 0 does not mean that nothing fits.
struct Fixture {
    ManualTimeSource clock;
    MemoryBudget budget{0};
    Stores stores{clock, budget, Lifetimes{120s, 120s, 900s}};
};

// Concurrent uses of one token: exactly one holds it; the others see no grant.
TEST(StoresTest, AGrantIsClaimedByExactlyOneOfManyConcurrentUses) {
    Fixture f;
    f.stores.StoreGrant("token-1", "openid mc_kyc_plain", "corr");
    constexpr int kThreads = 8;
    std::atomic<int> claimed{0};
    std::vector<std::thread> threads;
    // One slot per thread, allocated before any thread starts, lets each thread write its own
    // element without a lock. The winner parks its claim here until after the joins; a claim
    // dropped inside the thread would give the token back, and a later thread could win too,
    // raising the count above 1.
    std::vector<std::optional<GrantClaim>> held(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            if (auto claim = f.stores.ClaimGrant(GrantUse::PremiumInfo, "token-1")) {
                held[i].emplace(std::move(*claim));
                ++claimed;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(claimed, 1);
    for (auto& h : held) {
        if (h) {
            EXPECT_EQ(h->Grant().Scope, "openid mc_kyc_plain");
            EXPECT_EQ(h->Grant().CorrelationID, "corr");
        }
    }
}

TEST(StoresTest, ACommittedClaimUsesTheTokenUpAndADroppedOneGivesItBack) {
    Fixture f;
    f.stores.StoreGrant("token-1", "openid mc_kyc_plain", "");
    {
        auto failed = f.stores.ClaimGrant(GrantUse::PremiumInfo, "token-1");
        ASSERT_TRUE(failed);
        EXPECT_FALSE(f.stores.ClaimGrant(GrantUse::PremiumInfo, "token-1")) << "held while in use";
    }  // dropped without Commit: the use failed
    {
        auto used = f.stores.ClaimGrant(GrantUse::PremiumInfo, "token-1");
        ASSERT_TRUE(used);
        // Without the commit, the end of this scope would return the token, as in the block above,
        // and the next claim would succeed.
        used->Commit();
    }
    EXPECT_FALSE(f.stores.ClaimGrant(GrantUse::PremiumInfo, "token-1"));
    // The KYC use of the same token is separate.
    EXPECT_TRUE(f.stores.ClaimGrant(GrantUse::KYCMatch, "token-1"));
}

TEST(StoresTest, KYCGrantOnlyForPersonalDataScopesAndEveryGrantExpires) {
    Fixture f;
    f.stores.StoreGrant("phone", "openid mc_identity_phonenumber", "");
    f.stores.StoreGrant("kyc", "openid mc_kyc_plain", "");
    EXPECT_FALSE(f.stores.ClaimGrant(GrantUse::KYCMatch, "phone"));
    EXPECT_TRUE(f.stores.ClaimGrant(GrantUse::KYCMatch, "kyc"));
    // The step equals the longest configured lifetime, so a grant aged exactly 900 seconds must
    // already be gone. Nothing claimed the phone token for PremiumInfo before, which leaves expiry
    // as the reason for the refusal.
    f.clock.Advance(900s);
    EXPECT_FALSE(f.stores.ClaimGrant(GrantUse::PremiumInfo, "phone"));
}

TEST(StoresTest, ClearDropsEverythingAndReleasesTheBudget) {
    ManualTimeSource clock;
    MemoryBudget budget(1 << 20);
    Stores stores(clock, budget, Lifetimes{120s, 120s, 900s});
    stores.Codes().Set(
        "code", std::make_shared<mcrequest::DIAuth>(mcrequest::DIAuth{.State = std::string(500, 's')}));
    stores.SIRequests().Set("si", std::make_shared<mcrequest::SIAuth>());
    stores.SMSOTPSessions().Set("otp", std::make_shared<mcrequest::VerifySMSOTP>());
    stores.StoreGrant("token", "openid mc_kyc_plain", "");
    // The code entry alone carries a 500-character state, so exceeding 500 shows that string
    // contents are charged too.
    EXPECT_GT(budget.Used(), 500);
    const Counts live = stores.Count();
    EXPECT_EQ(live.codes, 1u);
    EXPECT_EQ(live.accessTokens, 1u);
    EXPECT_EQ(live.siRequests, 1u);
    EXPECT_EQ(live.smsOTPSessions, 1u);

    // Taken before the reset, so that the claim is still open when the stores are emptied under
    // it.
    auto held = stores.ClaimGrant(GrantUse::PremiumInfo, "token");
    const Counts dropped = stores.Clear();
    EXPECT_EQ(dropped.codes, 1u);
    EXPECT_EQ(dropped.siRequests, 1u);
    EXPECT_EQ(dropped.smsOTPSessions, 1u);
    held.reset();  // a use that fails after the reset does not bring the token back
    const Counts after = stores.Count();
    EXPECT_EQ(after.codes + after.accessTokens + after.siRequests + after.smsOTPSessions, 0u);
    EXPECT_EQ(budget.Used(), 0);
}

}  // namespace
}  // namespace mno::state
