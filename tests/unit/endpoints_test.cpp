/*
 * Checks how an error becomes an HTTP reply plus one log line. Send feeds a built request and an
 * error to SendErrorAndLog, with a logger that writes into memory, and hands back the response and
 * the captured lines. The tests then compare status, headers and body for JSON, plain text and
 * redirect replies. Redirect cases depend on the request's query, since the target address and
 * state are taken from it. The last test calls SendJSONError directly, without a request or
 * logger.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "endpoints/errors.h"
#include "logger/logger.h"
#include "mcerror/mcerror.h"

namespace mno::endpoints {
namespace {

namespace http = httpserver::http;

// Copies each line into its own string, because the string_view passed to Write need not outlive
// the call.
class CaptureSink final : public logger::Sink {
  public:
    void Write(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};

httpserver::Request MakeRequest(http::verb method, std::string rawQuery) {
    httpserver::Request req;
    req.msg.method(method);
    // Must come before the move below: once rawQuery is moved from, the target would lose its
    // query.
    req.msg.target("/oidc/authorize?" + rawQuery);
    req.rawQuery = std::move(rawQuery);
    return req;
}

struct Sent {
    httpserver::Response res;
    std::vector<std::string> log;
};

// Gives every call a fresh sink and logger at Debug level, so the log holds only what this one
// error produced. The lines are copied out right after the call, so they must be written before
// SendErrorAndLog returns.
Sent Send(const httpserver::Request& req, const Error& err) {
    auto sink = std::make_shared<CaptureSink>();
    const logger::Logger log(logger::Level::Debug, sink);
    Sent out;
    SendErrorAndLog(log, req, out.res, err, "handleX, step");
    out.log = sink->lines;
    return out;
}

std::string Header(const httpserver::Response& res, http::field f) {
    return std::string(res[f]);
}

TEST(SendErrorAndLogTest, ChoosesJSONOrPlainReplyByTheProtocolError) {
    struct Case {
        const char* name;
        Error err;
        unsigned status;
        std::string contentType;
        std::string body;
        std::string logPrefix;
    };
    // An error with a protocol reply is sent as JSON and logged as a warning, even when wrapped:
    // the wrapping text reaches the log but not the body. The 500 and 503 rows send just the
    // status phrase and keep the detail, such as "disk on fire", in an error-level log line.
    // Bodies are compared whole, so the order of JSON keys matters.
    const std::vector<Case> cases = {
        {"json", mcerror::NewInvalidClientError(), 400, "application/json; charset=utf-8",
         R"({"error":"invalid_client","error_description":"invalid client credentials"})",
         R"({"level":"warning","msg":"handleX, step, error: invalid client credentials")"},
        {"wrapped json", Error::Wrap("handler, check, err: ", mcerror::NewInvalidTokenError("invalid token")),
         400, "application/json; charset=utf-8",
         R"({"error":"invalid_token","error_description":"invalid token"})",
         R"({"level":"warning","msg":"handleX, step, error: handler, check, err: invalid token")"},
        {"json with status 200", mcerror::NewPureMegafonConfirmationSMSOTPFailureError(1), 200,
         "application/json; charset=utf-8",
         R"({"attempts_count":1,"error":"confirmation_failure","error_description":"Ошибка ввода кода"})",
         R"({"level":"warning","msg":"handleX, step, error: Ошибка ввода кода")"},
        {"no protocol error", Error::New("disk on fire"), 500, "text/plain; charset=utf-8",
         "Internal Server Error\n", R"({"level":"error","msg":"handleX, step, error: disk on fire")"},
        {"unavailable", mcerror::NewServiceUnavailableError("store down"), 503, "text/plain; charset=utf-8",
         "Service Unavailable\n", R"({"level":"error","msg":"handleX, step, error: store down")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Sent s = Send(MakeRequest(http::verb::post, ""), c.err);
        EXPECT_EQ(s.res.result_int(), c.status);
        EXPECT_EQ(Header(s.res, http::field::content_type), c.contentType);
        EXPECT_EQ(s.res.body(), c.body);
        if (c.contentType.starts_with("text/plain")) {
            EXPECT_EQ(s.res["X-Content-Type-Options"], "nosniff");
        }
        // Stops the case here if the count is wrong, since the next check indexes the first line.
        ASSERT_EQ(s.log.size(), 1u);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; members after "msg" are free to vary.
        EXPECT_EQ(s.log[0].rfind(c.logPrefix, 0), 0u) << s.log[0];
    }
}

TEST(SendErrorAndLogTest, RedirectErrorReplacesQueryOfRedirectURI) {
    const std::string redirect = "https%3A%2F%2Fclient.example%2Fcb%3Fkeep%3Dno%23frag";
    struct Case {
        const char* name;
        std::string query;
        std::string location;
    };
    // Parameters come out sorted by key, whatever their order in the request. When a key repeats,
    // the first value wins: state=a%26b is decoded to "a&b" and encoded again, while "second" and
    // the other redirect_uri are ignored.
    const std::vector<Case> cases = {
        {"state", "redirect_uri=" + redirect + "&state=xyz",
         "https://client.example/"
         "cb?error=invalid_request&error_description=required+parameter+%22client_id%22+is+"
         "missing+or+empty&state=xyz#frag"},
        {"empty state left out", "state=&redirect_uri=" + redirect,
         "https://client.example/"
         "cb?error=invalid_request&error_description=required+parameter+%22client_id%22+is+"
         "missing+or+empty#frag"},
        {"first values, correlation id first",
         "correlation_id=c+1&redirect_uri=" + redirect +
             "&state=a%26b&state=second&redirect_uri=https%3A%2F%2Fother",
         "https://client.example/"
         "cb?correlation_id=c+1&error=invalid_request&error_description=required+parameter+"
         "%22client_id%22+is+missing+or+empty&state=a%26b#frag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Sent s = Send(MakeRequest(http::verb::get, c.query),
                            mcerror::NewInvalidRequestRedirectErrorMissing("client_id"));
        EXPECT_EQ(s.res.result_int(), 302u);
        EXPECT_EQ(Header(s.res, http::field::location), c.location);
        EXPECT_EQ(Header(s.res, http::field::content_type), "text/html; charset=utf-8");
        ASSERT_EQ(s.log.size(), 1u);
        EXPECT_NE(
            s.log[0].find(R"(handleX, step, error: required parameter \"client_id\" is missing or empty)"),
            std::string::npos)
            << s.log[0];
    }
}

TEST(SendErrorAndLogTest, RedirectForGetHasLinkBodyAndPostHasNone) {
    const std::string query = "redirect_uri=https%3A%2F%2Fc.example%2Fcb&state=s";
    const std::string location = "https://c.example/cb?error=access_denied&error_description=no+key&state=s";

    const Sent get = Send(MakeRequest(http::verb::get, query), mcerror::NewAccessDenyRedirectError("no key"));
    EXPECT_EQ(Header(get.res, http::field::location), location);
    // Inside the link the address is HTML-escaped, so each & becomes &amp;, while the Location
    // header keeps it bare.
    EXPECT_EQ(get.res.body(), "<a href=\"" +
                                  std::string("https://c.example/cb?error=access_denied&amp;"
                                              "error_description=no+key&amp;state=s") +
                                  "\">Found</a>.\n\n");

    const Sent post =
        Send(MakeRequest(http::verb::post, query), mcerror::NewAccessDenyRedirectError("no key"));
    EXPECT_EQ(post.res.result_int(), 302u);
    EXPECT_EQ(Header(post.res, http::field::location), location);
    EXPECT_EQ(post.res.body(), "");
}

// The space in the decoded host makes the address unparsable, so there is nowhere to redirect. The
// reply then names redirect_uri, not the "scope" error that was passed in, and carries no
// Location.
TEST(SendErrorAndLogTest, UnparsableRedirectURIGivesPlain400) {
    const Sent s = Send(MakeRequest(http::verb::get, "redirect_uri=http%3A%2F%2Fbad%20host%2F&state=s"),
                        mcerror::NewInvalidRequestRedirectErrorInvalid("scope"));
    EXPECT_EQ(s.res.result_int(), 400u);
    EXPECT_EQ(Header(s.res, http::field::content_type), "text/plain; charset=utf-8");
    EXPECT_EQ(s.res.body(), "invalid request parameter \"redirect_uri\"\n");
    EXPECT_TRUE(Header(s.res, http::field::location).empty());
}

TEST(SendJSONErrorTest, SendsRawBodyWithoutLineBreak) {
    httpserver::Response res;
    // Keep the lookup inside this call: the temporary Error lives until the end of the statement,
    // so the object found through it is still there while the body is built.
    SendJSONError(res, *mcerror::FindMCError(mcerror::NewConfirmationSMSOTPFailureError(2)));
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_EQ(Header(res, http::field::content_type), "application/json; charset=utf-8");
    EXPECT_EQ(res.body(),
              R"({"error":"invalid_request","error_description":"invalid otp code","retry_count":2})");
}

}  // namespace
}  // namespace mno::endpoints
