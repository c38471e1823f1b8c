// The console's journal: what it keeps of an exchange, and how much.
#include "console/journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console/flows.h"
#include "console/render.h"
#include "crypt/base64.h"

namespace mno::console {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::shared_ptr<Journal> NewJournal(std::size_t capacity, std::vector<std::string> secrets = {}) {
    return std::make_shared<Journal>(capacity,
                                     std::make_shared<Renderer>(RendererConfig{std::move(secrets), {}, 10}));
}

void RecordDebug(Journal& journal, const std::string& query, std::string_view body = {},
                 const Headers& headers = {}) {
    ExchangeView x;
    x.listener = "http";
    x.method = "POST";
    const std::string url = "/debug?" + query;
    x.url = url;
    x.status = 200;
    const PairHeaders requestHeaders(headers);
    x.requestHeaders = &requestHeaders;
    x.requestBody = body;
    journal.Record(x);
}

// An inbound GET of /r answered 200 with reply.
void RecordReply(Journal& journal, std::string_view reply) {
    ExchangeView x;
    x.listener = "http";
    x.method = "GET";
    x.target = "/r";
    x.status = 200;
    x.responseBody = reply;
    journal.Record(x);
}

boost::json::object Event(const std::string& text) {
    return boost::json::parse(text).as_object();
}

// An inbound request to target with a form or JSON body, answered status with reply.
struct Exchange {
    std::string what;
    std::string target;
    Headers headers;
    std::string body;
    int status = 200;
    std::string reply;
};

std::string Compact(std::string_view header, std::string_view claims) {
    return crypt::Base64UrlEncode(header) + "." + crypt::Base64UrlEncode(claims) + ".c2ln";
}

// An event names its client where the exchange does, and has no client_id
// member otherwise: events of exchanges without a client stay as they were.
TEST(JournalTest, EventsNameTheirClientOnlyWhereTheExchangeDoes) {
    const Headers form{{"Content-Type", "application/x-www-form-urlencoded"}};
    const Headers json{{"Content-Type", "application/json"}};
    const std::string assertion = Compact(R"({"alg":"HS256"})", R"({"iss":"jwt-1","sub":"jwt-1"})");
    const std::string mismatched = Compact(R"({"alg":"HS256"})", R"({"iss":"jwt-1","sub":"other"})");
    const std::string assertionForm =
        "grant_type=authorization_code&code=c0de1234&client_assertion_type=x&client_assertion=";
    const struct {
        Exchange x;
        std::string clientID;  // empty: no member
    } cases[] = {
        {{"form client_id", "/oidc/token", form, "code=c0de1234&client_id=web-1&client_secret=s3cret-value"},
         "web-1"},
        {{"Basic user", "/oidc/token", Headers{{"Authorization", "Basic d2ViLTI6c2VjcmV0"}}, ""}, "web-2"},
        {{"accepted assertion", "/oidc/token", form, assertionForm + assertion}, "jwt-1"},
        {{"refused assertion", "/oidc/token", form, assertionForm + assertion, 400, R"({"error":"x"})"}, ""},
        {{"assertion whose iss is not its sub", "/oidc/token", form, assertionForm + mismatched}, ""},
        {{"registration", "/oidc/register", json, R"({"client_id":"mine"})", 201,
          R"({"client_id":"dyn-made","client_secret":"x"})"},
         "dyn-made"},
        {{"no client", "/oidc/jwks", {}, ""}, ""},
    };
    auto journal = NewJournal(10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x.what);
        ExchangeView v;
        v.listener = "http";
        v.method = "POST";
        v.target = c.x.target;
        v.status = c.x.status;
        const PairHeaders requestHeaders(c.x.headers);
        v.requestHeaders = &requestHeaders;
        v.requestBody = c.x.body;
        const Headers replyHeaders{{"Content-Type", "application/json"}};
        const PairHeaders responseHeaders(replyHeaders);
        v.responseHeaders = &responseHeaders;
        v.responseBody = c.x.reply;
        journal->Record(v);
        const auto event = Event(journal->Read(journal->LastSeq() - 1, "", 0).events.at(0));
        if (c.clientID.empty()) {
            EXPECT_FALSE(event.contains("client_id"));
        } else {
            ASSERT_TRUE(event.contains("client_id"));
            EXPECT_EQ(event.at("client_id").as_string(), c.clientID);
        }
    }
}

TEST(JournalTest, KeepsTheLastEventsAndCountsOnAfterAClear) {
    auto journal = NewJournal(3);
    for (int i = 1; i <= 7; ++i) RecordDebug(*journal, "i=" + std::to_string(i));
    auto page = journal->Read(0, "", 0);
    EXPECT_EQ(page.seqs, (std::vector<std::uint64_t>{5, 6, 7}));
    EXPECT_EQ(page.next, 7u);
    EXPECT_EQ(journal->Read(5, "", 1).seqs, (std::vector<std::uint64_t>{6})) << "since and limit";

    EXPECT_EQ(journal->Clear(), 3u);
    EXPECT_TRUE(journal->Read(0, "", 0).events.empty());
    RecordDebug(*journal, "i=8");
    page = journal->Read(0, "", 0);
    ASSERT_EQ(page.seqs, (std::vector<std::uint64_t>{8}));
    EXPECT_NE(page.events[0].find("i=8"), std::string::npos);
}

// Whatever a caller sends, an event holds at most the body cut of each body and
// a bounded header block, so the journal's size bounds its memory.
TEST(JournalTest, BodiesAndHeaderBlocksAreCut) {
    auto journal = NewJournal(2);
    const std::string big(1 << 20, 'b');
    Headers many;
    for (int i = 0; i < 3000; ++i) many.emplace_back("X-H" + std::to_string(i), std::string(40, 'v'));
    RecordDebug(*journal, "big", big, many);
    RecordDebug(*journal, "small", "exact");

    const auto page = journal->Read(0, "", 0);
    ASSERT_EQ(page.events.size(), 2u);
    const auto cut = Event(page.events[0]);
    const auto& request = cut.at("request").as_object();
    EXPECT_EQ(request.at("body").as_string().size(), kBodyLimit);
    EXPECT_EQ(request.at("truncated"), true);
    const auto kept = request.at("headers").as_object().size();
    EXPECT_GT(kept, 100u);
    EXPECT_LT(kept, 3000u);
    EXPECT_LT(page.events[0].size(), 3 * kBodyLimit) << "the whole event stays near the cuts";

    const auto whole = Event(page.events[1]).at("request").as_object();
    EXPECT_EQ(whole.at("body"), "exact");
    EXPECT_FALSE(whole.contains("truncated"));
}

TEST(JournalTest, SecretsAreMaskedWhereverTheyOccur) {
    auto journal = NewJournal(4, {"plumCarverSecret"});
    RecordDebug(*journal, "client_secret=plumCarverSecret", "note=plumCarverSecret",
                {{"Authorization", "Basic dGVzdENsaWVudDpwbHVtQ2FydmVy"}, {"X-Echo", "plumCarverSecret"}});
    const auto page = journal->Read(0, "", 0);
    ASSERT_EQ(page.events.size(), 1u);
    const std::string& text = page.events[0];
    EXPECT_EQ(text.find("plumCarverSecret"), std::string::npos) << text;
    EXPECT_EQ(text.find("dGVzdENsaWVudDpwbHVtQ2FydmVy"), std::string::npos) << text;
    EXPECT_NE(text.find("***"), std::string::npos) << text;
}

// Credentials are masked without parsing the body whole: a reply cut in the
// middle of its ID token shows neither token, and a credential seen once is
// masked wherever it stands later, under any name.
TEST(JournalTest, CredentialsAreMaskedInCutBodiesAndWhereverTheyRecur) {
    auto journal = NewJournal(8);
    const std::string access = "5f0c1d2e-3a4b-4c5d-8e6f-708192a3b4c5";
    const std::string idToken = "eyJhbGciOiJSUzI1NiJ9." + std::string(20000, 'Q') + ".c2ln";
    RecordReply(*journal, R"({"access_token":")" + access + R"(","token_type":"Bearer","id_token":")" +
                              idToken + R"("})");
    RecordDebug(*journal, "echo=" + access, "note=" + access + "&later=" + access.substr(0, 20));
    RecordDebug(*journal, "x=1", R"({"code": "a-code-cut-by-the-e)");
    const auto page = journal->Read(0, "", 0);
    ASSERT_EQ(page.events.size(), 3u);
    for (const auto& text : page.events) {
        EXPECT_EQ(text.find(access), std::string::npos) << text.substr(0, 300);
        EXPECT_EQ(text.find("eyJhbGciOiJSUzI1NiJ9.QQQQ"), std::string::npos);
        EXPECT_EQ(text.find("a-code-cut"), std::string::npos) << text;
    }
    EXPECT_TRUE(Event(page.events[0]).at("response").at("truncated").as_bool());
    EXPECT_NE(page.events[1].find("echo=***b4c5"), std::string::npos) << page.events[1];
    // A credential's start at the end of a text is masked as what it is.
    EXPECT_NE(page.events[1].find("later=***"), std::string::npos) << page.events[1];

    journal->Clear();  // forgets them
    RecordDebug(*journal, "echo=" + access);
    EXPECT_NE(journal->Read(0, "", 0).events.at(0).find(access), std::string::npos);
}

// A read returns at most its byte bound of events (one at least), in order;
// the next read goes on after the last one returned.
TEST(JournalTest, CollectIsBoundedInBytes) {
    auto journal = NewJournal(10);
    for (int i = 0; i < 10; ++i) RecordReply(*journal, std::string(1000, static_cast<char>('a' + i)));
    std::vector<std::uint64_t> seen;
    std::uint64_t since = 0;
    for (int reads = 0; reads < 20; ++reads) {
        const auto page = journal->Collect(since, Journal::Filter{}, 0, 3500);
        if (page.events.empty()) break;
        EXPECT_LE(page.events.size(), 3u);
        EXPECT_LE(page.bytes, 3500u);
        for (const auto& e : page.events) seen.push_back(e->seq);
        since = page.next;
    }
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(journal->Collect(0, Journal::Filter{}, 0, 1).events.size(), 1u)
        << "one event whatever its size";
}

// The journal's bytes are charged to the budget, it keeps at most a quarter of
// the budget's limit, and it gives back all it took.
TEST(JournalTest, ItsBytesAreChargedToTheBudgetWithinAQuarterOfIt) {
    MemoryBudget budget(1600 * 1024);
    {
        auto journal =
            std::make_shared<Journal>(100, std::make_shared<Renderer>(RendererConfig{{}, {}, 10}), &budget);
        for (int i = 0; i < 100; ++i) {
            RecordReply(*journal, std::to_string(i) + std::string(kBodyLimit, 'x'));
            EXPECT_LE(journal->Bytes(), 400 * 1024 + 2 * static_cast<std::int64_t>(kBodyLimit));
        }
        const auto page = journal->Read(0, "", 0);
        EXPECT_GT(page.events.size(), 3u);
        EXPECT_LT(page.events.size(), 20u) << "the oldest events were dropped";
        EXPECT_EQ(page.seqs.back(), 100u);
        EXPECT_EQ(budget.Used(), journal->Bytes());
        EXPECT_GT(budget.Used(), 200 * 1024);
    }
    EXPECT_EQ(budget.Used(), 0);
}

// An inbound request's URL is joined from its listener, its first Host header
// (any case) and its target when the event is read; every piece of an event
// comes back as recorded although a slot packs them into one buffer, which a
// larger event makes grow and a smaller one reuses.
TEST(JournalTest, PiecesComeBackAsRecorded) {
    auto journal = NewJournal(1);
    const Headers request = {{"Accept", "*/*"}, {"hOST", "mno.test:8080"}, {"Host", "second.test"}};
    const Headers response = {{"Content-Type", "text/plain"}, {"X-Empty", ""}};
    const PairHeaders requestHeaders(request);
    const PairHeaders responseHeaders(response);
    const std::string body(5000, 'r');
    for (const std::string_view reply :
         {std::string_view("short"), std::string_view(body), std::string_view("again")}) {
        ExchangeView x;
        x.listener = "https";
        x.method = "GET";
        x.target = "/oidc/jwks?x=1";
        x.status = 201;
        x.requestHeaders = &requestHeaders;
        x.responseHeaders = &responseHeaders;
        x.responseBody = reply;
        journal->Record(x);

        const auto page = journal->Read(0, "", 0);
        ASSERT_EQ(page.events.size(), 1u);
        const auto e = Event(page.events[0]);
        EXPECT_EQ(e.at("url"), "https://mno.test:8080/oidc/jwks?x=1");
        EXPECT_EQ(e.at("method"), "GET");
        EXPECT_EQ(e.at("status"), 201);
        EXPECT_EQ(e.at("request").at("headers").at("Accept"), "*/*");
        EXPECT_EQ(e.at("response").at("headers").at("X-Empty"), "");
        EXPECT_EQ(std::string_view(e.at("response").at("body").as_string()), reply);
    }

    ExchangeView outbound;
    outbound.kind = EventKind::Notification;
    outbound.method = "POST";
    outbound.url = "http://127.0.0.1:9/notify";
    outbound.error = "connection refused";
    journal->Record(outbound);
    const auto e = Event(journal->Read(0, "", 0).events.at(0));
    EXPECT_EQ(e.at("url"), "http://127.0.0.1:9/notify");
    EXPECT_EQ(e.at("error"), "connection refused");
}

// Replies that repeat are kept once and shared between slots; every event must
// still come back with its own body, also next to bodies of the same size that
// differ in one byte, after the slot that first held a body is overwritten,
// past the cut, and after a clear.
TEST(JournalTest, RepeatedRepliesComeBackWhole) {
    const std::string a(300, 'a');
    std::string aLast = a;
    aLast.back() = 'z';
    const std::string b(300, 'b');
    const std::string big(kBodyLimit + 100, 'c');
    const std::string cut = big.substr(0, kBodyLimit);
    const std::vector<std::string> replies = {a, a,   a,   b,       aLast, a, b,     a,
                                              b, big, big, "short", big,   a, aLast, aLast};

    auto journal = NewJournal(3);
    std::vector<std::string> kept;  // the bodies the journal should hold, oldest first
    const auto record = [&](const std::string& reply) {
        RecordReply(*journal, reply);
        kept.push_back(reply.substr(0, kBodyLimit));
        if (kept.size() > 3) kept.erase(kept.begin());
    };
    const auto check = [&](std::size_t step) {
        const auto page = journal->Read(0, "", 0);
        ASSERT_EQ(page.events.size(), kept.size()) << "step " << step;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const auto e = Event(page.events[i]);
            const auto& response = e.at("response").as_object();
            EXPECT_EQ(std::string_view(response.at("body").as_string()), kept[i])
                << "step " << step << " event " << i;
            EXPECT_EQ(response.contains("truncated"), kept[i] == cut) << "step " << step << " event " << i;
        }
    };
    for (std::size_t i = 0; i < replies.size(); ++i) {
        record(replies[i]);
        check(i);
    }

    journal->Clear();
    kept.clear();
    for (const auto& reply : {b, b, a}) record(reply);
    check(replies.size());
}

// Whole exchanges that repeat (the same request and reply, byte for byte) are
// kept once as well; each event keeps its own status, and exchanges whose
// pieces hold the same bytes cut at other places, or whose URL is joined in one
// and given whole in the other, are not taken for each other.
TEST(JournalTest, RepeatedExchangesComeBackAsRecorded) {
    struct Case {
        std::string listener, method, target, url;
        int status;
        std::string host, reply;
        std::string requestBody;
        std::string contentType = "text/plain";  // the reply's
    };
    const std::vector<Case> cases = {
        {"http", "GET", "/a", "", 200, "h.test", "one"},
        {"http", "GET", "/a", "", 201, "h.test", "one"},
        {"http", "GET", "/a", "", 202, "h.test", "one"},
        {"htt", "pGET", "/a", "", 203, "h.test", "one"},  // same bytes, cut elsewhere
        {"http", "GET", "", "/a", 204, "h.test", "one"},  // the URL given whole
        {"http", "GET", "/a", "", 205, "h.test", "onf"},  // the reply differs in its last byte
        {"http", "GET", "/a", "", 206, "g.test", "one"},  // the host differs
        {"http", "GET", "/a", "", 207, "h.test", "one"},
        {"http", "GET", "/a", "", 208, "h.test", "one", "b"},               // a request body
        {"http", "GET", "/a", "", 209, "h.test", "one", "", "text/plaiN"},  // a reply header
        {"http", "GET", "/a", "", 210, "h.test", "one"},
        {"htt", "pGET", "/a", "", 211, "h.test", "one"},
        {"http", "GET", "", "/a", 212, "h.test", "one"},
    };
    const auto expectedURL = [](const Case& c) {
        return c.target.empty() ? c.url : c.listener + "://" + c.host + c.target;
    };

    auto journal = NewJournal(3);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Headers request = {{"Host", c.host}};
        const PairHeaders requestHeaders(request);
        const Headers reply = {{"Content-Type", c.contentType}};
        const PairHeaders responseHeaders(reply);
        ExchangeView x;
        x.listener = c.listener;
        x.method = c.method;
        x.target = c.target;
        x.url = c.url;
        x.status = c.status;
        x.requestHeaders = &requestHeaders;
        x.requestBody = c.requestBody;
        x.responseHeaders = &responseHeaders;
        x.responseBody = c.reply;
        journal->Record(x);

        const auto page = journal->Read(0, "", 0);
        const std::size_t first = i + 1 > 3 ? i + 1 - 3 : 0;
        ASSERT_EQ(page.events.size(), i + 1 - first) << "step " << i;
        for (std::size_t k = first; k <= i; ++k) {
            const auto e = Event(page.events[k - first]);
            const Case& want = cases[k];
            EXPECT_EQ(e.at("status"), want.status) << "step " << i << " event " << k;
            EXPECT_EQ(std::string_view(e.at("method").as_string()), want.method)
                << "step " << i << " event " << k;
            EXPECT_EQ(std::string_view(e.at("url").as_string()), expectedURL(want))
                << "step " << i << " event " << k;
            EXPECT_EQ(std::string_view(e.at("response").at("body").as_string()), want.reply)
                << "step " << i << " event " << k;
            EXPECT_EQ(std::string_view(e.at("request").at("body").as_string()), want.requestBody)
                << "step " << i << " event " << k;
            EXPECT_EQ(std::string_view(e.at("response").at("headers").at("Content-Type").as_string()),
                      want.contentType)
                << "step " << i << " event " << k;
        }
    }
}

// Recorders on several threads and a reader that keeps the lock for a whole
// read of a large journal: every event lands once, in order, and nobody waits
// for ever.
TEST(JournalTest, RecordersAndReadersShareTheLock) {
    auto journal = NewJournal(5000);
    constexpr int kPerThread = 20000;
    std::atomic<bool> recording{true};
    std::thread reader([&] {
        while (recording) (void)journal->Read(0, "", 0);
    });
    std::vector<std::thread> recorders;
    for (int t = 0; t < 2; ++t) {
        recorders.emplace_back([&journal, t] {
            const std::string reply(300, static_cast<char>('a' + t));
            for (int i = 0; i < kPerThread; ++i) RecordReply(*journal, reply);
        });
    }
    for (auto& r : recorders) r.join();
    recording = false;
    reader.join();

    EXPECT_EQ(journal->LastSeq(), 2u * kPerThread);
    const auto page = journal->Read(0, "", 0);
    ASSERT_EQ(page.seqs.size(), 5000u);
    for (std::size_t i = 0; i < page.seqs.size(); ++i) EXPECT_EQ(page.seqs[i], 2u * kPerThread - 4999 + i);
    for (const auto& text : page.events) {
        const auto e = Event(text);
        const auto body = std::string_view(e.at("response").at("body").as_string());
        EXPECT_TRUE(body == std::string(300, 'a') || body == std::string(300, 'b'));
    }
}

// One event as the flows see it.
std::shared_ptr<const RenderedEvent> Fact(std::uint64_t seq, std::string_view step, int status,
                                          std::vector<std::string> keys, std::string check = {}) {
    auto e = std::make_shared<RenderedEvent>();
    e->seq = seq;
    EventFacts& f = e->facts;
    f.step = step;
    f.status = status;
    f.keys = std::move(keys);
    for (const auto& k : f.keys) {
        if (k.starts_with("correlation_id:")) f.correlationID = k.substr(15);
    }
    f.started = (step == "authorize" && status == 302) || (step == "si" && status == 200);
    f.tokens = (step == "token" || step == "notification") && status == 200 && check.empty();
    f.denied = check == "subscriber_denied";
    f.check = std::move(check);
    if (!f.check.empty()) f.diagnosisJSON = R"({"check":")" + f.check + R"("})";
    f.time = TimeSource::WallTime(std::chrono::seconds(1000));
    return e;
}

// A flow's outcome: the first failure decides unless a later try of the same
// step passed; a denial is its own outcome; a flow that started and got no
// tokens waits until its lifetime ends.
TEST(FlowsTest, OutcomesFromTheEventsOfEachFlow) {
    TimeSource::Duration elapsed = std::chrono::seconds(10);
    const FlowRules rules{std::chrono::seconds(120), std::chrono::seconds(60),
                          [&](TimeSource::WallTime) { return elapsed; }};
    const std::vector<std::shared_ptr<const RenderedEvent>> events = {
        Fact(1, "authorize", 302, {"code:1", "correlation_id:retried"}),
        Fact(2, "token", 400, {"code:1"}, "client_secret"),
        Fact(3, "token", 200, {"code:1"}),  // the retry passed
        Fact(4, "authorize", 302, {"code:2"}),
        Fact(5, "token", 400, {"code:2"}, "redirect_uri"),
        Fact(6, "premiuminfo", 400, {}, "token_unknown"),  // no id: a flow of its own
        Fact(7, "authorize", 302, {"correlation_id:denied"}, "subscriber_denied"),
        Fact(8, "si", 200, {"auth_req_id:w"}),
        Fact(9, "", 200, {}),  // the discovery document: no flow
    };
    const auto flows = BuildFlows(events, rules);
    ASSERT_EQ(flows.size(), 5u);
    const auto outcome = [&](std::string_view id) {
        const Flow* f = FindFlow(flows, id);
        return f == nullptr ? std::string("none") : f->outcome + "@" + f->failedAt;
    };
    EXPECT_EQ(outcome("retried"), "succeeded@");
    EXPECT_EQ(outcome("auth_req_id:w"), "waiting@");
    EXPECT_EQ(outcome("w"), "waiting@") << "found by the id alone";
    EXPECT_EQ(outcome("denied"), "denied@");
    EXPECT_EQ(outcome("event-6"), "failed@premiuminfo");
    EXPECT_EQ(flows.front().events.back(), 8u) << "newest first";
    const Flow* failed = FindFlow(flows, "code:2");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->outcome, "failed");
    EXPECT_EQ(failed->failedAt, "token");
    EXPECT_EQ(failed->kind, "redirect");
    EXPECT_EQ(failed->events, (std::vector<std::uint64_t>{4, 5}));
    EXPECT_NE(FlowJSON(*failed).find(R"("diagnosis":{"check":"redirect_uri"})"), std::string::npos);

    elapsed = std::chrono::seconds(61);
    EXPECT_EQ(BuildFlows(events, rules).front().outcome, "expired");
}

// Filters pick events by what they are, and the count ignores the limit.
TEST(JournalTest, FiltersAndCount) {
    auto journal = NewJournal(10);
    for (int i = 1; i <= 4; ++i) RecordDebug(*journal, "i=" + std::to_string(i));
    RecordReply(*journal, "{}");
    Journal::Filter post;
    post.method = "POST";
    post.path = "/deb";
    const auto page = journal->Read(0, post, 1);
    EXPECT_EQ(page.events.size(), 1u);
    EXPECT_EQ(page.count, 4u);
    EXPECT_EQ(page.next, 1u);
    Journal::Filter get;
    get.method = "GET";
    get.status = 200;
    get.kind = "request";
    EXPECT_EQ(journal->Read(0, get, 0).seqs, (std::vector<std::uint64_t>{5}));
    get.status = 404;
    EXPECT_EQ(journal->Read(0, get, 0).count, 0u);
}

}  // namespace
}  // namespace mno::console
