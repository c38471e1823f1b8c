// What a request says about its caller: address, scheme and origin.
#include "httpserver/request_info.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mno::httpserver {
namespace {

Request MakeRequest(std::vector<std::pair<std::string, std::string>> headers,
                    std::string remoteAddr = "10.1.2.3:5555", std::string scheme = "http") {
    Request req;
    req.msg.method(http::verb::get);
    req.msg.target("/debug");
    // insert adds a field even if the name is already present, where set would replace it. The
    // case with two X-Forwarded-For headers depends on that.
    for (const auto& [k, v] : headers) req.msg.insert(k, v);
    req.remoteAddr = std::move(remoteAddr);
    req.scheme = std::move(scheme);
    return req;
}

// The first non-empty header decides, with the peer address used only when there is none. A header
// that is present but does not parse ends the search with nullopt: it falls back neither to a
// later header nor to the peer.
TEST(RequestInfoTest, GetRequestIP) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string remoteAddr;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"peer v4", {}, "192.0.2.7:40000", "192.0.2.7"},
        {"peer v6 canonical", {}, "[2001:DB8:0:0:0:0:0:1]:40000", "2001:db8::1"},
        {"peer v4-mapped prints dotted", {}, "[::ffff:192.0.2.1]:1", "192.0.2.1"},
        {"peer with zone", {}, "[fe80::1%eth0]:1", std::nullopt},
        {"peer without port", {}, "192.0.2.7", std::nullopt},
        {"peer empty host", {}, ":80", std::nullopt},
        {"peer not an address", {}, "localhost:80", std::nullopt},
        {"forwarded for wins",
         {{"X-Forwarded-For", "203.0.113.9"}, {"X-Real-Ip", "198.51.100.1"}},
         "",
         "203.0.113.9"},
        {"header names in any case", {{"x-forwarded-for", "203.0.113.9"}}, "", "203.0.113.9"},
        {"a list is absent, later headers not tried",
         {{"X-Forwarded-For", "203.0.113.9, 198.51.100.1"}, {"X-Real-Ip", "198.51.100.1"}},
         "10.0.0.1:1",
         std::nullopt},
        {"first value of the header only",
         {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-For", "198.51.100.1"}},
         "",
         "203.0.113.9"},
        {"original forwarded for",
         {{"X-Original-Forwarded-For", "::1"}, {"X-Real-Ip", "198.51.100.1"}},
         "",
         "::1"},
        {"real ip", {{"X-Real-Ip", "198.51.100.1"}}, "10.0.0.1:1", "198.51.100.1"},
        {"empty header falls through",
         {{"X-Forwarded-For", ""}, {"X-Real-Ip", "198.51.100.1"}},
         "",
         "198.51.100.1"},
        {"leading zero rejected", {{"X-Real-Ip", "01.2.3.4"}}, "10.0.0.1:1", std::nullopt},
        {"three parts rejected", {{"X-Real-Ip", "1.2.3"}}, "10.0.0.1:1", std::nullopt},
        {"v4 out of range", {{"X-Real-Ip", "1.2.3.256"}}, "10.0.0.1:1", std::nullopt},
        {"v6 longest zero run", {{"X-Real-Ip", "1:0:0:2:0:0:0:3"}}, "", "1:0:0:2::3"},
        {"v6 first of equal runs", {{"X-Real-Ip", "1:0:0:2:0:0:3:4"}}, "", "1::2:0:0:3:4"},
        {"v6 single zero group kept", {{"X-Real-Ip", "1:0:2:3:4:5:6:7"}}, "", "1:0:2:3:4:5:6:7"},
        {"v6 embedded v4 not mapped", {{"X-Real-Ip", "::a:b"}}, "", "::a:b"},
        {"v6 compatible form printed in hex", {{"X-Real-Ip", "::1.2.3.4"}}, "", "::102:304"},
        {"v6 all zero", {{"X-Real-Ip", "0:0:0:0:0:0:0:0"}}, "", "::"},
        {"v6 zone rejected", {{"X-Real-Ip", "fe80::1%eth0"}}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetRequestIP(MakeRequest(c.headers, c.remoteAddr)), c.want);
    }
}

// X-Scheme is tried first, then X-Forwarded-Proto, then the listener's own scheme. Only the exact
// lower-case values count, and a value that is not accepted passes the choice on: "HTTPS" in
// X-Scheme leaves it to X-Forwarded-Proto. This differs from the address headers, where a bad
// value ends the search.
TEST(RequestInfoTest, GetRequestSchemeAndHost) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string listener;
        std::string wantScheme;
    };
    const std::vector<Case> cases = {
        {"listener http", {}, "http", "http"},
        {"listener https", {}, "https", "https"},
        {"x-scheme", {{"X-Scheme", "https"}, {"X-Forwarded-Proto", "http"}}, "http", "https"},
        {"upper-case x-scheme ignored",
         {{"X-Scheme", "HTTPS"}, {"X-Forwarded-Proto", "https"}},
         "http",
         "https"},
        {"forwarded proto", {{"X-Forwarded-Proto", "http"}}, "https", "http"},
        {"unknown values ignored", {{"X-Scheme", "ftp"}, {"X-Forwarded-Proto", "HTTP"}}, "https", "https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto headers = c.headers;
        // The case is const, so its headers are copied before Host is added. Its port must survive
        // into the origin.
        headers.emplace_back("Host", "mno.example:8443");
        const auto req = MakeRequest(headers, "10.0.0.1:1", c.listener);
        EXPECT_EQ(GetRequestScheme(req), c.wantScheme);
        EXPECT_EQ(GetRequestHost(req), c.wantScheme + "://mno.example:8443");
    }
}

}  // namespace
}  // namespace mno::httpserver
