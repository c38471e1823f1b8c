/*
 * Takes each request from path lookup through the method check to its endpoint, and turns a failed
 * outcome into an error reply. ServeHTTP drives this: find picks the route, Methods decides
 * whether the verb is taken, and sendErrorAndLog handles what the endpoint returns. Refusals made
 * here also leave a diagnosis on the request. The route table is shared and const, so concurrent
 * requests read it without a lock.
 */
#include "httpserver/handler/route_table.h"

#include <utility>

#include "diagnosis/checks.h"
#include "httpserver/handler/errors.h"

namespace mno::handler {
namespace {

constexpr std::string_view kServerName = "Test Mobile Network Operator";

}  // namespace

Methods::Methods(std::initializer_list<http::verb> verbs) {
    // Repeated verbs set the same bit again. An empty list leaves the mask at 0, which Allows
    // reads as every method.
    for (const auto v : verbs) mask_ |= Bit(v);
}

std::string Methods::Names() const {
    std::string out;
    // This list fixes the order of the text: a route built from {post, get} still gives "GET,
    // POST". A verb that is missing here would not be named, even if the route takes it.
    for (const auto v : {http::verb::delete_, http::verb::get, http::verb::head, http::verb::post,
                         http::verb::put, http::verb::options, http::verb::patch}) {
        if ((mask_ & Bit(v)) == 0) continue;
        if (!out.empty()) out += ", ";
        out += http::to_string(v);
    }
    return out;
}

BaseHandler::BaseHandler(std::string scheme, std::shared_ptr<logger::Logger> logger,
                         std::shared_ptr<const std::vector<Route>> routes)
    : scheme_(std::move(scheme)), logger_(std::move(logger)), routes_(std::move(routes)) {}

const Route* BaseHandler::find(std::string_view path) const {
    for (const auto& r : *routes_) {
        // The first match in table order wins, so a prefix route placed ahead of an exact one
        // would hide it. The pointer returned stays valid while routes_ holds the table.
        if (r.match == Route::Match::Exact ? path == r.path : path.starts_with(r.path)) return &r;
    }
    return nullptr;
}

boost::asio::awaitable<void> BaseHandler::ServeHTTP(Request& req, Response& res) const {
    req.scheme = scheme_;
    if (logger_->Enabled(logger::Level::Debug)) {
        logger_->Debugf("income request: {} {} {}://{}{}", req.remoteAddr, req.Method(), req.scheme,
                        req.Header("Host"), req.Target());
    }
    res.set(http::field::server, kServerName);
    const Route* route = find(req.path);
    if (route == nullptr) {
        NotFound(res);
        req.diagnosis = diagnosis::Make(diagnosis::checks::kPath, std::nullopt, req.path,
                                        "no endpoint has the path " + req.path);
        co_return;
    }
    if (!route->methods.Allows(req.msg.method())) {
        httpserver::PlainError(res, http::status::method_not_allowed, "Method Not Allowed");
        req.diagnosis =
            diagnosis::Make(diagnosis::checks::kMethod, route->methods.Names(), std::string(req.Method()),
                            req.path + " does not take " + std::string(req.Method()));
        co_return;
    }
    Outcome<void> outcome;
    // The variant has two alternatives, so a null pointer here means the endpoint is the awaitable
    // one. Only that branch can suspend.
    if (const auto* sync = std::get_if<Endpoint>(&route->endpoint)) {
        outcome = (*sync)(req, res);
    } else {
        outcome = co_await std::get<AsyncEndpoint>(route->endpoint)(req, res);
    }
    // On success the endpoint has already filled the response, so nothing more is written.
    if (!outcome) sendErrorAndLog(req, res, outcome.error());
}

void BaseHandler::sendErrorAndLog(const Request& req, Response& res, const Failure& failure) const {
    SendErrorAndLog(*logger_, req, res, failure.err, failure.point);
}

void NotFound(Response& res) {
    httpserver::PlainError(res, http::status::not_found, "404 page not found");
}

bool HasRequestID(const Request& req) {
    return !req.Header("X-Request-Id").empty();
}

}  // namespace mno::handler
