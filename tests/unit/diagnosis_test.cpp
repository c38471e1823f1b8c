// The checks that explain failures: stable names, each documented.
#include "diagnosis/checks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/error.h"

namespace mno::diagnosis {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every check declared is listed once, under a short snake_case name, with a hint.
TEST(ChecksTest, EveryCheckListedOnceWithAStableName) {
    const std::string header = ReadFile(std::string(MNO_SOURCE_DIR) + "/src/diagnosis/checks.h");
    std::size_t declared = 0;
    for (auto at = header.find("inline constexpr Check "); at != std::string::npos;
         at = header.find("inline constexpr Check ", at + 1)) {
        ++declared;
    }
    EXPECT_EQ(checks::All().size(), declared) << "a check declared in checks.h is missing from All()";
    std::set<std::string_view> names;
    const std::regex snake("[a-z][a-z0-9_]*");
    for (const Check* c : checks::All()) {
        EXPECT_TRUE(names.insert(c->name).second) << c->name << " twice";
        EXPECT_TRUE(std::regex_match(std::string(c->name), snake)) << c->name;
        EXPECT_FALSE(c->hint.empty()) << c->name;
    }
}

// README's troubleshooting table names every check: an engineer who reads a
// check in the console finds its fix there.
TEST(ChecksTest, ReadmeListsEveryCheck) {
    const std::string readme = ReadFile(std::string(MNO_SOURCE_DIR) + "/README.md");
    for (const Check* c : checks::All()) {
        EXPECT_NE(readme.find("| `" + std::string(c->name) + "` |"), std::string::npos)
            << c->name << " has no row in README's troubleshooting table";
    }
}

// A diagnosis rides the error chain without changing what the chain says.
TEST(DiagnosisTest, TransparentInTheChain) {
    const Error base = Error::New("invalid code");
    const Error wrapped =
        Error::Wrap("handleToken, ", Diagnose(base, checks::kCodeExpired, std::nullopt, "***abcd"));
    EXPECT_EQ(wrapped.Message(), "handleToken, invalid code");
    EXPECT_TRUE(wrapped.Is(base));
    const Diagnosis* d = Find(wrapped);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->check, &checks::kCodeExpired);
    EXPECT_EQ(LogMembers(*d), R"("check":"code_expired","received":"***abcd")");
    EXPECT_EQ(Find(base), nullptr);
}

}  // namespace
}  // namespace mno::diagnosis
