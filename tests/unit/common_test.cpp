// Shared basics: the JSON writer, the form codec, Go-style quoting, the error
// chain and the expiring cache.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/error.h"
#include "common/expiring_cache.h"
#include "common/form.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/memory_budget.h"
#include "common/text.h"
#include "common/time_source.h"

using namespace mno;

TEST(JsonWriter, EscapesHtmlControlAndLineSeparators) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\r\t\x01", R"("\n\r\t\u0001")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"Ошибка", "\"Ошибка\""},
        {"bad\xff", R"("bad\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},  // overlong form
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(json::Quote(c.in), c.out);
    }
}

// Long runs of plain text are scanned many bytes at a time: a character that
// needs escaping is found at every position of a long string, also where a
// block of the scan ends.
TEST(JsonWriter, EscapesAtEveryPositionOfLongStrings) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\"", R"(\")"},
        {"\\", R"(\\)"},
        {"<", R"(\u003c)"},
        {">", R"(\u003e)"},
        {"&", R"(\u0026)"},
        {"\n", R"(\n)"},
        {"\x1f", R"(\u001f)"},
        {"\x7f", "\x7f"},
        {"é", "é"},
        {"\xff", R"(\ufffd)"},
        {"\xe2\x80\xa8", R"(\u2028)"},
    };
    for (const auto& c : cases) {
        for (std::size_t at = 0; at <= 40; ++at) {
            SCOPED_TRACE(c.out + " at " + std::to_string(at));
            const std::string before(at, 'x');
            const std::string after(40 - at, 'y');
            EXPECT_EQ(json::Quote(before + c.in + after), "\"" + before + c.out + after + "\"");
        }
    }
}

#ifndef _WIN32
// The text of a second is kept per thread: times in the same second, the next,
// an earlier one and both forms in turn each give what the local clock says,
// in the machine's zone and in one with an offset of hours and minutes.
TEST(TextTime, RFC3339FormsFollowEverySecondAndNanosecond) {
    using namespace std::chrono;
    const auto reference = [](system_clock::time_point t, bool nanos) {
        const auto secs = floor<seconds>(t);
        const std::time_t tt = system_clock::to_time_t(secs);
        std::tm tm{};
        localtime_r(&tt, &tm);
        char head[64];
        std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
        std::string out = head;
        if (nanos) {
            char frac[32];
            std::snprintf(frac, sizeof frac, ".%09lld",
                          static_cast<long long>(duration_cast<nanoseconds>(t - secs).count()));
            out += frac;
        }
        const long off = tm.tm_gmtoff;
        if (off == 0) return out + "Z";
        char zone[48];
        std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                      std::labs(off) / 60 % 60);
        return out + zone;
    };
    const auto base = system_clock::time_point(seconds(1797533086));
    const system_clock::time_point times[] = {
        base,
        base + nanoseconds(1),
        base + nanoseconds(999'999'999),
        base + seconds(1),
        base - hours(5),
        base + seconds(1) + nanoseconds(120),
        base - days(200),
        base,
    };
    const char* zone = std::getenv("TZ");
    const std::string saved = zone != nullptr ? zone : "";
    for (const auto shift : {seconds(0), seconds(7)}) {
        if (shift != seconds(0)) {
            ::setenv("TZ", "XST-5:30", 1);
            ::tzset();
        }
        for (const auto t : times) {
            SCOPED_TRACE(std::to_string((t + shift).time_since_epoch().count()) +
                         (shift.count() ? " XST" : ""));
            EXPECT_EQ(text::FormatRFC3339Nano(t + shift), reference(t + shift, true));
            EXPECT_EQ(text::FormatRFC3339(t + shift), reference(t + shift, false));
        }
    }
    if (zone != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    EXPECT_TRUE(
        text::FormatRFC3339(base + seconds(9)).ends_with(reference(base + seconds(9), false).substr(19)));
}
#endif

TEST(JsonWriter, NumbersInShortestFormWithoutNeedlessExponent) {
    struct Case {
        double in;
        std::string out;
    } cases[] = {
        {100, "100"},
        {1.5, "1.5"},
        {-0.25, "-0.25"},
        {0, "0"},
        {1e21, "1e+21"},
        {1e20, "100000000000000000000"},
        {1e-7, "1e-7"},
        {0.000001, "0.000001"},
        {123456789012, "123456789012"},
        {1.2345e-10, "1.2345e-10"},
    };
    for (const auto& c : cases) {
        std::string out;
        json::AppendNumber(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(JsonWriter, RecordsKeepOrderAndDataSortsKeys) {
    json::Writer w;
    w.BeginObject()
        .Member("z", "1")
        .Member("a", std::int64_t{2})
        .Key("list")
        .BeginArray()
        .Bool(true)
        .Null()
        .EndArray();
    w.Key("data").Value(boost::json::parse(R"({"b":{"y":1,"x":[2.5,"s"]},"a":false})"));
    w.EndObject();
    EXPECT_EQ(w.str(), R"({"z":"1","a":2,"list":[true,null],"data":{"a":false,"b":{"x":[2.5,"s"],"y":1}}})");
}

TEST(JsonRead, MatchesExactThenCaseInsensitiveAndLaterWins) {
    std::string clientID, scope;
    const json::StringField fields[] = {{"client_id", &clientID}, {"scope", &scope}};
    auto v = json::ParseFirst(R"({"CLIENT_ID":"a","scope":"s","Scope":"t","other":1} trailing)");
    ASSERT_TRUE(v);
    ASSERT_TRUE(json::ReadStringFields(*v, fields));
    EXPECT_EQ(clientID, "a");
    EXPECT_EQ(scope, "t");

    EXPECT_FALSE(json::ReadStringFields(*json::ParseFirst(R"({"scope":["x"]})"), fields));
    EXPECT_FALSE(json::ReadStringFields(*json::ParseFirst(R"([1])"), fields));
    EXPECT_TRUE(json::ReadStringFields(*json::ParseFirst("null"), fields));
    EXPECT_FALSE(json::ParseFirst(""));
    EXPECT_FALSE(json::ParseFirst("{\"a\":"));
    EXPECT_FALSE(json::ParseWhole("{} x"));
}

TEST(Form, EncodesSortedWithPlusAndUpperHex) {
    form::Values v;
    v.Add("state", "a b&c");
    v.Add("error_description", "internal server error");
    v.Add("code", "~-_.é/");
    EXPECT_EQ(v.Encode(), "code=~-_.%C3%A9%2F&error_description=internal+server+error&state=a+b%26c");
}

TEST(Form, ParseSkipsMalformedPairsAndReportsTheFirst) {
    auto r = form::Parse("a=1&b=%zz&c=x+y&&d&e=1;2&a=2");
    EXPECT_EQ(r.values.Get("a"), "1");
    EXPECT_EQ(r.values.Get("c"), "x y");
    EXPECT_TRUE(r.values.Has("d"));
    EXPECT_FALSE(r.values.Has("b"));
    EXPECT_FALSE(r.values.Has("e"));
    ASSERT_TRUE(r.firstError);
    EXPECT_EQ(r.firstError->Message(), "invalid URL escape \"%zz\"");
}

TEST(Text, QuoteLikeGo) {
    EXPECT_EQ(text::Quote("scope"), "\"scope\"");
    EXPECT_EQ(text::Quote("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
    EXPECT_EQ(text::Quote("\x01\x7f"), R"("\x01\x7f")");
    EXPECT_EQ(text::Quote("\xff"), R"("\xff")");
    EXPECT_EQ(text::Quote("Ошибка"), "\"Ошибка\"");
}

TEST(Text, MaskKeepsOnlyTheLastFourCharacters) {
    EXPECT_EQ(text::Mask("0123456789abcdef"), "***cdef");
    EXPECT_EQ(text::Mask("abc"), "***abc");
    EXPECT_EQ(text::Mask(""), "***");
}

TEST(Errors, WrapKeepsTheChainForIdentityTests) {
    const Error base = Error::New("invalid JWE");
    const Error other = Error::New("invalid JWE");
    const Error wrapped = Error::Wrap("crypt, DecryptJWE, parse, err: ", base);
    const Error outer = Error::Wrap("personaldata, Decrypt, err: ", wrapped, " tail");
    EXPECT_EQ(outer.Message(), "personaldata, Decrypt, err: crypt, DecryptJWE, parse, err: invalid JWE tail");
    EXPECT_TRUE(outer.Is(base));
    EXPECT_FALSE(outer.Is(other));
}

TEST(ExpiringCache, LifetimesDefaultsAndExpiry) {
    using namespace std::chrono_literals;
    ManualTimeSource clock;
    ExpiringCache<int> cache(clock, 10s, 10s);
    cache.Set("default", std::make_shared<int>(1));
    cache.Set("zero-means-default", std::make_shared<int>(2), 0s);
    cache.Set("short", std::make_shared<int>(3), 2s);
    cache.Set("never", std::make_shared<int>(4), -1s);
    clock.Elapse(3s);
    EXPECT_EQ(cache.Get("short"), nullptr) << "expired entries are never returned";
    EXPECT_EQ(cache.Size(), 4u) << "until the sweep removes them";
    EXPECT_EQ(cache.LiveCount(), 3u);
    // An advance of the clock's offset expires entries like time passing does.
    clock.Advance(8s);
    EXPECT_EQ(cache.Get("default"), nullptr);
    EXPECT_EQ(cache.Get("zero-means-default"), nullptr);
    ASSERT_NE(cache.Get("never"), nullptr);
    EXPECT_EQ(cache.SweepExpired(), 3u);
    EXPECT_EQ(cache.Size(), 1u);
    cache.Delete("never");
    cache.Delete("missing");
    EXPECT_EQ(cache.Size(), 0u);
}

TEST(ExpiringCache, NonPositiveDefaultNeverExpires) {
    using namespace std::chrono_literals;
    ManualTimeSource clock;
    ExpiringCache<int> cache(clock, 0s, 0s);
    cache.Set("k", std::make_shared<int>(1));
    cache.Set("k0", std::make_shared<int>(1), 0s);
    clock.Advance(100000h);
    EXPECT_NE(cache.Get("k"), nullptr);
    EXPECT_NE(cache.Get("k0"), nullptr);
}

TEST(ExpiringCache, RecordsAreSharedAndUpdatedUnderTheLock) {
    using namespace std::chrono_literals;
    SystemTimeSource clock;
    ExpiringCache<int> cache(clock, 10s, 0s);
    cache.Set("k", std::make_shared<int>(0));
    constexpr int kThreads = 8, kEach = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) cache.Update("k", [](int& v) { return ++v, false; });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(*cache.Get("k"), kThreads * kEach);
    EXPECT_TRUE(cache.Update("k", [](int&) { return true; }));
    EXPECT_FALSE(cache.Update("k", [](int&) { return false; }));
}

// Take hands the entry to exactly one caller; Restore gives it back with its
// old expiry, unless it expired, was stored again, or the cache was cleared.
TEST(ExpiringCache, TakeIsExclusiveAndRestoreKeepsTheExpiry) {
    using namespace std::chrono_literals;
    ManualTimeSource clock;
    ExpiringCache<int> cache(clock, 10s, 0s);
    cache.Set("k", std::make_shared<int>(7));

    auto taken = cache.Take("k");
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken->value, 7);
    EXPECT_FALSE(cache.Take("k")) << "a second taker finds nothing";
    EXPECT_EQ(cache.Get("k"), nullptr);
    cache.Restore("k", *taken);
    ASSERT_NE(cache.Get("k"), nullptr);
    clock.Elapse(10s);
    EXPECT_EQ(cache.Get("k"), nullptr) << "the restored entry keeps its first expiry";

    cache.Set("k", std::make_shared<int>(1));
    auto expired = cache.Take("k");
    clock.Elapse(11s);
    cache.Restore("k", *expired);
    EXPECT_EQ(cache.Size(), 0u);

    cache.Set("k", std::make_shared<int>(2));
    auto cleared = cache.Take("k");
    EXPECT_EQ(cache.Clear(), 0u);
    cache.Restore("k", *cleared);
    EXPECT_EQ(cache.Size(), 0u) << "what was taken before a reset does not come back";

    cache.Set("k", std::make_shared<int>(3));
    auto replaced = cache.Take("k");
    cache.Set("k", std::make_shared<int>(4));
    cache.Restore("k", *replaced);
    EXPECT_EQ(*cache.Get("k"), 4) << "a newer entry stays";
}

// Every stored entry is charged to the budget while it is stored, whichever
// way it leaves.
TEST(ExpiringCache, BudgetFollowsTheEntries) {
    using namespace std::chrono_literals;
    ManualTimeSource clock;
    MemoryBudget budget(4096);
    ExpiringCache<std::string> cache(clock, 10s, 0s, &budget,
                                     [](const std::string& s) -> std::size_t { return s.size(); });
    cache.Set("a", std::make_shared<std::string>(1000, 'x'));
    const auto one = budget.Used();
    EXPECT_GT(one, 1000);
    cache.Set("a", std::make_shared<std::string>(1000, 'y'));
    EXPECT_EQ(budget.Used(), one) << "a replaced entry is charged once";
    cache.Set("b", std::make_shared<std::string>(3000, 'z'));
    EXPECT_TRUE(budget.Exhausted());
    auto taken = cache.Take("b");
    EXPECT_EQ(budget.Used(), one);
    cache.Restore("b", *taken);
    EXPECT_TRUE(budget.Exhausted());
    cache.Delete("a");
    clock.Elapse(11s);
    EXPECT_EQ(cache.SweepExpired(), 1u);
    EXPECT_EQ(budget.Used(), 0);
    EXPECT_FALSE(budget.Exhausted());
}

// A cache that remembers gone keys tells an expired key from a used one and
// from one it never held, within a bounded memory charged to the budget.
TEST(ExpiringCache, RemembersWhatBecameOfGoneKeys) {
    using namespace std::chrono_literals;
    using Fate = ExpiringCache<int>::Fate;
    ManualTimeSource clock;
    MemoryBudget budget(0);
    ExpiringCache<int> cache(clock, 10s, 0s, &budget, nullptr, 3);
    cache.Set("lazy", std::make_shared<int>(1));
    cache.Set("swept", std::make_shared<int>(2), 5s);
    cache.Set("taken", std::make_shared<int>(3), 60s);
    cache.Set("back", std::make_shared<int>(4), 60s);
    EXPECT_EQ(cache.FateOf("taken"), Fate::Live);
    EXPECT_EQ(cache.FateOf("never"), Fate::Unknown);

    auto taken = cache.Take("taken");
    EXPECT_EQ(cache.FateOf("taken"), Fate::Used);
    auto back = cache.Take("back");
    cache.Restore("back", *back);
    EXPECT_EQ(cache.FateOf("back"), Fate::Live) << "a use that failed gives the key back";

    clock.Elapse(6s);
    EXPECT_EQ(cache.SweepExpired(), 1u);
    EXPECT_EQ(cache.FateOf("swept"), Fate::Expired);
    clock.Elapse(5s);
    EXPECT_EQ(cache.FateOf("lazy"), Fate::Expired) << "expired, not yet swept";
    EXPECT_GT(budget.Used(), 0) << "the memory of gone keys is charged";

    // Bounded: the oldest memories give way.
    cache.Set("a", std::make_shared<int>(5), 60s);
    cache.Set("b", std::make_shared<int>(6), 60s);
    cache.Delete("a");
    cache.Delete("b");
    EXPECT_EQ(cache.FateOf("b"), Fate::Used);
    EXPECT_EQ(cache.FateOf("taken"), Fate::Unknown);

    cache.Clear();
    EXPECT_EQ(cache.FateOf("b"), Fate::Unknown) << "a reset forgets";
    cache.Delete("back");
    cache.Clear();
    EXPECT_EQ(budget.Used(), 0);
}

// Lifetimes are added to Now(): the offset saturates rather than wrapping.
TEST(TimeSource, OffsetSaturatesAtItsBound) {
    using namespace std::chrono_literals;
    ManualTimeSource manual;
    SystemTimeSource real;
    for (TimeSource* clock : {static_cast<TimeSource*>(&manual), static_cast<TimeSource*>(&real)}) {
        clock->Advance(TimeSource::kMaxOffset - 1s);
        clock->Advance(TimeSource::kMaxOffset);
        clock->Advance(TimeSource::Duration::max());
        EXPECT_EQ(clock->Offset(), TimeSource::kMaxOffset);
        EXPECT_GT(clock->Now() + std::chrono::hours(24 * 365 * 68), clock->Now()) << "room for any lifetime";
    }
}

TEST(TimeSource, AdvanceMovesMonotonicTimeAndWakesListenersButNotWallTime) {
    using namespace std::chrono_literals;
    ManualTimeSource clock;
    const auto wall = clock.Wall();
    const auto mono = clock.Now();
    int woken = 0;
    auto subscription = clock.OnAdvance([&] { ++woken; });
    clock.Advance(30s);
    clock.Advance(-5s);  // never backwards
    EXPECT_EQ(clock.Now() - mono, 30s);
    EXPECT_EQ(clock.Offset(), 30s);
    EXPECT_EQ(clock.Wall(), wall);
    EXPECT_EQ(woken, 1);
    clock.Elapse(2s);
    EXPECT_EQ(clock.Wall() - wall, 2s);
    EXPECT_EQ(woken, 2);
    subscription.reset();
    clock.Advance(1s);
    EXPECT_EQ(woken, 2) << "a dropped subscription is not called";

    SystemTimeSource real;
    const auto before = real.Now();
    real.Advance(1h);
    EXPECT_GE(real.Now() - before, 1h);
}
