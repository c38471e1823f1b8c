// The router of every listener that serves requests (the two service listeners
// and the console): a route table, and the one place that answers an unknown
// path, a method a route does not take, and an endpoint's failure, each the way
// its listener does.
//
// Every route names a path (exact, or a prefix), the methods it answers and its
// endpoint. Endpoints are thin: they read the request, call a step and write
// the reply; on failure they write nothing and the router answers.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/failure.h"
#include "httpserver/message.h"

namespace mno::router {

using httpserver::Request;
using httpserver::Response;
namespace http = httpserver::http;

// An endpoint that answers without waiting, and one that may wait (outbound
// calls). On failure the endpoint has written nothing: the router answers.
using Endpoint = std::function<Outcome<void>(const Request&, Response&)>;
using AsyncEndpoint = std::function<boost::asio::awaitable<Outcome<void>>(const Request&, Response&)>;

// The methods a route takes; an empty set takes every method.
class Methods {
  public:
    Methods() = default;
    Methods(std::initializer_list<http::verb> verbs);
    [[nodiscard]] bool Allows(http::verb verb) const { return mask_ == 0 || (mask_ & Bit(verb)) != 0; }
    // The methods taken, joined by sep ("GET, POST").
    [[nodiscard]] std::string Names(std::string_view sep = ", ") const;

  private:
    static std::uint64_t Bit(http::verb v) { return std::uint64_t{1} << (static_cast<unsigned>(v) % 64); }
    std::uint64_t mask_ = 0;
};

struct Route {
    enum class Match { Exact, Prefix };

    std::string_view path;
    Match match = Match::Exact;
    Methods methods;
    std::variant<Endpoint, AsyncEndpoint> endpoint;
};

// How a listener answers what no endpoint does.
struct Answers {
    // Runs first; true when it answered the request itself (a refusal).
    std::function<bool(Request&, Response&)> guard;
    std::function<void(Request&, Response&)> notFound;
    std::function<void(Request&, Response&, const Route&)> methodNotAllowed;
    std::function<void(Request&, Response&, const Failure&)> failure;
};

// Read-only after start-up; one serves a listener (or both service listeners:
// the scheme comes from the listener).
class Router {
  public:
    Router(std::vector<Route> routes, Answers answers);

    // Answers a request: in a plain call when its endpoint never waits (and
    // for every answer of the router itself), else through the coroutine
    // returned.
    [[nodiscard]] httpserver::Answer Handle(Request& req, Response& res) const;
    // The same as a coroutine.
    boost::asio::awaitable<void> Serve(Request& req, Response& res) const;

  private:
    const Route* find(std::string_view path) const;
    boost::asio::awaitable<void> Await(const AsyncEndpoint& endpoint, Request& req, Response& res) const;

    const std::vector<Route> routes_;
    const Answers answers_;
};

}  // namespace mno::router
