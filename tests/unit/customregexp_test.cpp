/*
 * Runs tables of strings through MatchCodeChallenge and MatchLoginHint and compares each verdict
 * with the expected one. Both tables sit on the edges of what is accepted, and a mismatch prints
 * the offending text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "customregexp/customregexp.h"

namespace mno::customregexp {
namespace {

struct Case {
    std::string text;
    bool want;
};

TEST(CustomRegexpTest, CodeChallenge) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    // Accepted lengths run from 43 to 128, so 42 and 129 fail. Rows with "+", "/" or "=" are 43
    // long, so only the character can reject them. The 44-byte newline row catches a match that
    // ignores a trailing line break.
    const std::vector<Case> cases = {
        {std::string(43, 'a'), true},
        {std::string(128, 'Z'), true},
        {std::string(42, 'a'), false},
        {std::string(129, 'a'), false},
        {alphabet.substr(0, 64), true},
        {alphabet.substr(alphabet.size() - 43), true},  // "-", ".", "_" and "~" are all allowed
        {std::string(42, 'a') + "+", false},
        {std::string(42, 'a') + "/", false},
        {std::string(42, 'a') + "=", false},
        {std::string(43, 'a') + "\n", false},
        {" " + std::string(43, 'a'), false},
        {std::string(43, 'a') + "\xC3\xA9", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(MatchCodeChallenge(c.text), c.want) << c.text;
}

TEST(CustomRegexpTest, LoginHint) {
    // MSISDN takes 5 to 15 ASCII digits and nothing after them, while PCR accepts any tail, even
    // empty or multi-line.
    const std::vector<Case> cases = {
        {"MSISDN:12345", true},
        {"MSISDN:79001234567", true},
        {"MSISDN:123456789012345", true},
        {"MSISDN:1234", false},
        {"MSISDN:1234567890123456", false},
        {"MSISDN:79001234567 ", false},
        {"MSISDN:7900123456a", false},
        {"MSISDN:\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5", false},  // Arabic-Indic digits are not \d
        {"msisdn:79001234567", false},
        {"PCR:", true},
        {"PCR:anything at all\nnext line", true},
        {"pcr:x", false},
        {"ENCR_MSISDN:", true},
        {"ENCR_MSISDN:abc_-", true},
        {"ENCR_MSISDN", false},
        {" PCR:x", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(MatchLoginHint(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace mno::customregexp
