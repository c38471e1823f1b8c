/*
 * Takes a request through guard, route lookup and method check to an endpoint, stopping at the
 * first step that answers. A plain Endpoint finishes inside Handle, which returns an empty Answer;
 * an AsyncEndpoint runs in Await's coroutine, which the caller must await. Serve does both steps.
 */
#include "router/router.h"

#include <utility>

namespace mno::router {

Methods::Methods(std::initializer_list<http::verb> verbs) {
    for (const auto v : verbs) mask_ |= Bit(v);
}

std::string Methods::Names(std::string_view sep) const {
    std::string out;
    // This list fixes the order: {post, get} gives "GET, POST". Other verbs are left out.
    for (const auto v : {http::verb::get, http::verb::post, http::verb::put, http::verb::delete_,
                         http::verb::head, http::verb::options, http::verb::patch}) {
        if ((mask_ & Bit(v)) == 0) continue;
        if (!out.empty()) out += sep;
        out += http::to_string(v);
    }
    return out;
}

Router::Router(std::vector<Route> routes, Answers answers)
    : routes_(std::move(routes)), answers_(std::move(answers)) {}

const Route* Router::find(std::string_view path) const {
    // The first match in table order wins, and a prefix is plain text: /a also takes /ab.
    for (const auto& r : routes_) {
        if (r.match == Route::Match::Exact ? path == r.path : path.starts_with(r.path)) return &r;
    }
    return nullptr;
}

httpserver::Answer Router::Handle(Request& req, Response& res) const {
    res.set(http::field::server, httpserver::kServerName);
    // Only guard may be empty; calling another empty answer would throw.
    if (answers_.guard && answers_.guard(req, res)) return {};
    const Route* route = find(req.path);
    if (route == nullptr) {
        answers_.notFound(req, res);
        return {};
    }
    if (!route->methods.Allows(req.msg.method())) {
        answers_.methodNotAllowed(req, res, *route);
        return {};
    }
    if (const auto* sync = std::get_if<Endpoint>(&route->endpoint)) {
        if (auto outcome = (*sync)(req, res); !outcome) answers_.failure(req, res, outcome.error());
        return {};
    }
    // The coroutine keeps references, so the router, req and res must outlive it.
    return Await(std::get<AsyncEndpoint>(route->endpoint), req, res);
}

boost::asio::awaitable<void> Router::Await(const AsyncEndpoint& endpoint, Request& req, Response& res) const {
    auto outcome = co_await endpoint(req, res);
    if (!outcome) answers_.failure(req, res, outcome.error());
}

boost::asio::awaitable<void> Router::Serve(Request& req, Response& res) const {
    auto answer = Handle(req, res);
    if (answer.Pending()) co_await std::move(answer).Wait();
}

}  // namespace mno::router
