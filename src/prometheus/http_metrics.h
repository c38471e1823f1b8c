// The HTTP metrics of the service listeners and the middleware that records them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "httpserver/server.h"
#include "prometheus/registry.h"

namespace mno::prometheus {

// http_request_duration_seconds, http_response_size_bytes and
// http_requests_inflight, registered in the given registry.
class Recorder {
  public:
    explicit Recorder(Registry& registry);

    // The handler label of a request path; the view stays valid as long as the recorder.
    std::string_view HandlerLabel(std::string_view path);

    // Both take a label from HandlerLabel.
    void AddInflight(std::string_view handlerLabel, double delta);
    void ObserveRequest(std::string_view handlerLabel, std::string_view method, int code, double seconds,
                        double bytes);

    // Distinct handler label values kept apart; paths beyond that share the label "other",
    // so that arbitrary request paths cannot grow the registry without bound.
    static constexpr std::size_t kMaxHandlerLabels = 1000;
    // A handler label is the path's first bytes, cut at a character boundary.
    static constexpr std::size_t kMaxHandlerLabelBytes = 128;

    // The method label: a standard method as it is, anything else "other".
    static std::string_view MethodLabel(std::string_view method);

  private:
    std::shared_ptr<Family> duration_;
    std::shared_ptr<Family> size_;
    std::shared_ptr<Family> inflight_;
    std::mutex mu_;  // guards handlers_
    std::unordered_map<std::string, std::unique_ptr<std::string>, StringHash, std::equal_to<>> handlers_;
};

// Wraps a handler: the in-flight gauge around it, then its duration and reply size,
// labelled by the request's URL path, method and status code; then the observer,
// when there is one (the same coroutine serves both, so that an observer adds no
// level to every request).
httpserver::Handler Middleware(std::shared_ptr<Recorder> recorder, httpserver::Handler inner,
                               httpserver::Observer observer = {});

// The handler of the metrics listener: the exposition for every path and method.
// The registry must outlive the handler.
httpserver::Handler ExpositionHandler(Registry& registry);

struct Config {
    std::string HTTPListen;           // ":" + PROMETHEUS_INT_PORT
    std::int64_t MaxConnections = 0;  // 0 or less: no limit
};

// The metrics listener. It never reads a request body: a request with one is
// answered and the connection closed.
class Server {
  public:
    Server(boost::asio::io_context& ioc, const Config& config, std::shared_ptr<logger::Logger> logger,
           Registry& registry);
    void RunHTTP() { listener_->Run(); }
    void ShutdownHTTP() { listener_->Shutdown(); }

  private:
    std::unique_ptr<httpserver::Listener> listener_;
};

}  // namespace mno::prometheus
