/*
 * Measures HTTP requests and serves the collected numbers as text. Middleware finds the path's
 * handler, raises its in-flight gauge, runs the wrapped handler and records the result through
 * Finish, either directly or from the coroutine FinishAfter when the answer is still pending.
 * Recorder owns the handlers behind a mutex, while a ThreadCache holds plain pointers to handlers
 * and series, which therefore must keep their addresses as long as the recorder lives.
 * ExpositionHandler and Server form the separate listener through which a scraper reads the
 * registry.
 */
#include "prometheus/http_metrics.h"

#include <atomic>
#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace mno::prometheus {

namespace http = boost::beast::http;

namespace {

// Starts at 1 because a fresh ThreadCache has owner 0, which must match no recorder.
std::atomic<std::uint64_t> nextRecorderID{1};

// What one thread has found of one recorder's series; a thread that records
// for another recorder starts over. Bounded: the paths are those with a label
// of their own (at most kMaxHandlerLabels), and the (handler, method, code)
// entries start over past kMaxCachedSeries.
struct ThreadCache {
    static constexpr std::size_t kMaxCachedSeries = 4096;

    struct Key {
        const Recorder::Handler* handler;
        std::string_view method;  // one of MethodLabel's values
        int code;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            // Hashes the address of the method text, not its characters. This agrees with the
            // comparison by content only because MethodLabel returns the same static text for
            // equal methods; a key built from a request's own string would miss its entry.
            return std::hash<const void*>{}(k.handler) ^ (std::hash<const void*>{}(k.method.data()) << 1) ^
                   (static_cast<std::size_t>(k.code) << 7);
        }
    };
    struct Pair {
        Series* duration;
        Series* size;
    };

    // The id of the recorder whose pointers are cached. An id is not reused as an address can be,
    // so a new recorder placed where an old one was freed does not inherit dangling pointers.
    std::uint64_t owner = 0;
    std::unordered_map<std::string, const Recorder::Handler*, StringHash, std::equal_to<>> handlers;
    std::unordered_map<Key, Pair, KeyHash> series;
};

ThreadCache& CacheOf(std::uint64_t recorder) {
    thread_local ThreadCache cache;
    // Both maps go together, since the series keys also hold pointers to the former recorder's
    // handlers.
    if (cache.owner != recorder) {
        cache.handlers.clear();
        cache.series.clear();
        cache.owner = recorder;
    }
    return cache;
}

// The first bytes of a path that make its label, cut at a character boundary.
std::string_view LabelText(std::string_view path) {
    if (path.size() <= Recorder::kMaxHandlerLabelBytes) return path;
    // With a two-byte character at bytes 127 and 128, byte 128 is a continuation byte, so the cut
    // moves back to 127 and the label is 127 bytes long. The size check above keeps the first read
    // of path[cut] in range.
    std::size_t cut = Recorder::kMaxHandlerLabelBytes;
    // Not inside a UTF-8 sequence: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) --cut;
    return path.substr(0, cut);
}

}  // namespace

// Takes a fresh id and registers the three families. The order of the label names is the order in
// which the code below passes values: service, which is left empty here, then handler, method and
// code. The bucket bounds must ascend, because Series::Observe finds the bucket by binary search.
Recorder::Recorder(Registry& registry)
    : id_(nextRecorderID.fetch_add(1)),
      duration_(registry.Register(std::make_shared<Family>(
          "http_request_duration_seconds", "The latency of the HTTP requests.", Kind::Histogram,
          std::vector<std::string>{"service", "handler", "method", "code"},
          std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}))),
      size_(registry.Register(std::make_shared<Family>(
          "http_response_size_bytes", "The size of the HTTP responses.", Kind::Histogram,
          std::vector<std::string>{"service", "handler", "method", "code"},
          std::vector<double>{100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9}))),
      inflight_(registry.Register(std::make_shared<Family>(
          "http_requests_inflight", "The number of inflight requests being handled at the same time.",
          Kind::Gauge, std::vector<std::string>{"service", "handler"}))) {}

std::string_view Recorder::MethodLabel(std::string_view method) {
    static constexpr std::string_view kStandard[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                     "CONNECT", "OPTIONS", "TRACE", "PATCH"};
    for (const auto m : kStandard) {
        // Returns the static text rather than the argument, so the view outlives the request and
        // can stay in a thread's cache.
        if (method == m) return m;
    }
    return "other";
}

const Recorder::Handler& Recorder::HandlerFor(std::string_view path) {
    // Cut before any lookup, so that long paths with the same leading bytes share one entry in
    // both maps.
    path = LabelText(path);
    auto& cache = CacheOf(id_);
    if (auto it = cache.handlers.find(path); it != cache.handlers.end()) return *it->second;
    // Reached on a thread's first sight of a label, and on each request that falls under the
    // shared handler. The search is repeated under the lock because another thread may have added
    // the label already.
    std::lock_guard lock(mu_);
    auto it = handlers_.find(path);
    if (it == handlers_.end()) {
        if (handlers_.size() >= kMaxHandlerLabels) {
            // Returned without an entry in the thread's cache: caching it under the path would let
            // arbitrary paths grow that cache past the label cap.
            if (!other_) other_ = std::make_unique<Handler>(Handler{"other", &inflight_->At({"", "other"})});
            return *other_;
        }
        auto handler = std::make_unique<Handler>(Handler{std::string(path), nullptr});
        // Takes the family's lock while mu_ is held, so code that holds a family's lock must not
        // call into the recorder.
        handler->inflight = &inflight_->At({"", handler->label});
        // The map owns the handler through a pointer, so a rehash moves the pointer and not the
        // handler that threads refer to.
        it = handlers_.emplace(std::string(path), std::move(handler)).first;
    }
    cache.handlers.emplace(std::string(path), it->second.get());
    return *it->second;
}

// The handler must be one that HandlerFor returned on this recorder, because its address becomes
// part of the cache key.
void Recorder::ObserveRequest(const Handler& handler, std::string_view method, int code, double seconds,
                              double bytes) {
    const auto methodLabel = MethodLabel(method);
    auto& cache = CacheOf(id_);
    const ThreadCache::Key key{&handler, methodLabel, code};
    auto it = cache.series.find(key);
    if (it == cache.series.end()) {
        // Drops only this thread's pointers; the series and their counts stay in the families and
        // are found again through At. The iterator this invalidates is assigned anew below.
        if (cache.series.size() >= ThreadCache::kMaxCachedSeries) cache.series.clear();
        const auto codeText = std::to_string(code);
        it = cache.series
                 .emplace(key, ThreadCache::Pair{&duration_->At({"", handler.label, methodLabel, codeText}),
                                                 &size_->At({"", handler.label, methodLabel, codeText})})
                 .first;
    }
    it->second.duration->Observe(seconds);
    it->second.size->Observe(bytes);
}

// The label is used as given, neither cut nor counted against the label cap, so the caller must
// keep the set of labels small.
void Recorder::AddInflight(std::string_view handlerLabel, double delta) {
    inflight_->Add({"", handlerLabel}, delta);
}

void Recorder::ObserveRequest(std::string_view handlerLabel, std::string_view method, int code,
                              double seconds, double bytes) {
    const auto codeText = std::to_string(code);
    const auto methodLabel = MethodLabel(method);
    duration_->Observe({"", handlerLabel, methodLabel, codeText}, seconds);
    size_->Observe({"", handlerLabel, methodLabel, codeText}, bytes);
}

namespace {

using Clock = std::chrono::steady_clock;

// The end of a request: its duration and reply size, the in-flight gauge
// back, then the observer.
void Finish(Recorder& recorder, const httpserver::Observer& observer, const Recorder::Handler& handler,
            Clock::time_point start, httpserver::Request& req, httpserver::Response& res) {
    // Taken first, so that the time spent on recording and in the observer is not part of the
    // request's duration.
    const auto took = Clock::now() - start;
    recorder.ObserveRequest(handler, req.Method(), static_cast<int>(res.result_int()),
                            std::chrono::duration<double>(took).count(),
                            static_cast<double>(res.body().size()));
    recorder.AddInflight(handler, -1);
    if (observer) observer(req, res, took);
}

// The recorder, observer and answer are taken by value because the coroutine outlives the call
// that started it. The handler stays valid through the recorder; the request and response are
// references and must live until the coroutine ends.
boost::asio::awaitable<void> FinishAfter(std::shared_ptr<Recorder> recorder, httpserver::Observer observer,
                                         const Recorder::Handler& handler, Clock::time_point start,
                                         httpserver::Answer answer, httpserver::Request& req,
                                         httpserver::Response& res) {
    try {
        co_await std::move(answer).Wait();
    } catch (...) {
        // A request that ends in an exception gives back its place in the gauge but records no
        // duration or size, and the observer is not called.
        recorder->AddInflight(handler, -1);
        throw;
    }
    Finish(*recorder, observer, handler, start, req, res);
}

}  // namespace

httpserver::Handler Middleware(std::shared_ptr<Recorder> recorder, httpserver::Handler inner,
                               httpserver::Observer observer) {
    return [recorder, inner, observer](httpserver::Request& req,
                                       httpserver::Response& res) -> httpserver::Answer {
        const auto& handler = recorder->HandlerFor(req.path);
        // Raised before the inner handler runs; a throw from it, a plain answer and a pending one
        // each take the 1 back on their own path, so a new way out of this function must do so
        // too.
        recorder->AddInflight(handler, 1);
        const auto start = Clock::now();
        httpserver::Answer answer;
        try {
            answer = inner(req, res);
        } catch (...) {
            recorder->AddInflight(handler, -1);
            throw;
        }
        // A handler that answered in a plain call is finished in one too.
        if (!answer.Pending()) {
            Finish(*recorder, observer, handler, start, req, res);
            return {};
        }
        // From here the coroutine is responsible for lowering the gauge.
        return FinishAfter(recorder, observer, handler, start, std::move(answer), req, res);
    };
}

// Registers its own two families when called, so call it once for a registry. The returned handler
// shares ownership of those families but refers to the registry itself.
httpserver::Handler ExpositionHandler(Registry& registry) {
    auto scrapes = registry.Register(std::make_shared<Family>(
        "promhttp_metric_handler_requests_total", "Total number of scrapes by HTTP status code.",
        Kind::Counter, std::vector<std::string>{"code"}));
    auto inflight = registry.Register(std::make_shared<Family>("promhttp_metric_handler_requests_in_flight",
                                                               "Current number of scrapes being served.",
                                                               Kind::Gauge, std::vector<std::string>{}));
    // Both series exist from the start, as a scraper expects.
    scrapes->Add({"200"}, 0);
    scrapes->Add({"500"}, 0);
    scrapes->Add({"503"}, 0);
    inflight->Set({}, 0);
    return [&registry, scrapes, inflight](httpserver::Request&,
                                          httpserver::Response& res) -> boost::asio::awaitable<void> {
        // Raised before the text is made, so a scrape sees itself: a lone one reports 1 in flight.
        // The counter below rises only afterwards, so the first scrape still reports 0 for code
        // 200.
        inflight->Add({}, 1);
        res.result(http::status::ok);
        res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        res.body() = registry.Expose();
        inflight->Add({}, -1);
        scrapes->Add({"200"}, 1);
        co_return;
    };
}

Server::Server(boost::asio::io_context& ioc, const Config& config, std::shared_ptr<logger::Logger> logger,
               Registry& registry) {
    httpserver::ListenerConfig lc;
    lc.name = "prometheusServer";
    lc.shutdownText = "prometheusServer, shutdown... ";
    lc.listen = config.HTTPListen;
    // Its own limits, not the service's settings. No body is read into memory
    // (body limit 0): a request that has one is answered, and the connection
    // drains a bounded amount and closes.
    lc.limits = {.HeaderMaxBytes = 0,
                 .BodyMaxBytes = 0,
                 .ReadHeaderTimeout = std::chrono::seconds(2),
                 .ReadTimeout = std::chrono::seconds(30),
                 .WriteTimeout = std::chrono::seconds(30),
                 .IdleTimeout = std::chrono::seconds(120)};
    lc.maxConnections = config.MaxConnections;
    // Only builds the listener; RunHTTP starts it. The handler given to it keeps a reference to
    // the registry, which must therefore outlive the server.
    listener_ = std::make_unique<httpserver::Listener>(ioc, std::move(logger), std::move(lc),
                                                       ExpositionHandler(registry));
}

}  // namespace mno::prometheus
