#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <future>
#include <unordered_map>

#include <curl/curl.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "common/text.h"
#include "httphelper/curl_client.h"
#include "platform/tls.h"

namespace mno::httphelper {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr long kMaxRedirects = 10;
// Loopback hosts never go through a proxy.
constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.0/8,::1";

using Completion = asio::any_completion_handler<void(Result<OutboundResponse>)>;

struct Settings {
    bool secure = true;
    long timeoutMillis = 0;
    std::size_t maxReplyBytes = 0;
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

bool HasHeader(const OutboundRequest& r, std::string_view name) {
    return std::any_of(r.headers.begin(), r.headers.end(),
                       [&](const auto& h) { return text::EqualsIgnoreCase(h.first, name); });
}

// Go's url.Error form: `Post "http://host/path": <reason>`.
Error Failure(const OutboundRequest& request, std::string_view reason) {
    std::string op = request.method.empty() ? std::string("Get") : text::ToLower(request.method);
    op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
    return Error::New(op + " " + text::Quote(request.url) + ": " + std::string(reason));
}

// libcurl's process-wide set-up (TLS library, sockets), once; thread-safe since
// 7.84. Its result: a client whose set-up failed fails every call with it.
CURLcode GlobalInit() {
    static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
    return initialized;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One call, from Do until its handler is handed the result.
struct Transfer {
    Transfer(OutboundRequest r, Completion h, asio::any_io_executor w)
        : request(std::move(r)), handler(std::move(h)), work(std::move(w)) {}

    const OutboundRequest request;
    // Below: touched only on the client's strand.
    Completion handler;
    asio::any_io_executor work;  // the handler's executor, kept busy until the call completes
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::string body;
    std::size_t maxBody = 0;
    bool tooLarge = false;
    bool added = false;  // in the multi handle
    bool done = false;
    char errbuf[CURL_ERROR_SIZE] = {};
};

size_t OnWrite(char* data, size_t size, size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const size_t n = size * count;
    // Stop as soon as the (decompressed) body would pass the cap: a small
    // compressed reply can inflate to any size.
    if (n > t->maxBody - std::min(t->maxBody, t->body.size())) {
        t->tooLarge = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

// A socket libcurl uses, watched on the client's strand.
struct Watched {
    explicit Watched(const asio::any_io_executor& ex) : socket(ex) {}
    tcp::socket socket;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits libcurl asked for
    bool readWaiting = false;
    bool writeWaiting = false;
    bool closed = false;
    // A descriptor libcurl opened itself (the resolver's wake-up pair): a copy
    // of it is watched; libcurl closes the original.
    bool foreign = false;
};

}  // namespace

struct CurlClient::Impl : std::enable_shared_from_this<Impl> {
    Impl(const asio::any_io_executor& executor, Settings s)
        : strand(asio::make_strand(executor)), timer(strand), settings(std::move(s)) {
        GlobalInit();
        multi = curl_multi_init();
        if (multi != nullptr) {
            // Without its socket and timer callbacks the multi handle would never
            // drive a transfer: calls would wait forever. Such a client fails them.
            const CURLMcode codes[] = {curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket),
                                       curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this),
                                       curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer),
                                       curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this)};
            for (const CURLMcode code : codes) {
                if (code == CURLM_OK) continue;
                setupError =
                    std::string("libcurl refused the multi handle's callbacks: ") + curl_multi_strerror(code);
                curl_multi_cleanup(multi);
                multi = nullptr;
                break;
            }
        } else {
            setupError = "libcurl could not make a multi handle";
        }
    }

    // Below: every member is touched only on the strand, except `stopped`.
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    const Settings settings;
    CURLM* multi = nullptr;
    std::string setupError;  // why multi is null after construction (set once, in the constructor)
    std::unordered_map<curl_socket_t, std::shared_ptr<Watched>> sockets;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
    std::atomic<bool> stopped{false};

    // Any thread: queues the call on the strand; the handler's cancellation slot aborts it.
    void Start(OutboundRequest request, Completion handler, asio::any_io_executor work) {
        auto t = std::make_shared<Transfer>(std::move(request), std::move(handler), std::move(work));
        auto slot = asio::get_associated_cancellation_slot(t->handler);
        if (slot.is_connected()) {
            slot.assign(
                [self = shared_from_this(), weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
                    asio::post(self->strand, [self, weak] {
                        if (auto t = weak.lock())
                            self->Complete(*t, Fail(Failure(t->request, "context canceled")));
                    });
                });
        }
        asio::post(strand, [self = shared_from_this(), t] { self->Add(t); });
    }

    void Add(const std::shared_ptr<Transfer>& t) {
        if (stopped || multi == nullptr) {
            return Complete(*t,
                            Fail(Failure(t->request, setupError.empty() ? "client is stopped" : setupError)));
        }
        if (t->done) return;  // cancelled before it started
        if (const CURLcode init = GlobalInit(); init != CURLE_OK) {
            return Complete(*t, Fail(Failure(t->request, std::string("libcurl could not be set up: ") +
                                                             curl_easy_strerror(init))));
        }
        t->easy.reset(curl_easy_init());
        if (!t->easy) return Complete(*t, Fail(Failure(t->request, "cannot create a transfer")));
        if (auto configured = Configure(*t); !configured) {
            return Complete(
                *t, Fail(Failure(t->request, "cannot create a transfer: " + configured.error().Message())));
        }
        if (const CURLMcode mc = curl_multi_add_handle(multi, t->easy.get()); mc != CURLM_OK) {
            return Complete(*t, Fail(Failure(t->request, curl_multi_strerror(mc))));
        }
        t->added = true;
        transfers.emplace(t->easy.get(), t);
    }

    // Sets every option of the call; the first option libcurl refuses (an
    // option this libcurl does not know, memory) fails the call, rather than
    // letting it run without, say, its protocol limits.
    Status Configure(Transfer& t) {
        CURL* h = t.easy.get();
        CURLcode refused = CURLE_OK;
        const char* option = nullptr;
        const auto set = [&](const char* name, CURLoption opt, auto value) {
            const CURLcode code = curl_easy_setopt(h, opt, value);
            if (code != CURLE_OK && refused == CURLE_OK) {
                refused = code;
                option = name;
            }
        };
        const OutboundRequest& r = t.request;
        const Settings& s = settings;
        t.maxBody = s.maxReplyBytes;
        set("CURLOPT_PRIVATE", CURLOPT_PRIVATE, &t);
        set("CURLOPT_URL", CURLOPT_URL, r.url.c_str());
        set("CURLOPT_ERRORBUFFER", CURLOPT_ERRORBUFFER, t.errbuf);
        set("CURLOPT_NOSIGNAL", CURLOPT_NOSIGNAL, 1L);
        set("CURLOPT_TIMEOUT_MS", CURLOPT_TIMEOUT_MS, s.timeoutMillis);
        set("CURLOPT_FOLLOWLOCATION", CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
        set("CURLOPT_MAXREDIRS", CURLOPT_MAXREDIRS, kMaxRedirects);
        set("CURLOPT_PROTOCOLS_STR", CURLOPT_PROTOCOLS_STR, "http,https");
        set("CURLOPT_REDIR_PROTOCOLS_STR", CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        set("CURLOPT_ACCEPT_ENCODING", CURLOPT_ACCEPT_ENCODING, "gzip");
        set("CURLOPT_WRITEFUNCTION", CURLOPT_WRITEFUNCTION, OnWrite);
        set("CURLOPT_WRITEDATA", CURLOPT_WRITEDATA, &t);
        set("CURLOPT_OPENSOCKETFUNCTION", CURLOPT_OPENSOCKETFUNCTION, &Impl::OnOpenSocket);
        set("CURLOPT_OPENSOCKETDATA", CURLOPT_OPENSOCKETDATA, this);
        set("CURLOPT_CLOSESOCKETFUNCTION", CURLOPT_CLOSESOCKETFUNCTION, &Impl::OnCloseSocket);
        set("CURLOPT_CLOSESOCKETDATA", CURLOPT_CLOSESOCKETDATA, this);
        const bool verify = r.verifyTLS.value_or(s.secure);
        set("CURLOPT_SSL_VERIFYPEER", CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
        set("CURLOPT_SSL_VERIFYHOST", CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
        platform::ApplyTrustStore(h);

        // Our own proxy choice replaces libcurl's reading of the environment,
        // which ignores HTTP_PROXY in upper case.
        const std::string& proxy = StartsWithIgnoreCase(r.url, "https://")  ? s.httpsProxy
                                   : StartsWithIgnoreCase(r.url, "http://") ? s.httpProxy
                                                                            : std::string();
        set("CURLOPT_PROXY", CURLOPT_PROXY, proxy.c_str());
        set("CURLOPT_NOPROXY", CURLOPT_NOPROXY, s.noProxy.c_str());

        const std::string& method = r.method;
        if (method == "HEAD") {
            set("CURLOPT_NOBODY", CURLOPT_NOBODY, 1L);
        } else if ((method.empty() || method == "GET") && r.body.empty()) {
            set("CURLOPT_HTTPGET", CURLOPT_HTTPGET, 1L);
        } else {
            set("CURLOPT_POSTFIELDSIZE_LARGE", CURLOPT_POSTFIELDSIZE_LARGE,
                static_cast<curl_off_t>(r.body.size()));
            set("CURLOPT_POSTFIELDS", CURLOPT_POSTFIELDS, r.body.data());
            if (method != "POST")
                set("CURLOPT_CUSTOMREQUEST", CURLOPT_CUSTOMREQUEST, method.empty() ? "GET" : method.c_str());
        }

        std::vector<std::string> lines;
        for (const auto& [name, value] : r.headers) {
            // "Name;" is how libcurl sends a header with an empty value.
            lines.push_back(value.empty() ? name + ";" : name + ": " + value);
        }
        lines.emplace_back("Expect:");  // no 100-continue round trip for larger bodies
        if (!HasHeader(r, "Content-Type"))
            lines.emplace_back("Content-Type:");  // no implicit form content type
        for (const auto& line : lines) {
            curl_slist* next = curl_slist_append(t.headers.get(), line.c_str());
            if (next == nullptr) return Fail("cannot build the request headers");
            (void)t.headers.release();
            t.headers.reset(next);
        }
        set("CURLOPT_HTTPHEADER", CURLOPT_HTTPHEADER, t.headers.get());
        if (refused != CURLE_OK) return Fail(std::string(option) + ": " + curl_easy_strerror(refused));
        return {};
    }

    // Hands the result to the call's handler on the handler's own executor. The
    // transfer leaves the multi handle first: an unfinished one closes its
    // connection, so the peer sees the call end.
    void Complete(Transfer& t, Result<OutboundResponse> result) {
        if (t.done) return;
        t.done = true;
        if (t.added) {
            transfers.erase(t.easy.get());
            curl_multi_remove_handle(multi, t.easy.get());
            t.added = false;
        }
        t.easy.reset();
        t.headers.reset();
        asio::post(t.work, [handler = std::move(t.handler), result = std::move(result)]() mutable {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(std::move(result));
        });
        t.work = asio::any_io_executor();
    }

    void Finish(Transfer& t, CURLcode code) {
        if (t.tooLarge) {
            return Complete(
                t, Fail(Failure(t.request, "reply body exceeds " + std::to_string(t.maxBody) + " bytes")));
        }
        if (code != CURLE_OK) {
            return Complete(
                t, Fail(Failure(t.request, t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(code))));
        }
        long status = 0;
        curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        Complete(t, OutboundResponse{static_cast<int>(status), std::move(t.body)});
    }

    // Lets libcurl act on a socket event (or its timeout), then completes what finished.
    void Action(curl_socket_t s, int events) {
        if (multi == nullptr) return;
        int running = 0;
        curl_multi_socket_action(multi, s, events, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            const CURLcode code = msg->data.result;
            auto it = transfers.find(msg->easy_handle);
            if (it == transfers.end()) continue;
            auto t = it->second;  // keeps it alive through Complete
            Finish(*t, code);
        }
    }

    // Starts the waits libcurl asked for that are not pending yet.
    void Arm(curl_socket_t s, const std::shared_ptr<Watched>& w) {
        if (w->closed) return;
        if ((w->wanted & CURL_POLL_IN) != 0 && !w->readWaiting) {
            w->readWaiting = true;
            w->socket.async_wait(
                tcp::socket::wait_read,
                asio::bind_executor(strand, [self = shared_from_this(), s, w](boost::system::error_code ec) {
                    w->readWaiting = false;
                    self->OnReady(s, w, ec, CURL_POLL_IN, CURL_CSELECT_IN);
                }));
        }
        if ((w->wanted & CURL_POLL_OUT) != 0 && !w->writeWaiting) {
            w->writeWaiting = true;
            w->socket.async_wait(
                tcp::socket::wait_write,
                asio::bind_executor(strand, [self = shared_from_this(), s, w](boost::system::error_code ec) {
                    w->writeWaiting = false;
                    self->OnReady(s, w, ec, CURL_POLL_OUT, CURL_CSELECT_OUT);
                }));
        }
    }

    void OnReady(curl_socket_t s, const std::shared_ptr<Watched>& w, boost::system::error_code ec, int poll,
                 int select) {
        if (w->closed) return;
        if (ec == asio::error::operation_aborted) {
            // Cancelled because libcurl stopped wanting this event; it may want it again by now.
            Arm(s, w);
            return;
        }
        if ((w->wanted & poll) == 0) return;
        Action(s, ec ? CURL_CSELECT_ERR : select);
        if (!ec) Arm(s, w);
    }

    // ---- libcurl's callbacks; all run inside a libcurl call on the strand ----

    static curl_socket_t OnOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
        auto* self = static_cast<Impl*>(clientp);
        if (purpose != CURLSOCKTYPE_IPCXN || (address->family != AF_INET && address->family != AF_INET6)) {
            return CURL_SOCKET_BAD;
        }
        auto w = std::make_shared<Watched>(self->strand);
        boost::system::error_code ec;
        w->socket.open(address->family == AF_INET ? tcp::v4() : tcp::v6(), ec);
        if (ec) return CURL_SOCKET_BAD;
        const curl_socket_t s = w->socket.native_handle();
        // A stale entry under the same number (a foreign descriptor libcurl has
        // closed by now) gives way.
        if (auto it = self->sockets.find(s); it != self->sockets.end()) self->Forget(it);
        self->sockets.emplace(s, std::move(w));
        return s;
    }

    static int OnCloseSocket(void* clientp, curl_socket_t s) {
        auto* self = static_cast<Impl*>(clientp);
        auto it = self->sockets.find(s);
        if (it == self->sockets.end() || it->second->foreign) {
            if (it != self->sockets.end()) self->Forget(it);
#ifdef _WIN32
            return closesocket(s);
#else
            return ::close(s);
#endif
        }
        it->second->closed = true;
        boost::system::error_code ignored;
        it->second->socket.close(ignored);
        self->sockets.erase(it);
        return 0;
    }

    static int OnSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
        auto* self = static_cast<Impl*>(userp);
        auto it = self->sockets.find(s);
        if (what == CURL_POLL_REMOVE) {
            if (it == self->sockets.end()) return 0;
            if (it->second->foreign) {
                self->Forget(it);
            } else {
                it->second->wanted = 0;
                boost::system::error_code ignored;
                it->second->socket.cancel(ignored);
            }
            return 0;
        }
        if (it == self->sockets.end()) {
            auto w = std::make_shared<Watched>(self->strand);
            w->foreign = true;
#ifdef _WIN32
            const curl_socket_t watched = s;
#else
            // A copy of the descriptor is watched: libcurl may close its own
            // before it says so, and the number may come back at once as a new
            // socket, which must not lose its registration to ours.
            const int watched = ::dup(s);
            if (watched < 0) return -1;
#endif
            boost::system::error_code ec;
            w->socket.assign(tcp::v4(), watched, ec);
            if (ec) {
#ifndef _WIN32
                ::close(watched);
#endif
                return -1;
            }
            it = self->sockets.emplace(s, std::move(w)).first;
        }
        const auto w = it->second;
        const int before = w->wanted;
        w->wanted = what;
        if ((before & ~what) != 0) {
            // An event no longer wanted: its wait ends as cancelled and re-arms what is wanted.
            boost::system::error_code ignored;
            w->socket.cancel(ignored);
        }
        self->Arm(s, w);
        return 0;
    }

    static int OnTimer(CURLM*, long timeoutMillis, void* userp) {
        auto* self = static_cast<Impl*>(userp);
        if (timeoutMillis < 0) {
            self->timer.cancel();
            return 0;
        }
        self->timer.expires_after(std::chrono::milliseconds(timeoutMillis));
        self->timer.async_wait(
            asio::bind_executor(self->strand, [weak = self->weak_from_this()](boost::system::error_code ec) {
                if (auto self = weak.lock(); self && !ec) self->Action(CURL_SOCKET_TIMEOUT, 0);
            }));
        return 0;
    }

    // Stops watching a socket: ours are closed; of a foreign one only our copy
    // goes (on Windows the descriptor itself is watched and just released).
    void Forget(std::unordered_map<curl_socket_t, std::shared_ptr<Watched>>::iterator it) {
        auto& w = *it->second;
        w.closed = true;
        boost::system::error_code ignored;
#ifdef _WIN32
        if (w.foreign) {
            w.socket.cancel(ignored);
            (void)w.socket.release(ignored);
            sockets.erase(it);
            return;
        }
#endif
        w.socket.close(ignored);
        sockets.erase(it);
    }

    // On the strand (or with no thread running the context): aborts every call, drops every connection.
    void Shutdown() {
        if (stopped.exchange(true)) return;
        std::vector<std::shared_ptr<Transfer>> left;
        for (auto& [easy, t] : transfers) left.push_back(t);
        for (auto& t : left) Complete(*t, Fail(Failure(t->request, "client is stopped")));
        if (multi != nullptr) {
            curl_multi_cleanup(multi);  // closes the cached connections through OnCloseSocket
            multi = nullptr;
        }
        while (!sockets.empty()) Forget(sockets.begin());
        timer.cancel();
    }
};

CurlClient::CurlClient(asio::any_io_executor executor, ClientOptions options) {
    Settings s;
    s.secure = options.secure;
    s.timeoutMillis = static_cast<long>(options.timeout.count());
    s.maxReplyBytes = options.maxReplyBytes;
    s.httpProxy = EnvAny("HTTP_PROXY", "http_proxy");
    s.httpsProxy = EnvAny("HTTPS_PROXY", "https_proxy");
    const std::string noProxy = EnvAny("NO_PROXY", "no_proxy");
    s.noProxy =
        noProxy.empty() ? std::string(kLoopbackNoProxy) : noProxy + "," + std::string(kLoopbackNoProxy);
    impl_ = std::make_shared<Impl>(executor, std::move(s));
}

CurlClient::~CurlClient() {
    if (!impl_->stopped) impl_->Shutdown();
}

asio::awaitable<Result<OutboundResponse>> CurlClient::Do(OutboundRequest request) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        co_return Fail(Failure(request, "context canceled"));
    if (impl_->stopped) co_return Fail(Failure(request, "client is stopped"));
    // Named, not a temporary of the co_await expression: GCC 12 may destroy those too early.
    auto initiation = [impl = impl_](auto handler, OutboundRequest r) {
        asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler, impl->strand),
                                                  asio::execution::outstanding_work.tracked);
        impl->Start(std::move(r), Completion(std::move(handler)), std::move(work));
    };
    auto result =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<OutboundResponse>)>(
            std::move(initiation), asio::use_awaitable, std::move(request));
    co_return result;
}

void CurlClient::Stop() {
    std::promise<void> done;
    auto future = done.get_future();
    asio::dispatch(impl_->strand, [impl = impl_, &done] {
        impl->Shutdown();
        done.set_value();
    });
    future.wait();
}

std::shared_ptr<CurlClient> NewClient(asio::any_io_executor executor, bool secure) {
    return std::make_shared<CurlClient>(std::move(executor), ClientOptions{.secure = secure});
}

}  // namespace mno::httphelper
