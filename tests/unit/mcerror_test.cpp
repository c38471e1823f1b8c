/*
 * Checks the errors a handler can answer with, from construction to the log line. One table pins
 * status, body, type, description and log level for each constructor it lists. Further tests
 * follow an error through wrapping: FindMCError digs out the MCError inside or supplies a server
 * error, and LogAndGetMCError does the same while writing one line. The last tests draw repeatedly
 * from the random error tables to check their rows, their spread and the sharing of row objects,
 * and cover an empty table. Log output is captured in memory by a sink that each logging case
 * creates anew.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "mcerror/mcerror.h"
#include "mcerror/random_errors.h"

namespace mno::mcerror {
namespace {

class CaptureSink final : public logger::Sink {
  public:
    // The view is copied into a string because the lines are read after the logging call has
    // returned.
    void Write(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};

// Turns a missing MCError into an exception that names the message, so the test fails with a
// readable reason instead of dereferencing null. The reference is used while the case table still
// holds the error.
const MCError& Node(const Error& e) {
    const auto* m = e.As<MCError>();
    if (m == nullptr) throw std::runtime_error("no MCError in " + e.Message());
    return *m;
}

struct CatalogueCase {
    const char* name;
    Error err;
    int status;
    std::string contentType;
    // The exact bytes expected in the response, kept apart from type and description because the
    // body can differ from both.
    std::string body;
    std::string type;
    std::string description;
    // The level is compared as a string; LogAndGetMCError later chooses the log method from it.
    std::string level;
};

const std::string kJSON = "application/json; charset=utf-8";

TEST(MCErrorTest, CatalogueMatchesEveryConstructor) {
    const std::vector<CatalogueCase> cases = {
        {"InvalidRequest", NewInvalidRequestError("bad <x> & y"), 400, kJSON,
         R"({"error":"invalid_request","error_description":"bad \u003cx\u003e \u0026 y"})", "invalid_request",
         "bad <x> & y", "warning"},
        {"Missing", NewInvalidRequestErrorMissing("scope"), 400, kJSON,
         R"({"error":"invalid_request","error_description":"required parameter \"scope\" is missing or empty"})",
         "invalid_request", R"(required parameter "scope" is missing or empty)", "warning"},
        {"Invalid", NewInvalidRequestErrorInvalid("redirect_uri"), 400, kJSON,
         R"({"error":"invalid_request","error_description":"invalid request parameter \"redirect_uri\""})",
         "invalid_request", R"(invalid request parameter "redirect_uri")", "warning"},
        {"InvalidEnhance",
         NewInvalidRequestErrorInvalidEnhance("login_hint", "allowed PCR:, MSISDN:, ENCR_MSISDN:"), 400,
         kJSON,
         R"({"error":"invalid_request","error_description":"invalid request parameter \"login_hint\", allowed PCR:, MSISDN:, ENCR_MSISDN:"})",
         "invalid_request", R"(invalid request parameter "login_hint", allowed PCR:, MSISDN:, ENCR_MSISDN:)",
         "warning"},
        // %q escapes the parameter name like Go.
        {"MalformedQuoted", NewInvalidRequestErrorMalformed("a\"b\n"), 400, kJSON,
         R"({"error":"invalid_request","error_description":"malformed request, ambiguous values of the \"a\\\"b\\n\" parameter"})",
         "invalid_request", R"(malformed request, ambiguous values of the "a\"b\n" parameter)", "warning"},
        {"AccessDeny", NewAccessDenyError("no"), 400, kJSON,
         R"({"error":"access_denied","error_description":"no"})", "access_denied", "no", "warning"},
        {"AccessDenyForbidden", NewAccessDenyForbiddenError("no"), 403, kJSON,
         R"({"error":"access_denied","error_description":"no"})", "access_denied", "no", "warning"},
        {"InvalidClient", NewInvalidClientError(), 400, kJSON,
         R"({"error":"invalid_client","error_description":"invalid client credentials"})", "invalid_client",
         "invalid client credentials", "warning"},
        {"InvalidToken", NewInvalidTokenError("invalid token"), 400, kJSON,
         R"({"error":"invalid_token","error_description":"invalid token"})", "invalid_token", "invalid token",
         "warning"},
        // The body says invalid_token while the code is invalid_request.
        {"VerifySMSOTPNotFound", NewVerifySMSOTPNotFoundError("session not found"), 404, kJSON,
         R"({"error":"invalid_token","error_description":"session not found"})", "invalid_request",
         "session not found", "warning"},
        {"ConfirmationSMSOTPFailure", NewConfirmationSMSOTPFailureError(2), 400, kJSON,
         R"({"error":"invalid_request","error_description":"invalid otp code","retry_count":2})",
         "invalid_request", "invalid otp code", "warning"},
        {"PureMegafonNotFound", NewPureMegafonVerifySMSOTPNotFoundError(), 404, kJSON,
         R"({"status":"session_not_found"})", "", "session_not_found", "warning"},
        {"PureMegafonConfirmationFailure", NewPureMegafonConfirmationSMSOTPFailureError(0), 200, kJSON,
         R"({"attempts_count":0,"error":"confirmation_failure","error_description":"Ошибка ввода кода"})",
         "confirmation_failure", "Ошибка ввода кода", "warning"},
        // The backchannel endpoint's codes.
        {"InvalidScope", NewInvalidScopeError("unsupported scope"), 400, kJSON,
         R"({"error":"invalid_scope","error_description":"unsupported scope"})", "invalid_scope",
         "unsupported scope", "warning"},
        {"UnknownUserID", NewUnknownUserIDError("no one"), 400, kJSON,
         R"({"error":"unknown_user_id","error_description":"no one"})", "unknown_user_id", "no one",
         "warning"},
        {"UnauthorizedClient", NewUnauthorizedClientError("public"), 400, kJSON,
         R"({"error":"unauthorized_client","error_description":"public"})", "unauthorized_client", "public",
         "warning"},
        {"InvalidBindingMessage", NewInvalidBindingMessageError("too long"), 400, kJSON,
         R"({"error":"invalid_binding_message","error_description":"too long"})", "invalid_binding_message",
         "too long", "warning"},
        {"ExpiredLoginHintToken", NewExpiredLoginHintTokenError("expired"), 400, kJSON,
         R"({"error":"expired_login_hint_token","error_description":"expired"})", "expired_login_hint_token",
         "expired", "warning"},
        {"BackchannelInvalidClient", NewBackchannelInvalidClientError(), 401, kJSON,
         R"({"error":"invalid_client","error_description":"invalid client credentials"})", "invalid_client",
         "invalid client credentials", "warning"},
        // The backchannel grant: a wait is logged at info, the ends at warning.
        {"AuthorizationPending", NewAuthorizationPendingError("wait"), 400, kJSON,
         R"({"error":"authorization_pending","error_description":"wait"})", "authorization_pending", "wait",
         "info"},
        {"SlowDown", NewSlowDownError("slower"), 400, kJSON,
         R"({"error":"slow_down","error_description":"slower"})", "slow_down", "slower", "info"},
        {"ExpiredToken", NewExpiredTokenError("gone"), 400, kJSON,
         R"({"error":"expired_token","error_description":"gone"})", "expired_token", "gone", "warning"},
        {"InvalidGrant", NewInvalidGrantError("bad id"), 400, kJSON,
         R"({"error":"invalid_grant","error_description":"bad id"})", "invalid_grant", "bad id", "warning"},
        {"GrantError", NewGrantError("server_error", "chosen"), 400, kJSON,
         R"({"error":"server_error","error_description":"chosen"})", "server_error", "chosen", "warning"},
        {"Server", NewServerError(), 500, "text/plain", "Internal Server Error", "server_error",
         "internal server error", "error"},
        {"ServiceUnavailable", NewServiceUnavailableError("store down"), 503, "text/plain",
         "Service Unavailable", "", "store down", "error"},
        {"RedirectInvalidRequest", NewInvalidRequestRedirectError("bad"), 302, "", "", "invalid_request",
         "bad", "warning"},
        {"RedirectMissing", NewInvalidRequestRedirectErrorMissing("client_id"), 302, "", "",
         "invalid_request", R"(required parameter "client_id" is missing or empty)", "warning"},
        {"RedirectInvalid", NewInvalidRequestRedirectErrorInvalid("scope"), 302, "", "", "invalid_request",
         R"(invalid request parameter "scope")", "warning"},
        {"RedirectInvalidEnhance",
         NewInvalidRequestRedirectErrorInvalidEnhance("login_hint", "fail decrypt ENCR_MSISDN"), 302, "", "",
         "invalid_request", R"(invalid request parameter "login_hint", fail decrypt ENCR_MSISDN)", "warning"},
        {"RedirectAccessDeny", NewAccessDenyRedirectError("enc msisdn private key is not set"), 302, "", "",
         "access_denied", "enc msisdn private key is not set", "warning"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MCError& m = Node(c.err);
        EXPECT_EQ(m.StatusCode, c.status);
        EXPECT_EQ(m.ContentType, c.contentType);
        // Compared as text, not as parsed JSON, so key order and escaping count: attempts_count
        // must come before error, and retry_count must be a bare number.
        EXPECT_EQ(m.RawBody, c.body);
        EXPECT_EQ(m.Type, c.type);
        EXPECT_EQ(m.Description, c.description);
        EXPECT_EQ(m.LogLevel, c.level);
        // The error's own message is its description.
        EXPECT_EQ(c.err.Message(), c.description);
    }
}

// Two layers of wrapping around the error show that the search does not stop at the first one.
TEST(MCErrorTest, FindMCErrorLooksThroughWrapping) {
    const Error inner = NewInvalidTokenError("invalid token");
    const Error outer = Error::Wrap("handler, step, err: ", Error::Wrap("inner context, err: ", inner));
    // Comparing addresses proves that the very object inside the chain is returned, not an equal
    // copy or the server error fallback.
    EXPECT_EQ(FindMCError(outer).get(), inner.As<MCError>());
    EXPECT_EQ(FindMCError(inner).get(), inner.As<MCError>());
}

TEST(MCErrorTest, FindMCErrorFallsBackToServerError) {
    // Nothing in this chain is an MCError, so the fallback must appear. Its body is the fixed
    // server text, which keeps "unexpected EOF" out of the response.
    const auto found = FindMCError(Error::Wrap("read body, err: ", Error::New("unexpected EOF")));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->StatusCode, 500);
    EXPECT_EQ(found->RawBody, "Internal Server Error");
    EXPECT_EQ(found->Type, "server_error");
}

TEST(MCErrorTest, LogAndGetMCErrorLogsWholeMessageAtTheErrorsLevel) {
    struct Case {
        const char* name;
        Error err;
        // Stops after the msg value because the time field that follows changes with each run.
        std::string wantLine;  // level and msg of the one line written
        int wantStatus;
    };
    // Level and status come from the MCError found, but the text comes from the whole chain. For
    // the wrapped row that means warning and 400 from the inner token error, with "ctx, step, err:
    // " still in front of its description. A plain "boom" takes level error and status 500 from
    // the fallback, yet its own text is what gets logged.
    const std::vector<Case> cases = {
        {"warning", NewInvalidClientError(),
         R"({"level":"warning","msg":"handleToken, h.check, error: invalid client credentials")", 400},
        {"wrapped keeps wrapping text",
         Error::Wrap("ctx, step, err: ", NewInvalidTokenError("invalid token")),
         R"({"level":"warning","msg":"handleToken, h.check, error: ctx, step, err: invalid token")", 400},
        {"plain error is a server error", Error::New("boom"),
         R"({"level":"error","msg":"handleToken, h.check, error: boom")", 500},
        {"unavailable logs its description", NewServiceUnavailableError("store down"),
         R"({"level":"error","msg":"handleToken, h.check, error: store down")", 503},
        // A poll that waits is no failure: info.
        {"info", NewAuthorizationPendingError("the subscriber has not answered yet"),
         R"({"level":"info","msg":"handleToken, h.check, error: the subscriber has not answered yet")", 400},
        // Any level other than "info" and "warning" logs as an error.
        {"unknown level", Error(std::make_shared<const MCError>(400, "", "", "", "odd", "debug")),
         R"({"level":"error","msg":"handleToken, h.check, error: odd")", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<CaptureSink>();
        // The threshold is Debug so that the info row is not filtered out; with a higher one its
        // line would be missing and the count below would fail.
        const logger::Logger log(logger::Level::Debug, sink);
        const auto found = LogAndGetMCError(log, "handleToken, h.check", c.err);
        EXPECT_EQ(found->StatusCode, c.wantStatus);
        // Checked before lines[0] is read, and it also rules out logging the same error twice.
        ASSERT_EQ(sink->lines.size(), 1u);
        // rfind with position 0 can match only at the start, so this is a prefix test that leaves
        // the time field open.
        EXPECT_EQ(sink->lines[0].rfind(c.wantLine, 0), 0u) << sink->lines[0];
    }
}

// Draws many times from each table and checks three things: the rows that turn up, how evenly they
// do, and that repeated draws of a row give the same object.
TEST(MCErrorTest, RandomTablesCoverEveryRowUniformlyAndShareRows) {
    using Draw = std::function<Result<std::shared_ptr<const MCError>>()>;
    struct Case {
        const char* name;
        Draw draw;
        // Rows are identified by type and description together, because type alone would merge the
        // two access_denied rows.
        std::set<std::pair<std::string, std::string>> rows;
    };
    // This row belongs to all four tables; for both Megafon variants it is the sole row.
    const std::pair<std::string, std::string> server{"server_error", "internal server error"};
    const std::pair<std::string, std::string> canceled{"access_denied",
                                                       "the client canceled the authentication"};
    const std::pair<std::string, std::string> consent{"access_denied",
                                                      "the client does not agree to pass personal data"};
    // The lambdas give functions with different parameters one common shape, with the operator
    // variant fixed inside, so a single loop can test them all.
    const std::vector<Case> cases = {
        {"di", [] { return GetDIRandomError(); }, {server, canceled, consent}},
        {"si standart",
         [] { return GetSIRandomError(config::OperatorVariant::Standart); },
         {server, canceled}},
        {"si megafon", [] { return GetSIRandomError(config::OperatorVariant::Megafon); }, {server}},
        {"si pure-megafon", [] { return GetSIRandomError(config::OperatorVariant::PureMegafon); }, {server}},
    };
    // Large enough that a missed row is practically impossible: with three equally likely rows,
    // the chance that one stays unseen over 6000 draws is negligible.
    constexpr int kDraws = 6000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::pair<std::string, std::string>, int> counts;
        // Remembers the address from the first draw of each row, against which later draws are
        // compared.
        std::map<std::pair<std::string, std::string>, const MCError*> objects;
        for (int i = 0; i < kDraws; ++i) {
            auto row = c.draw();
            // Must stop the test here, since the lines below dereference the result.
            ASSERT_TRUE(row.has_value()) << row.error().Message();
            const auto key = std::make_pair((*row)->Type, (*row)->Description);
            ++counts[key];
            // emplace leaves an existing entry alone, so from the second draw on the iterator
            // leads to the address stored first. On the first draw it was just stored and the
            // comparison holds trivially.
            auto [it, inserted] = objects.emplace(key, row->get());
            EXPECT_EQ(it->second, row->get()) << "a row is one shared object";
        }
        std::set<std::pair<std::string, std::string>> seen;
        for (const auto& [key, n] : counts) seen.insert(key);
        // Set equality works both ways: a row that is never drawn fails, and so does a drawn row
        // that the case does not list.
        EXPECT_EQ(seen, c.rows);
        // Each row near kDraws / rows; the bound is over 6 standard deviations wide.
        const double expected = static_cast<double>(kDraws) / static_cast<double>(c.rows.size());
        // Three rows give an expected 2000 each, so 1750 to 2250 passes; two rows give 3000, with
        // a standard deviation of about 39. With a single row all 6000 draws land on it and the
        // difference is zero.
        for (const auto& [key, n] : counts) EXPECT_NEAR(n, expected, 250) << key.second;
    }
}

TEST(MCErrorTest, EmptyTableGivesErrErrorsNotFound) {
    // With no rows there is nothing to pick, so the draw must report an error rather than return a
    // null row or index into the empty table.
    const auto r = GetRandomError({});
    ASSERT_FALSE(r.has_value());
    // Checks the identity of the error as well as its text, so callers can test for it without
    // comparing strings.
    EXPECT_TRUE(r.error().Is(ErrErrorsNotFound));
    EXPECT_EQ(r.error().Message(), "errors not found");
}

}  // namespace
}  // namespace mno::mcerror
