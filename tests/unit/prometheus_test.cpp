// The HTTP metrics' labels stay bounded whatever the requests carry, and the
// exposition of a registry reads back what was recorded.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "prometheus/http_metrics.h"
#include "prometheus/registry.h"

namespace mno::prometheus {
namespace {

// Every value of one label in the exposition.
std::set<std::string> LabelValues(const std::string& text, const std::string& label) {
    std::set<std::string> out;
    const std::regex re(label + "=\"([^\"]*)\"");
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1]);
    return out;
}

TEST(RecorderTest, MethodLabelIsAStandardMethodOrOther) {
    struct Case {
        std::string method;
        std::string_view want;
    };
    const std::vector<Case> cases = {
        {"GET", "GET"},
        {"HEAD", "HEAD"},
        {"POST", "POST"},
        {"PUT", "PUT"},
        {"DELETE", "DELETE"},
        {"CONNECT", "CONNECT"},
        {"OPTIONS", "OPTIONS"},
        {"TRACE", "TRACE"},
        {"PATCH", "PATCH"},
        {"get", "other"},
        {"PROPFIND", "other"},
        {"", "other"},
        {std::string(1024, 'M'), "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method.substr(0, 20));
        EXPECT_EQ(Recorder::MethodLabel(c.method), c.want);
    }
}

TEST(RecorderTest, HandlerLabelsAreCutAtACharacterBoundaryAndCapped) {
    Registry registry;
    Recorder recorder(registry);
    // 127 ASCII bytes and a two-byte character across the 128-byte cut: the character goes whole.
    std::string accented(1, '/');
    accented.append(126, 'a').append("\xC3\xA9tail");
    recorder.ObserveRequest(recorder.HandlerLabel(accented), "GET", 200, 0.001, 10);
    std::string ascii(1, '/');
    ascii.append(300, 'b');
    recorder.ObserveRequest(recorder.HandlerLabel(ascii), "GET", 200, 0.001, 10);
    // Distinct paths beyond the cap share one label.
    std::string method(1000, 'X');
    for (std::size_t i = 0; i < Recorder::kMaxHandlerLabels + 50; ++i) {
        const std::string n = std::to_string(i);
        recorder.ObserveRequest(recorder.HandlerLabel(std::string("/p").append(n)),
                                std::string(method).append(n), 404, 0.001, 10);
    }

    const std::string text = registry.Expose();
    const auto handlers = LabelValues(text, "handler");
    EXPECT_TRUE(handlers.contains(accented.substr(0, 127))) << "cut before the character";
    EXPECT_TRUE(handlers.contains(ascii.substr(0, Recorder::kMaxHandlerLabelBytes)));
    EXPECT_TRUE(handlers.contains("other"));
    EXPECT_EQ(handlers.size(), Recorder::kMaxHandlerLabels + 1);
    for (const auto& h : handlers) EXPECT_LE(h.size(), Recorder::kMaxHandlerLabelBytes);
    EXPECT_EQ(LabelValues(text, "method"), (std::set<std::string>{"GET", "other"}));
}

// Scrapes while other threads record: every scrape is whole and the final
// counts add up (the exposition copies series under the lock, writes outside).
TEST(RegistryTest, ExpositionWhileRecordingReadsBackEveryObservation) {
    Registry registry;
    Recorder recorder(registry);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&recorder, t] {
            for (int i = 0; i < kPerThread; ++i)
                recorder.ObserveRequest("/t" + std::to_string(t % 2), "GET", 200, 0.002, 50);
        });
    }
    for (int i = 0; i < 50; ++i) {
        const std::string text = registry.Expose();
        if (!text.empty()) {
            EXPECT_EQ(text.back(), '\n');
        }
    }
    for (auto& th : threads) th.join();
    const std::string text = registry.Expose();
    const std::regex count(
        R"re(http_request_duration_seconds_count\{code="200",handler="/t[01]",method="GET",service=""\} (\d+))re");
    long total = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), count), end; it != end; ++it)
        total += std::stol((*it)[1]);
    EXPECT_EQ(total, kThreads * kPerThread);
}

// A thread keeps the series it found in a cache of its own: two recorders
// used in turn on one thread (and a recorder made where another was) must
// each count only their own requests.
TEST(RecorderTest, RecordersTakingTurnsOnOneThreadKeepTheirOwnCounts) {
    const auto countOf = [](const std::string& text, const std::string& code) {
        const std::regex re("http_request_duration_seconds_count\\{code=\"" + code +
                            "\",handler=\"/a\",method=\"GET\",service=\"\"\\} (\\d+)");
        std::smatch m;
        return std::regex_search(text, m, re) ? std::stol(m[1]) : -1L;
    };
    Registry first;
    Registry second;
    auto a = std::make_unique<Recorder>(first);
    Recorder b(second);
    for (int i = 0; i < 3; ++i) {
        const auto& ha = a->HandlerFor("/a");
        a->AddInflight(ha, 1);
        a->ObserveRequest(ha, "GET", 200, 0.001, 10);
        a->AddInflight(ha, -1);
        b.ObserveRequest(b.HandlerFor("/a"), "GET", 200, 0.001, 10);
        b.ObserveRequest(b.HandlerFor("/a"), "GET", 404, 0.001, 10);
    }
    EXPECT_EQ(countOf(first.Expose(), "200"), 3);
    EXPECT_EQ(countOf(first.Expose(), "404"), -1);
    EXPECT_EQ(countOf(second.Expose(), "200"), 3);
    EXPECT_EQ(countOf(second.Expose(), "404"), 3);
    EXPECT_NE(first.Expose().find("http_requests_inflight{handler=\"/a\",service=\"\"} 0\n"),
              std::string::npos);

    a.reset();
    Registry third;
    Recorder c(third);
    c.ObserveRequest(c.HandlerFor("/a"), "GET", 200, 0.001, 10);
    EXPECT_EQ(countOf(third.Expose(), "200"), 1);
    EXPECT_EQ(countOf(second.Expose(), "200"), 3);
}

TEST(RegistryTest, ProcessCollectorFillsItsGaugesAtEachExposition) {
    Registry registry;
    AddProcessCollector(registry);
    const std::string text = registry.Expose();
    EXPECT_NE(text.find("# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nprocess_open_fds "), std::string::npos);
}

}  // namespace
}  // namespace mno::prometheus
