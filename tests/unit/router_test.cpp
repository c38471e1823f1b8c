// The router answers each request once, through the same answers, whether its
// endpoint answers in a plain call or waits: Handle gives a coroutine only for
// an endpoint that may wait, and Serve (the coroutine form) answers the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "router/router.h"

namespace mno::router {
namespace {

namespace asio = boost::asio;

// One table holds a success and a failure for both kinds of endpoint, plus a guarded prefix, so a
// single router can show every kind of answer the test compares. The bodies differ from route to
// route, which lets a wrong dispatch show up in the reply.
Router MakeRouter() {
    using enum http::verb;
    std::vector<Route> routes = {
        {"/sync", Route::Match::Exact, {get}, Endpoint([](const Request&, Response& res) -> Outcome<void> {
             httpserver::Reply(res, http::status::ok, "text/plain", "sync");
             return {};
         })},
        {"/sync-fail", Route::Match::Exact, {get}, Endpoint([](const Request&, Response&) -> Outcome<void> {
             return FailAt("syncStep", Error::New("broken"));
         })},
        {"/async",
         Route::Match::Exact,
         {get},
         AsyncEndpoint([](const Request&, Response& res) -> asio::awaitable<Outcome<void>> {
             // Waits once, as an endpoint with an outbound call does.
             co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
             httpserver::Reply(res, http::status::ok, "text/plain", "async");
             co_return Outcome<void>{};
         })},
        {"/async-fail",
         Route::Match::Exact,
         {get},
         AsyncEndpoint([](const Request&, Response&) -> asio::awaitable<Outcome<void>> {
             // The failure comes after a suspension, so it has to reach the failure answer through
             // the coroutine, where /sync-fail reaches it from a plain call.
             co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
             co_return FailAt("asyncStep", Error::New("broken"));
         })},
        {"/guarded", Route::Match::Prefix, {}, Endpoint([](const Request&, Response&) -> Outcome<void> {
             ADD_FAILURE() << "the guard answers this path";
             return {};
         })},
    };
    Answers answers;
    // Returning true means the guard has written the reply and routing stops there; false lets the
    // request go on to the routes.
    answers.guard = [](Request& req, Response& res) {
        if (!req.path.starts_with("/guarded")) return false;
        httpserver::PlainError(res, http::status::forbidden, "guarded");
        return true;
    };
    answers.notFound = [](Request&, Response& res) {
        httpserver::PlainError(res, http::status::not_found, "not found");
    };
    answers.methodNotAllowed = [](Request&, Response& res, const Route& route) {
        // The text is built from the matched route, so a POST to /async, which lists only get,
        // yields "takes GET". The newline the test expects at the end is added by PlainError.
        httpserver::PlainError(res, http::status::method_not_allowed, "takes " + route.methods.Names());
    };
    answers.failure = [](Request&, Response& res, const Failure& f) {
        httpserver::PlainError(res, http::status::internal_server_error,
                               std::string(f.point) + ": " + f.err.Message());
    };
    return Router(std::move(routes), std::move(answers));
}

Request MakeRequest(http::verb method, std::string path) {
    Request req;
    req.msg.method(method);
    // The target must be set before path is moved from on the next line; the other way round it
    // would be read from a moved-from string.
    req.msg.target(path);
    req.path = std::move(path);
    return req;
}

// Runs a pending answer to its end.
void Finish(httpserver::Answer answer) {
    asio::io_context ioc;
    bool done = false;
    // The handler holds done by reference, which is sound because run() below finishes before this
    // function returns. A null exception pointer means that nothing was thrown out of the
    // coroutine.
    asio::co_spawn(ioc, std::move(answer).Wait(), [&done](const std::exception_ptr& e) {
        EXPECT_FALSE(e);
        done = true;
    });
    ioc.run();
    // run() also returns when no work is left, so a coroutine suspended with nothing to resume it
    // would end up here with done still false.
    EXPECT_TRUE(done);
}

TEST(RouterTest, AnswersInAPlainCallUnlessTheEndpointMayWait) {
    struct Case {
        http::verb method;
        std::string path;
        // Whether Handle should leave a coroutine to run. It depends on the endpoint being reached
        // and not on the path alone: POST /async is refused by method first, so it expects false.
        bool pending;
        http::status status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {http::verb::get, "/sync", false, http::status::ok, "sync"},
        {http::verb::get, "/sync-fail", false, http::status::internal_server_error, "syncStep: broken\n"},
        {http::verb::get, "/async", true, http::status::ok, "async"},
        {http::verb::get, "/async-fail", true, http::status::internal_server_error, "asyncStep: broken\n"},
        {http::verb::get, "/guarded/x", false, http::status::forbidden, "guarded\n"},
        {http::verb::get, "/nowhere", false, http::status::not_found, "not found\n"},
        {http::verb::post, "/async", false, http::status::method_not_allowed, "takes GET\n"},
    };
    const Router router = MakeRouter();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::string(http::to_string(c.method)));
        Request req = MakeRequest(c.method, c.path);
        Response res;
        auto answer = router.Handle(req, res);
        EXPECT_EQ(answer.Pending(), c.pending);
        // An answer that is not pending has already filled res when Handle returns, so the checks
        // below hold for both kinds.
        if (answer.Pending()) Finish(std::move(answer));
        EXPECT_EQ(res.result(), c.status);
        EXPECT_EQ(res.body(), c.body);
        EXPECT_EQ(res[http::field::server], httpserver::kServerName);

        // The coroutine form gives the same reply.
        Request again = MakeRequest(c.method, c.path);
        // A fresh request and response keep what Handle left behind from satisfying the checks on
        // Serve.
        Response viaServe;
        // Serve is run to its end for every case, so plain routes such as /sync pass through the
        // coroutine form too.
        Finish(router.Serve(again, viaServe));
        EXPECT_EQ(viaServe.result(), c.status);
        EXPECT_EQ(viaServe.body(), c.body);
    }
}

}  // namespace
}  // namespace mno::router
