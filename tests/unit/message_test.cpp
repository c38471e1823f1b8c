// The reply's header block as the listener writes it must be byte for byte what
// the HTTP library's own serializer writes for the same reply.
#include "httpserver/message.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/beast/http/write.hpp>

namespace mno::httpserver {
namespace {

std::string LibraryHeader(Response res) {
    res.body().clear();
    std::ostringstream out;
    out << res.base();
    return out.str();
}

TEST(MessageTest, AppendHeaderMatchesTheLibrarySerializer) {
    struct Case {
        const char* name;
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
        if (*c.reason != '\0') res.reason(c.reason);
        for (const auto& [k, v] : c.fields) res.insert(k, v);
        std::string out = "prefix";
        AppendHeader(out, res);
        EXPECT_EQ(out, "prefix" + LibraryHeader(res)) << c.name;
    }
}

}  // namespace
}  // namespace mno::httpserver
