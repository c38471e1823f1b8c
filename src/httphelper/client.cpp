#include <cctype>
#include <cstdlib>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "common/text.h"
#include "httphelper/curl_client.h"
#include "platform/tls.h"

namespace mno::httphelper {
namespace {

namespace asio = boost::asio;

// Enough parallel calls for the service's few peers; each call holds one thread
// for its whole duration.
constexpr std::size_t kPoolThreads = 8;
constexpr long kMaxRedirects = 10;
// How long one wait for socket activity may last before the loop looks again.
constexpr int kPollMillis = 1000;
// Loopback hosts never go through a proxy.
constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.0/8,::1";

// ---- the worker pool ----

std::mutex gPoolMutex;                // guards gPool and gShutDown
asio::thread_pool* gPool = nullptr;   // created on first use, never deleted while threads may post to it
bool gShutDown = false;

// Posts f to the pool; false (and f untouched) once the pool has been shut down.
template <class F>
bool PostToPool(F& f) {
    std::lock_guard lock(gPoolMutex);
    if (gShutDown) return false;
    if (gPool == nullptr) gPool = new asio::thread_pool(kPoolThreads);
    asio::post(*gPool, std::move(f));
    return true;
}

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One multi and one easy handle per pool thread, kept for the thread's life so
// connections, DNS results and TLS sessions are reused between calls.
struct WorkerHandles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    ~WorkerHandles() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }
};
thread_local WorkerHandles tWorker;

// ---- settings ----

struct Settings {
    bool secure = true;
    long timeoutMillis = 0;
    std::string httpProxy;
    std::string httpsProxy;
    std::string noProxy;
};

std::string EnvAny(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
    }
    return {};
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && text::EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// ---- one call ----

struct Call {
    Call(OutboundRequest r, std::shared_ptr<const Settings> s) : request(std::move(r)), settings(std::move(s)) {}

    // Any thread: aborts the call; a running transfer wakes up and stops.
    void Cancel() {
        cancelled.store(true);
        std::lock_guard lock(mu);
        if (multi != nullptr) curl_multi_wakeup(multi);
    }

    // Go's url.Error form: `Post "http://host/path": <reason>`.
    Error Failure(std::string_view reason) const {
        std::string op = request.method.empty() ? std::string("Get") : text::ToLower(request.method);
        op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
        return Error::New(op + " " + text::Quote(request.url) + ": " + std::string(reason));
    }

    const OutboundRequest request;
    const std::shared_ptr<const Settings> settings;
    std::atomic<bool> cancelled{false};

    std::mutex mu;           // guards multi
    CURLM* multi = nullptr;  // the handle running this call, while it runs
};

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

size_t WriteBody(char* data, size_t size, size_t count, void* userdata) {
    static_cast<std::string*>(userdata)->append(data, size * count);
    return size * count;
}

int Progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const Call*>(userdata)->cancelled.load() ? 1 : 0;
}

bool HasHeader(const OutboundRequest& r, std::string_view name) {
    return std::any_of(r.headers.begin(), r.headers.end(),
                       [&](const auto& h) { return text::EqualsIgnoreCase(h.first, name); });
}

// Sets every option of one call on a freshly reset handle; false when a header list could not be built.
bool Configure(CURL* h, Call& call, std::string& body, char* errbuf, Slist& headers) {
    const OutboundRequest& r = call.request;
    const Settings& s = *call.settings;
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, s.timeoutMillis);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, s.secure ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, s.secure ? 2L : 0L);
    platform::ApplyTrustStore(h);

    // Our own proxy choice replaces libcurl's reading of the environment, which
    // ignores HTTP_PROXY in upper case.
    const std::string& proxy = StartsWithIgnoreCase(r.url, "https://") ? s.httpsProxy
                               : StartsWithIgnoreCase(r.url, "http://") ? s.httpProxy
                                                                        : std::string();
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, s.noProxy.c_str());

    const std::string& method = r.method;
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if ((method.empty() || method == "GET") && r.body.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.empty() ? "GET" : method.c_str());
    }

    std::vector<std::string> lines;
    for (const auto& [name, value] : r.headers) {
        // "Name;" is how libcurl sends a header with an empty value.
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    lines.emplace_back("Expect:");  // no 100-continue round trip for larger bodies
    if (!HasHeader(r, "Content-Type")) lines.emplace_back("Content-Type:");  // no implicit form content type
    for (const auto& line : lines) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) return false;
        headers.release();
        headers.reset(next);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    return true;
}

// Runs one call to its end on the current pool thread.
Result<OutboundResponse> Perform(Call& call) {
    if (call.cancelled.load()) return Fail(call.Failure("context canceled"));
    WorkerHandles& w = tWorker;
    if (w.multi == nullptr) w.multi = curl_multi_init();
    if (w.easy == nullptr) w.easy = curl_easy_init();
    if (w.multi == nullptr || w.easy == nullptr) return Fail(call.Failure("cannot create a transfer handle"));

    CURL* h = w.easy;
    curl_easy_reset(h);
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {};
    Slist headers;
    if (!Configure(h, call, body, errbuf, headers)) return Fail(call.Failure("out of memory"));

    {
        std::lock_guard lock(call.mu);
        call.multi = w.multi;
    }
    CURLcode result = CURLE_OK;
    std::string multiError;
    bool done = false;
    if (const CURLMcode mc = curl_multi_add_handle(w.multi, h); mc != CURLM_OK) {
        multiError = curl_multi_strerror(mc);
        done = true;
    }
    const bool added = !done;
    while (!done && !call.cancelled.load()) {
        int running = 0;
        if (const CURLMcode mc = curl_multi_perform(w.multi, &running); mc != CURLM_OK) {
            multiError = curl_multi_strerror(mc);
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(w.multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        // Returns on socket activity, a curl timer, or a wake-up from Cancel.
        if (const CURLMcode mc = curl_multi_poll(w.multi, nullptr, 0, kPollMillis, nullptr); mc != CURLM_OK) {
            multiError = curl_multi_strerror(mc);
            break;
        }
    }
    if (added) curl_multi_remove_handle(w.multi, h);
    {
        std::lock_guard lock(call.mu);
        call.multi = nullptr;
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

    if (!multiError.empty()) return Fail(call.Failure(multiError));
    if (!done || result == CURLE_ABORTED_BY_CALLBACK) return Fail(call.Failure("context canceled"));
    if (result != CURLE_OK) return Fail(call.Failure(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result)));

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return OutboundResponse{static_cast<int>(status), std::move(body)};
}

// One call on its way through the pool; completes on the handler's own executor.
template <class Handler>
struct Job {
    void operator()() { Complete(Perform(*call)); }

    void Complete(Result<OutboundResponse> result) {
        auto ex = work.get_executor();
        asio::post(ex, [handler = std::move(handler), result = std::move(result), work = std::move(work)]() mutable {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(std::move(result));
        });
    }

    std::shared_ptr<Call> call;
    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

// Runs the call on the pool; the handler's cancellation slot aborts the transfer.
template <class Token>
auto AsyncPerform(std::shared_ptr<Call> call, Token&& token) {
    return asio::async_initiate<Token, void(Result<OutboundResponse>)>(
        [](auto handler, std::shared_ptr<Call> call) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.assign([call](asio::cancellation_type) { call->Cancel(); });
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            Job<decltype(handler)> job{call, std::move(handler), std::move(work)};
            // After shutdown the call fails at once, still not on the caller's stack.
            if (!PostToPool(job)) job.Complete(Fail(call->Failure("client is shut down")));
        },
        token, std::move(call));
}

class CurlClient final : public Client {
public:
    explicit CurlClient(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}

    asio::awaitable<Result<OutboundResponse>> Do(OutboundRequest request) override {
        auto call = std::make_shared<Call>(std::move(request), settings_);
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return Fail(call->Failure("context canceled"));
        co_return co_await AsyncPerform(std::move(call), asio::use_awaitable);
    }

private:
    const std::shared_ptr<const Settings> settings_;
};

}  // namespace

std::shared_ptr<Client> NewClientWithOptions(const ClientOptions& options) {
    GlobalInit();
    auto s = std::make_shared<Settings>();
    s->secure = options.secure;
    s->timeoutMillis = static_cast<long>(options.timeout.count());
    s->httpProxy = EnvAny("HTTP_PROXY", "http_proxy");
    s->httpsProxy = EnvAny("HTTPS_PROXY", "https_proxy");
    const std::string noProxy = EnvAny("NO_PROXY", "no_proxy");
    s->noProxy = noProxy.empty() ? std::string(kLoopbackNoProxy) : noProxy + "," + std::string(kLoopbackNoProxy);
    return std::make_shared<CurlClient>(std::move(s));
}

std::shared_ptr<Client> NewClient(bool secure) { return secure ? NewSecureClient() : NewInsecureClient(); }
std::shared_ptr<Client> NewSecureClient() { return NewClientWithOptions({.secure = true}); }
std::shared_ptr<Client> NewInsecureClient() { return NewClientWithOptions({.secure = false}); }

void ShutdownClients() {
    asio::thread_pool* pool = nullptr;
    {
        std::lock_guard lock(gPoolMutex);
        gShutDown = true;
        pool = gPool;
    }
    // Waits for the calls in progress; later calls fail at once.
    if (pool != nullptr) pool->join();
}

}  // namespace mno::httphelper
