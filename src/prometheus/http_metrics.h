// The HTTP metrics of the service listeners and the middleware that records them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "httpserver/server.h"
#include "prometheus/registry.h"

namespace mno::prometheus {

// http_request_duration_seconds, http_response_size_bytes and
// http_requests_inflight, registered in the given registry.
class Recorder {
  public:
    explicit Recorder(Registry& registry);

    // A handler label and its in-flight series; lives as long as the recorder.
    struct Handler {
        std::string label;
        Series* inflight;
    };

    // The handler of a request path. After the first time on a thread a path
    // with a label of its own is found without a lock (a cache of that thread);
    // paths beyond the label cap share the handler "other", found under the lock.
    const Handler& HandlerFor(std::string_view path);
    // The handler label of a request path; the view stays valid as long as the recorder.
    std::string_view HandlerLabel(std::string_view path) { return HandlerFor(path).label; }

    void AddInflight(const Handler& handler, double delta) { handler.inflight->Add(delta); }
    // The duration and size series of (handler, method, code) are kept in a
    // cache of the calling thread too, so that a request updates its four
    // series without a lock.
    void ObserveRequest(const Handler& handler, std::string_view method, int code, double seconds,
                        double bytes);

    // The same for any label text (one that need not come from HandlerFor).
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
    // Tells the threads' caches of different recorders apart.
    const std::uint64_t id_;
    std::shared_ptr<Family> duration_;
    std::shared_ptr<Family> size_;
    std::shared_ptr<Family> inflight_;
    std::mutex mu_;  // guards handlers_
    std::unordered_map<std::string, std::unique_ptr<Handler>, StringHash, std::equal_to<>> handlers_;
    std::unique_ptr<Handler> other_;  // made with its series when first needed; guarded by mu_
};

// Wraps a handler: the in-flight gauge around it, then its duration and reply size,
// labelled by the request's URL path, method and status code; then the observer,
// when there is one. A handler that answers in a plain call is wrapped in one,
// so that neither adds a coroutine to such a request.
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
