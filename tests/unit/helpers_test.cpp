/*
 * Checks the random and slice helpers by their visible results. The random tests can't expect
 * fixed values, so they draw many times and check form, range and the absence of repeats, with
 * counts high enough that a chance failure is negligible. The slice tests compare fixed inputs
 * with exact answers, including empty lists and empty strings.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helpers/random.h"
#include "helpers/slices.h"
#include "helpers/uuid.h"

namespace mno::helpers {
namespace {

TEST(GetUUIDv4Test, FormatVersionVariantAndUniqueness) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        auto id = GetUUIDv4();
        ASSERT_TRUE(id.has_value()) << id.error().Message();
        const std::string& s = *id;
        ASSERT_EQ(s.size(), 36u) << s;
        for (std::size_t k = 0; k < s.size(); ++k) {
            // The text form has groups of 8, 4, 4, 4 and 12 digits, which puts the dashes at these
            // indexes; upper-case hex fails.
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(s[k], '-') << s;
            } else {
                ASSERT_TRUE((s[k] >= '0' && s[k] <= '9') || (s[k] >= 'a' && s[k] <= 'f')) << s;
            }
        }
        // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where
        // the variant bits 10xx allow just 8, 9, a or b.
        EXPECT_EQ(s[14], '4') << s;
        EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
        EXPECT_TRUE(seen.insert(s).second) << "duplicate " << s;
    }
}

// Small draws come from a block each thread draws at once: draws of mixed sizes,
// across many blocks and from two threads, never repeat and are never the
// block's wiped (zero) bytes.
TEST(ReadRandomTest, SmallDrawsNeverRepeatAcrossBlocksAndThreads) {
    auto draw = [](std::vector<std::string>& out) {
        // One round of sizes is 243 bytes, so 600 draws take 24300 bytes per thread.
        const std::size_t sizes[] = {16, 32, 7, 64, 100, 24};
        for (int i = 0; i < 600; ++i) {
            std::string bytes(sizes[i % std::size(sizes)], '\0');
            // A failed ASSERT leaves only this lambda, so the size check after the join catches a
            // run cut short.
            ASSERT_TRUE(ReadRandom(std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size())));
            out.push_back(std::move(bytes));
        }
    };
    std::vector<std::string> mine;
    std::vector<std::string> theirs;
    std::thread other([&] { draw(theirs); });
    draw(mine);
    // theirs may be read only after the join.
    other.join();
    std::set<std::string> seen;
    for (const auto* draws : {&mine, &theirs}) {
        ASSERT_EQ(draws->size(), 600u);
        for (const auto& bytes : *draws) {
            // Draws of 7 bytes are left out, being short enough to make a chance repeat less
            // remote; they are still checked for zeros.
            if (bytes.size() >= 16) {
                EXPECT_TRUE(seen.insert(bytes).second) << "a draw repeated";
            }
            EXPECT_NE(bytes, std::string(bytes.size(), '\0'));
        }
    }
}

TEST(RandomIndexTest, StaysInRangeAndReachesEveryValue) {
    for (const std::size_t n : {1u, 2u, 3u, 7u}) {
        SCOPED_TRACE(n);
        std::vector<int> counts(n);
        // With 7 values, 700 draws give about 100 each, so a count of zero means an unreachable
        // index.
        for (int i = 0; i < 700; ++i) {
            auto r = RandomIndex(n);
            ASSERT_TRUE(r.has_value());
            ASSERT_LT(*r, n);
            ++counts[*r];
        }
        for (const int c : counts) EXPECT_GT(c, 0);
    }
    // An empty range has no valid index, so zero must be an error.
    EXPECT_FALSE(RandomIndex(0).has_value());
}

TEST(SlicesTest, InSliceStringIsExactAndCaseSensitive) {
    const std::vector<std::string> methods = {"plain", "S256"};
    EXPECT_TRUE(InSliceString("plain", methods));
    EXPECT_TRUE(InSliceString("S256", methods));
    EXPECT_FALSE(InSliceString("Plain", methods));
    EXPECT_FALSE(InSliceString("plai", methods));
    EXPECT_FALSE(InSliceString("", methods));
    EXPECT_FALSE(InSliceString("plain", {}));
}

TEST(SlicesTest, SliceStingMatchNeedsOneCommonElement) {
    struct Case {
        std::vector<std::string> a, b;
        bool want;
    };
    // An empty list matches nothing, but an empty string is an element like any other and matches
    // its equal.
    const std::vector<Case> cases = {
        {{"openid", "mc_kyc_plain"}, {"x", "mc_kyc_plain"}, true},
        {{"openid"}, {"OpenID"}, false},
        {{"a", "b"}, {"c", "d"}, false},
        {{}, {"a"}, false},
        {{"a"}, {}, false},
        {{""}, {""}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SliceStingMatch(c.a, c.b), c.want)
            << testing::PrintToString(c.a) << testing::PrintToString(c.b);
    }
}

}  // namespace
}  // namespace mno::helpers
