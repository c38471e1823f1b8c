// The route table and the router of the service listeners.
//
// Every route names a path (exact, or a prefix), the methods it answers and its
// endpoint. The router is the one place that answers an unknown path (404) and
// a method a route does not take (405), and the one place that hands an
// endpoint's failure to the error sender. Endpoints are thin: they read the
// request, call a flow step and write the reply.
#pragma once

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
#include "logger/logger.h"

namespace mno::handler {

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
    // The methods taken, as "GET, POST".
    [[nodiscard]] std::string Names() const;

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

// The router of one listener. Two exist, identical but for the scheme
// ("http" or "https") they give requests; the endpoints they call share every
// service and store. Read-only after start-up.
class BaseHandler {
  public:
    BaseHandler(std::string scheme, std::shared_ptr<logger::Logger> logger,
                std::shared_ptr<const std::vector<Route>> routes);

    // Entry point of every request on a service listener.
    boost::asio::awaitable<void> ServeHTTP(Request& req, Response& res) const;

    // Logs err under errorPoint and answers with the protocol error inside it.
    void sendErrorAndLog(const Request& req, Response& res, const Failure& failure) const;

  private:
    const Route* find(std::string_view path) const;

    const std::string scheme_;
    const std::shared_ptr<logger::Logger> logger_;
    const std::shared_ptr<const std::vector<Route>> routes_;
};

// The plain 404 of an unknown path ("404 page not found").
void NotFound(Response& res);

// True when the request carries a non-empty "X-Request-Id" header, which hides
// the service endpoints.
bool HasRequestID(const Request& req);

}  // namespace mno::handler
