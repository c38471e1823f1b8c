// The log line format and the threshold.
#include <gtest/gtest.h>

#include <regex>

#include "logger/logger.h"

using namespace mno::logger;

namespace {

// Keeps its own copy of each line, since a string_view does not own the text it points to.
struct Capture : Sink {
    std::vector<std::string> lines;
    void Write(std::string_view line) override { lines.emplace_back(line); }
};

}  // namespace

TEST(Logger, LineHasLevelMsgTimeInOrderWithHtmlEscapes) {
    auto sink = std::make_shared<Capture>();
    Logger log(Level::Info, sink);
    log.Warnf("handleToken, error: {} <&>", "x\"y");
    ASSERT_EQ(sink->lines.size(), 1u);
    const std::regex re(
        R"re(^\{"level":"warning","msg":"handleToken, error: x\\"y \\u003c\\u0026\\u003e","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"\}\n$)re");
    EXPECT_TRUE(std::regex_match(sink->lines[0], re)) << sink->lines[0];
}

// Four calls against a Warning threshold leave two lines: the threshold level itself passes, and
// the order of calls is kept.
TEST(Logger, ThresholdFiltersLowerLevels) {
    auto sink = std::make_shared<Capture>();
    Logger log(Level::Warning, sink);
    log.Debugf("d");
    log.Infof("i");
    log.Warnf("w");
    log.Errorf("e");
    ASSERT_EQ(sink->lines.size(), 2u);
    EXPECT_NE(sink->lines[0].find("\"level\":\"warning\""), std::string::npos);
    EXPECT_NE(sink->lines[1].find("\"level\":\"error\""), std::string::npos);
}

// Both "WARN" and "warning" name one level, while unknown text such as "verbose" and the empty
// string give Debug.
TEST(Logger, ParseLevelIgnoresCaseAndFallsBackToDebug) {
    struct Case {
        const char* text;
        Level level;
    } cases[] = {{"WARN", Level::Warning}, {"warning", Level::Warning}, {"Info", Level::Info},
                 {"error", Level::Error},  {"trace", Level::Trace},     {"verbose", Level::Debug},
                 {"", Level::Debug},       {"PANIC", Level::Panic},     {"fatal", Level::Fatal}};
    for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.level) << c.text;
}
