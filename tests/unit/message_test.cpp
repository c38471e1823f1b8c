// The reply's header block as the listener writes it must be byte for byte what
// the HTTP library's own serializer writes for the same reply.
#include "httpserver/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "common/form.h"

namespace mno::httpserver {
namespace {

// Takes the reply by value, so clearing the body here leaves the caller's object as it was. Only
// res.base() is streamed, which gives the status line, the fields and the blank line that ends the
// block.
std::string LibraryHeader(Response res) {
    res.body().clear();
    std::ostringstream out;
    out << res.base();
    return out.str();
}

// What the URL library makes of an origin-form target: path and query, or
// nothing when it is not one.
std::optional<std::pair<std::string, std::string>> LibraryTarget(std::string_view target) {
    // The path is compared in its decoded form and the query as it was written, so "/a?b=c" gives
    // "/a" and "b=c". A path that cannot be unescaped counts as no target at all, like one the
    // parser refuses.
    auto r = boost::urls::parse_origin_form(target);
    if (!r) return std::nullopt;
    auto path = form::PathUnescape(r->encoded_path());
    if (!path) return std::nullopt;
    return std::pair{*path, std::string(r->encoded_query())};
}

// A plain path is taken without the URL parser: for every byte in a target's
// path, at its start, middle and end, the result is the library's.
TEST(MessageTest, ParseTargetAgreesWithTheUrlLibraryForEveryByte) {
    // Shapes that a single inserted byte does not cover: doubled slashes, dot segments, valid and
    // broken escapes, a query, a fragment and two ordinary paths.
    std::vector<std::string> targets = {"/",
                                        "//",
                                        "//x",
                                        "/a/../b",
                                        "/a%2Fb",
                                        "/a?b=c",
                                        "/a#b",
                                        "/%zz",
                                        "/a b",
                                        "/oidc/jwks",
                                        "/.well-known/openid-configuration"};
    // The counter is an int because a char could not count to 256. Three targets per byte make
    // 768, and with the 11 above 779 are checked.
    for (int c = 0; c < 256; ++c) {
        const std::string ch(1, static_cast<char>(c));
        for (const std::string& t : {"/" + ch, "/a" + ch + "b", "/ab" + ch}) targets.push_back(t);
    }
    for (const auto& target : targets) {
        // PrintToString escapes control bytes, so a failing target stays readable in the trace.
        SCOPED_TRACE(testing::PrintToString(target));
        Request req;
        req.msg.target(target);
        const bool parsed = ParseTarget(req).has_value();
        const auto expected = LibraryTarget(target);
        // An ASSERT, because expected is dereferenced below whenever parsed is true. Were only one
        // side to accept the target, going on could read an empty optional.
        ASSERT_EQ(parsed, expected.has_value());
        if (parsed) {
            EXPECT_EQ(req.path, expected->first);
            EXPECT_EQ(req.rawQuery, expected->second);
        }
    }
}

// The output starts as "prefix" to show that AppendHeader adds to the string and keeps what it
// already holds.
TEST(MessageTest, AppendHeaderMatchesTheLibrarySerializer) {
    struct Case {
        const char* name;
        // The library writes versions as major times ten plus minor: 11 is HTTP/1.1 and 10 is
        // HTTP/1.0.
        unsigned version;
        unsigned status;
        const char* reason;  // empty: the standard one
        std::vector<std::pair<std::string, std::string>> fields;
    };
    const std::vector<Case> cases = {
        {"plain 200", 11, 200, "", {{"Content-Type", "application/json"}, {"Content-Length", "2"}}},
        {"repeated fields keep their order",
         11,
         302,
         "",
         {{"Set-Cookie", "a=1"}, {"Location", "https://x/?a=b"}, {"Set-Cookie", "b=2"}}},
        {"HTTP/1.0 closing", 10, 404, "", {{"Connection", "close"}}},
        {"own reason", 11, 400, "Bad Thing", {}},
        {"status without a standard reason", 11, 299, "", {{"X-A", ""}}},
        {"no fields", 11, 204, "", {}},
        {"unknown field name kept as written", 11, 500, "", {{"x-Lower-Case", "v"}}},
    };
    for (const auto& c : cases) {
        Response res;
        res.version(c.version);
        res.result(c.status);
        // With no reason set, the library falls back to the standard text for the status code,
        // which is the path the empty cases are meant to take.
        if (*c.reason != '\0') res.reason(c.reason);
        // insert keeps fields that share a name, in order; set would leave one Set-Cookie where
        // the case expects two.
        for (const auto& [k, v] : c.fields) res.insert(k, v);
        std::string out = "prefix";
        AppendHeader(out, res);
        EXPECT_EQ(out, "prefix" + LibraryHeader(res)) << c.name;
    }
}

// The listener's reply header must be what the library's own steps make of the
// reply (keep_alive, a Date when there is none, prepare_payload, then the
// serializer), whether the shortcut for handler-made replies applies or not.
TEST(MessageTest, AppendReplyHeaderMatchesTheLibrarysPreparedReply) {
    struct Case {
        const char* name;
        unsigned version;
        unsigned status;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"handler-made JSON", 11, 200, {{"Server", "S"}, {"Content-Type", "application/json"}}, "{}\n"},
        {"empty body", 11, 200, {{"Server", "S"}}, ""},
        {"HTTP/1.0", 10, 200, {{"Content-Type", "text/plain"}}, "x"},
        {"own Date kept in its place",
         11,
         200,
         {{"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"X-A", "1"}},
         "x"},
        {"own Content-Length replaced", 11, 200, {{"Content-Length", "99"}, {"X-A", "1"}}, "abc"},
        {"own Connection", 11, 200, {{"Connection", "upgrade, keep-alive"}, {"X-A", "1"}}, "abc"},
        {"own Connection on HTTP/1.0", 10, 200, {{"Connection", "close"}}, "abc"},
        {"lower-case date field", 11, 200, {{"date", "x"}}, ""},
        {"204 without a body", 11, 204, {{"Server", "S"}}, ""},
        {"204 with a body", 11, 204, {{"Server", "S"}}, "no"},
        {"304 with a body", 10, 304, {}, "no"},
        {"redirect",
         11,
         302,
         {{"Location", "https://x/"}, {"Content-Type", "text/html"}},
         "<a>Found</a>.\n\n"},
    };
    constexpr std::string_view kDate = "Tue, 02 Jan 2024 03:04:05 GMT";
    for (const auto& c : cases) {
        // Each case runs both ways, since the Connection field depends on the version as well as
        // on the wish to keep the connection: 1.1 keeps it open by default, 1.0 closes it.
        for (const bool keepAlive : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (keepAlive ? ", keep-alive" : ", close"));
            Response res;
            res.version(c.version);
            res.result(c.status);
            for (const auto& [k, v] : c.fields) res.insert(k, v);
            res.body() = c.body;
            // Copied before either side works on the reply, so that the library's steps do not add
            // fields to the one given to AppendReplyHeader.
            Response library = res;

            std::string want;
            bool libraryThrew = false;
            try {
                library.keep_alive(keepAlive);
                // Field lookup ignores case, so the reply with a field written "date" already has
                // its date and gets no second one.
                if (library.find(http::field::date) == library.end()) library.set(http::field::date, kDate);
                // Throws std::invalid_argument for a 204 or 304 that has a body, and otherwise
                // sets the length from the body: the own value 99 becomes 3 for "abc".
                library.prepare_payload();
                want = LibraryHeader(library);
            } catch (const std::invalid_argument&) {
                libraryThrew = true;
            }
            std::string got;
            if (libraryThrew) {
                // Where the library refuses a reply, the function under test must refuse it with
                // the same exception type; there is no header to compare then.
                EXPECT_THROW(AppendReplyHeader(got, res, keepAlive, kDate), std::invalid_argument);
                continue;
            }
            AppendReplyHeader(got, res, keepAlive, kDate);
            EXPECT_EQ(got, want);
        }
    }
}

}  // namespace
}  // namespace mno::httpserver
