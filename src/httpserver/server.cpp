#include "httpserver/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "helpers/fail_on_error.h"
#include "platform/errors.h"

namespace mno::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::int64_t kDefaultHeaderLimit = 1 << 20;
// After a reply that leaves request bytes unread (a refused header block or
// body, a cut body), the connection reads and drops what still arrives for this
// long before it closes: closing a socket with unread data resets the
// connection, and the reset can destroy the reply before the client has read
// it. Only time bounds the drain: a byte limit would close, and reset, a fast
// sender's connection within milliseconds.
constexpr auto kLingerTime = std::chrono::seconds(1);
// The TLS handshake's bound when neither the header nor the request read timeout is set.
constexpr auto kHandshakeFallbackTimeout = std::chrono::seconds(10);
// A reply written by the connection itself (400, 431) is small.
constexpr auto kConnectionErrorWriteTimeout = std::chrono::seconds(5);
// The first byte of a TLS alert record (close_notify among them).
constexpr unsigned char kTLSAlertRecord = 0x15;

using Clock = std::chrono::steady_clock;

bool Positive(std::chrono::milliseconds d) {
    return d.count() > 0;
}

// RFC 9112 section 6.1: a server that does not understand a transfer coding
// answers 400 and closes; the only one this server reads is "chunked", alone.
// Section 6.1 also forbids Transfer-Encoding on HTTP/1.0, whose framing it
// would confuse. Section 3.2: more than one Host is a bad request.
std::optional<std::string_view> FramingError(const http::request_parser<http::string_body>::value_type& h) {
    std::size_t hosts = 0;
    for (auto it = h.find(http::field::host); it != h.end() && it->name() == http::field::host; ++it) ++hosts;
    if (hosts > 1) return "400 Bad Request: too many Host headers";
    std::size_t codings = 0;
    bool chunkedOnly = true;
    for (auto [it, end] = h.equal_range(http::field::transfer_encoding); it != end; ++it) {
        ++codings;
        std::string_view v = it->value();
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (!beast::iequals(v, "chunked")) chunkedOnly = false;
    }
    if (codings == 0) return std::nullopt;
    if (codings > 1 || !chunkedOnly || h.version() < 11)
        return "400 Bad Request: unsupported transfer encoding";
    return std::nullopt;
}

// Lower-cases the first letter of a system message, as network errors are usually printed.
std::string LowerFirst(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// The "Date" header value, formatted once per second per thread.
const std::string& HttpDate() {
    thread_local std::time_t cachedSecond = 0;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        std::tm tm{};
#ifdef _WIN32
        gmtime_s(&tm, &now);
#else
        gmtime_r(&now, &tm);
#endif
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached = buf;
        cachedSecond = now;
    }
    return cached;
}

// A reply written by the connection itself, before any handler runs.
std::string ConnectionError(std::string_view status) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: text/plain; charset=utf-8\r\nServer: ";
    out += kServerName;
    out += "\r\nConnection: close\r\n\r\n";
    out += status;
    return out;
}

struct Endpoint {
    std::optional<tcp::endpoint> endpoint;  // empty: every local address
    unsigned short port = 0;
};

Result<Endpoint> ParseListen(std::string_view listen) {
    const auto colon = listen.rfind(':');
    if (colon == std::string_view::npos)
        return Fail("address " + std::string(listen) + ": missing port in address");
    std::string host(listen.substr(0, colon));
    const std::string portText(listen.substr(colon + 1));
    unsigned long port = 0;
    if (portText.empty()) {
        port = 0;
    } else {
        for (const char c : portText) {
            if (c < '0' || c > '9') return Fail("lookup tcp/" + portText + ": unknown port");
        }
        if (portText.size() > 5 || (port = std::stoul(portText)) > 65535) {
            return Fail("address " + portText + ": invalid port");
        }
    }
    Endpoint ep;
    ep.port = static_cast<unsigned short>(port);
    if (!host.empty()) {
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        boost::system::error_code ec;
        auto addr = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
        if (ec) return Fail("lookup " + host + ": no such host");
        ep.endpoint = tcp::endpoint(addr, ep.port);
    }
    return ep;
}

}  // namespace

struct Listener::Impl : std::enable_shared_from_this<Impl> {
    // Where a connection is; a stop closes the connections that are not Handling.
    enum class Phase { Reading, Handling, Idle };

    static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();

    // One accepted connection; its fields are touched only on its strand (the
    // shutdown reads them from a post to it).
    struct Conn {
        tcp::socket* socket = nullptr;  // valid while `alive`
        bool alive = true;
        bool tls = false;
        Phase phase = Phase::Reading;
        asio::any_io_executor strand;
        // Bound to the connection coroutine: emitted when the peer hangs up
        // while the handler runs, it cancels the handler's pending operation.
        asio::cancellation_signal cancel;
        bool watching = false;   // a peek for the peer's hang-up is pending
        bool inHandler = false;  // the handler of the current request has not returned
        bool peerGone = false;
        unsigned char peeked = 0;
        // When the current wait must end, in steady-clock ticks (kNever: no
        // limit). Set on the strand, read by the listener's sweep.
        std::atomic<Clock::rep> deadline{kNever};
    };

    Impl(asio::io_context& io, std::shared_ptr<logger::Logger> log, ListenerConfig cfg, Handler h)
        : ioc(io),
          logger(std::move(log)),
          config(std::move(cfg)),
          handler(std::move(h)),
          acceptor(asio::make_strand(io)),
          sweepTimer(acceptor.get_executor()),
          sweepTick(SweepTick(config)),
          slotFree(acceptor.get_executor()) {}

    asio::io_context& ioc;
    std::shared_ptr<logger::Logger> logger;
    ListenerConfig config;
    Handler handler;
    tcp::acceptor acceptor;
    std::optional<asio::ssl::context> tls;
    std::atomic<bool> stopping{false};

    // Deadlines are enforced by one sweep per listener instead of a timer per
    // wait: while the listener has connections, every tick closes those whose
    // deadline has passed. A tick is a tenth of the shortest limit, within
    // [10 ms, 100 ms], so a deadline is kept to within a tick.
    asio::steady_timer sweepTimer;  // on the acceptor's strand
    const Clock::duration sweepTick;

    // Connections accepted and not yet ended; at the limit the accept loop
    // waits on slotFree (on the acceptor's strand), which an end wakes.
    std::atomic<std::int64_t> open{0};
    asio::steady_timer slotFree;

    std::mutex mu;  // guards conns and sweeping
    std::unordered_set<std::shared_ptr<Conn>> conns;
    bool sweeping = false;  // a sweep tick is pending

    static Clock::duration SweepTick(const ListenerConfig& c) {
        Clock::duration shortest = kLingerTime;
        for (const auto d : {c.limits.ReadHeaderTimeout, c.limits.ReadTimeout, c.limits.WriteTimeout,
                             c.limits.IdleTimeout}) {
            if (Positive(d)) shortest = std::min<Clock::duration>(shortest, d);
        }
        return std::clamp<Clock::duration>(shortest / 10, std::chrono::milliseconds(10),
                                           std::chrono::milliseconds(100));
    }

    std::size_t HeaderLimit() const {
        return static_cast<std::size_t>(config.limits.HeaderMaxBytes > 0 ? config.limits.HeaderMaxBytes
                                                                         : kDefaultHeaderLimit);
    }

    void Open() {
        auto ep = ParseListen(config.listen);
        if (!ep)
            helpers::Fatal(Error::Wrap("listen tcp " + config.listen + ": ", ep.error()),
                           config.name + ", fail open port");
        boost::system::error_code ec;
        const auto failOpen = [&](std::string_view op) {
            helpers::Fatal(Error::New("listen tcp " + config.listen + ": " + std::string(op) + ": " +
                                      LowerFirst(platform::ErrorText(ec))),
                           config.name + ", fail open port");
        };
        tcp::endpoint endpoint;
        if (ep->endpoint) {
            endpoint = *ep->endpoint;
            acceptor.open(endpoint.protocol(), ec);
        } else {
            // Every local address: dual-stack IPv6 when the system has it, else IPv4.
            endpoint = tcp::endpoint(tcp::v6(), ep->port);
            acceptor.open(tcp::v6(), ec);
            if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
            if (ec) {
                boost::system::error_code ignored;
                acceptor.close(ignored);
                endpoint = tcp::endpoint(tcp::v4(), ep->port);
                ec.clear();
                acceptor.open(tcp::v4(), ec);
            }
        }
        if (ec) failOpen("socket");
#ifdef _WIN32
        // On Windows SO_REUSEADDR would let this socket share a port that another process
        // listens on; exclusive use makes a port in use fail here as it does elsewhere.
        acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
        acceptor.bind(endpoint, ec);
        if (ec) failOpen("bind");
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) failOpen("listen");
    }

    void LoadTLS() {
        for (const auto* file : {&config.certFile, &config.keyFile}) {
            std::ifstream in(*file);
            if (!in) {
                helpers::Fatal(Error::New("open " + *file + ": " + LowerFirst(std::strerror(errno))),
                               config.name + ", fail start");
            }
        }
        tls.emplace(asio::ssl::context::tls_server);
        tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
        boost::system::error_code ec;
        tls->use_certificate_chain_file(config.certFile, ec);
        if (!ec) tls->use_private_key_file(config.keyFile, asio::ssl::context::pem, ec);
        if (ec) {
            helpers::Fatal(Error::New("tls: failed to load the key pair " + config.certFile + ", " +
                                      config.keyFile + ": " + ec.message()),
                           config.name + ", fail start");
        }
    }

    void Register(const std::shared_ptr<Conn>& c) {
        std::lock_guard lock(mu);
        conns.insert(c);
        if (!sweeping) {
            sweeping = true;
            asio::post(sweepTimer.get_executor(), [self = shared_from_this()] { Sweep(self); });
        }
    }

    // One tick of the deadline sweep; ends when the listener has no connection
    // left (the next Register starts it again).
    static void Sweep(const std::shared_ptr<Impl>& self) {
        self->sweepTimer.expires_after(self->sweepTick);
        self->sweepTimer.async_wait([self](const boost::system::error_code& ec) {
            std::lock_guard lock(self->mu);
            if (ec || self->conns.empty()) {
                self->sweeping = false;
                return;
            }
            const auto now = Clock::now().time_since_epoch().count();
            for (const auto& c : self->conns) {
                if (c->deadline.load(std::memory_order_relaxed) > now) continue;
                asio::post(c->strand, [c, now] {
                    // The connection may have moved on to a later deadline since.
                    if (!c->alive || c->socket == nullptr ||
                        c->deadline.load(std::memory_order_relaxed) > now)
                        return;
                    c->deadline.store(kNever, std::memory_order_relaxed);
                    boost::system::error_code ignored;
                    c->socket->close(ignored);
                });
            }
            Sweep(self);
        });
    }

    void Unregister(const std::shared_ptr<Conn>& c) {
        std::lock_guard lock(mu);
        conns.erase(c);
    }

    // Accepts until the stop. A failed accept (out of descriptors, an aborted
    // handshake) is logged and retried after a growing pause; nothing ends the
    // loop silently: an exception escaping it ends the process (see Run).
    asio::awaitable<void> Accept() {
        auto self = shared_from_this();
        asio::steady_timer backoff(acceptor.get_executor());
        auto delay = std::chrono::milliseconds(5);
        while (!stopping) {
            // At the limit the listener stops accepting: new connections wait
            // in the backlog and those open are served. The wait is also
            // bounded, in case a wake-up came between the check and the wait.
            while (config.maxConnections > 0 && open.load() >= config.maxConnections && !stopping) {
                slotFree.expires_after(std::chrono::milliseconds(500));
                co_await slotFree.async_wait(kUseTuple);
            }
            if (stopping) break;
            auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kUseTuple);
            if (ec) {
                if (ec == asio::error::operation_aborted || stopping || !acceptor.is_open()) break;
                logger->Errorf("{}, accept error: {}", config.name, LowerFirst(ec.message()));
                backoff.expires_after(delay);
                co_await backoff.async_wait(kUseTuple);
                delay = std::min(delay * 2, std::chrono::milliseconds(1000));
                continue;
            }
            delay = std::chrono::milliseconds(5);
            ++open;
            try {
                Spawn(self, std::move(socket));
            } catch (const std::exception& e) {
                --open;
                logger->Errorf("{}, connection error: {}", config.name, e.what());
            }
        }
    }

    static void Spawn(const std::shared_ptr<Impl>& self, tcp::socket socket) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn = std::make_shared<Conn>();
        conn->strand = socket.get_executor();
        conn->tls = self->tls.has_value();
        auto slot = conn->cancel.slot();
        asio::co_spawn(conn->strand, self->Connection(self, conn, std::move(socket)),
                       asio::bind_cancellation_slot(slot, [self, conn](const std::exception_ptr& e) {
                           if (!e) return;
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               self->logger->Errorf("{}, connection error: {}", self->config.name, ex.what());
                           } catch (...) {
                               self->logger->Errorf("{}, connection error", self->config.name);
                           }
                       }));
    }

    std::string RemoteText(const tcp::socket& socket) {
        boost::system::error_code ec;
        const auto ep = socket.remote_endpoint(ec);
        if (ec) return {};
        const auto addr = ep.address();
        if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
            return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string() + ":" +
                   std::to_string(ep.port());
        }
        if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
        return addr.to_string() + ":" + std::to_string(ep.port());
    }

    asio::awaitable<void> Connection(std::shared_ptr<Impl> keepAlive, std::shared_ptr<Conn> conn,
                                     tcp::socket socket) {
        (void)keepAlive;  // keeps the listener state alive while the connection runs
        // A hang-up emits cancellation; the operations it ends report it as
        // their own error instead of an exception at the next co_await.
        co_await asio::this_coro::throw_if_cancelled(false);
        const std::string remote = RemoteText(socket);
        Register(conn);
        try {
            if (tls) {
                beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls);
                conn->socket = &beast::get_lowest_layer(stream);
                // Bounded whatever the settings: a client that never finishes
                // its handshake must not hold a descriptor.
                const auto handshake = Positive(config.limits.ReadHeaderTimeout)
                                           ? config.limits.ReadHeaderTimeout
                                       : Positive(config.limits.ReadTimeout)
                                           ? config.limits.ReadTimeout
                                           : std::chrono::milliseconds(kHandshakeFallbackTimeout);
                DeadlineAfter(*conn, handshake);
                auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
                if (!ec) co_await Serve(stream, conn, remote);
            } else {
                conn->socket = &socket;
                co_await Serve(socket, conn, remote);
            }
        } catch (const std::exception& e) {
            logger->Errorf("{}, connection error: {}", config.name, e.what());
        }
        conn->alive = false;
        conn->socket = nullptr;
        Unregister(conn);
        if (open.fetch_sub(1) == config.maxConnections) {
            asio::post(slotFree.get_executor(), [self = shared_from_this()] { self->slotFree.cancel(); });
        }
    }

    // Watches for the peer's hang-up while the handler runs, without taking
    // any byte: a peek that finds the end of the stream (or a reset, or a TLS
    // alert such as close_notify) cancels the handler. A peek that finds data
    // (a pipelined request) ends the watch; the data stays for the next read.
    static void WatchPeer(const std::shared_ptr<Conn>& conn) {
        conn->watching = true;
        conn->socket->async_receive(asio::buffer(&conn->peeked, 1), tcp::socket::message_peek,
                                    [conn](const boost::system::error_code& ec, std::size_t n) {
                                        if (ec == asio::error::operation_aborted) return;  // EndWatch
                                        conn->watching = false;
                                        if (conn->phase != Phase::Handling) return;
                                        if (!ec && n > 0 && !(conn->tls && conn->peeked == kTLSAlertRecord))
                                            return;
                                        conn->peerGone = true;
                                        conn->cancel.emit(asio::cancellation_type::terminal);
                                    });
    }

    void EndWatch(Conn& conn) {
        if (!conn.watching || conn.socket == nullptr) return;
        conn.watching = false;
        boost::system::error_code ignored;
        conn.socket->cancel(ignored);
    }

    // Sets the deadline of the connection's next waits; none when unset. A
    // connection past its deadline is closed by the sweep, which ends the
    // pending operation with operation_aborted.
    static void Deadline(Conn& conn, std::optional<Clock::time_point> at) {
        conn.deadline.store(at ? at->time_since_epoch().count() : kNever, std::memory_order_relaxed);
    }
    static void DeadlineAfter(Conn& conn, Clock::duration d) {
        Deadline(conn, Clock::now() + d);
    }

    // The earlier of start + a and start + b, counting only the positive ones.
    static std::optional<Clock::time_point> Earliest(
        Clock::time_point start, std::chrono::milliseconds a,
        std::chrono::milliseconds b = std::chrono::milliseconds(0)) {
        std::optional<Clock::time_point> at;
        for (const auto d : {a, b}) {
            if (Positive(d) && (!at || start + d < *at)) at = start + d;
        }
        return at;
    }

    template <class Stream>
    asio::awaitable<void> Serve(Stream& stream, const std::shared_ptr<Conn>& connPtr,
                                const std::string& remote) {
        Conn& conn = *connPtr;
        beast::flat_buffer buffer;
        auto& lowest = beast::get_lowest_layer(stream);
        std::string header;  // the reply's header block, its capacity kept across requests
        // For the first request the header timeout runs from the accept (after
        // the TLS handshake); for later ones from their first byte.
        for (bool first = true;; first = false) {
            if (!first) {
                conn.phase = Phase::Idle;
                if (stopping) co_return;
                if (buffer.size() == 0) {
                    Deadline(conn, Earliest(Clock::now(), config.limits.IdleTimeout));
                    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kUseTuple);
                    if (ec) co_return;
                    buffer.commit(n);
                }
                conn.phase = Phase::Reading;
            }
            const auto start = Clock::now();

            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(HeaderLimit(), UINT32_MAX)));
            parser.body_limit(
                static_cast<std::uint64_t>(std::max<std::int64_t>(config.limits.BodyMaxBytes, 0)));
            Deadline(conn, Earliest(start, config.limits.ReadHeaderTimeout, config.limits.ReadTimeout));
            bool bodyTooLarge = false;
            {
                auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
                if (ec == http::error::body_limit) {
                    // A Content-Length above the body limit fails the read once every
                    // field is parsed: the header is whole, the body is never read.
                    bodyTooLarge = true;
                } else if (ec) {
                    // A header block cut by its deadline or by the peer is owed no reply.
                    if (ec == http::error::header_limit) {
                        co_await RefuseAndClose(stream, conn, "431 Request Header Fields Too Large");
                    } else if (ec != http::error::end_of_stream && ec != http::error::partial_message &&
                               ec != asio::error::bad_descriptor && ec != asio::error::operation_aborted &&
                               ec != asio::error::eof && ec != asio::error::connection_reset &&
                               ec.category() != asio::error::get_ssl_category() && buffer.size() > 0) {
                        co_await RefuseAndClose(stream, conn, "400 Bad Request");
                    }
                    co_return;
                }
            }
            if (auto bad = FramingError(parser.get())) {
                co_await RefuseAndClose(stream, conn, *bad);
                co_return;
            }
            if (parser.get().version() >= 11 && parser.get().find(http::field::host) == parser.get().end()) {
                co_await RefuseAndClose(stream, conn, "400 Bad Request: missing required Host header");
                co_return;
            }

            if (!bodyTooLarge && !parser.is_done()) {
                if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                    co_await WriteRaw(stream, conn, "HTTP/1.1 100 Continue\r\n\r\n");
                }
                // The whole request, body included, within the read timeout from its first byte.
                Deadline(conn, Earliest(start, config.limits.ReadTimeout));
                auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
                if (ec == http::error::body_limit) {
                    bodyTooLarge = true;
                } else if (ec) {
                    // A body cut by the deadline (its socket is closed by now) or by the peer ends the
                    // connection.
                    if (ec != asio::error::eof && ec != http::error::partial_message &&
                        ec != http::error::end_of_stream && ec != asio::error::connection_reset &&
                        ec != asio::error::bad_descriptor && ec != asio::error::operation_aborted) {
                        co_await RefuseAndClose(stream, conn, "400 Bad Request");
                    }
                    co_return;
                }
            }
            Deadline(conn, std::nullopt);

            Request req;
            req.msg = parser.release();
            req.remoteAddr = remote;
            req.scheme = config.tls ? "https" : "http";
            req.bodyTooLarge = bodyTooLarge;
            Response res;
            res.version(req.msg.version());
            if (auto st = ParseTarget(req); !st) {
                co_await RefuseAndClose(stream, conn, "400 Bad Request");
                co_return;
            }

            // A stop or a deadline may have closed the connection once the request
            // was read but before this coroutine resumed: such a request is not
            // handled, since its client gets no reply and so must not have it acted on.
            if (!lowest.is_open()) co_return;
            conn.phase = Phase::Handling;
            // The watch starts only once the handler waits for something: most
            // replies are made without waiting, and a peek costs a system call.
            conn.inHandler = true;
            asio::post(conn.strand, [connPtr] {
                if (connPtr->inHandler && !connPtr->watching && connPtr->socket != nullptr)
                    WatchPeer(connPtr);
            });
            try {
                co_await handler(req, res);
            } catch (const std::exception& e) {
                if (!conn.peerGone) logger->Errorf("{}, handler error: {}", config.name, e.what());
                res = Response{};
                res.version(req.msg.version());
                PlainError(res, http::status::internal_server_error, "Internal Server Error");
            }
            conn.inHandler = false;
            EndWatch(conn);
            // Nobody is left to read the reply.
            if (conn.peerGone) co_return;
            if (req.stream) {
                // A stream waits for events most of the time: the watch tells
                // it when its client has gone, so that its place is freed.
                if (!conn.watching && conn.socket != nullptr) WatchPeer(connPtr);
                co_await StreamReply(stream, conn, req, res);
                co_return;
            }

            const bool keepAlive = req.msg.keep_alive() && !bodyTooLarge && !stopping;
            res.keep_alive(keepAlive);
            if (res.find(http::field::date) == res.end()) res.set(http::field::date, HttpDate());
            res.prepare_payload();
            Deadline(conn, Earliest(Clock::now(), config.limits.WriteTimeout));
            // One write of the header block and the body (none for HEAD).
            header.clear();
            AppendHeader(header, res);
            const std::array<asio::const_buffer, 2> reply{
                asio::buffer(header),
                req.msg.method() == http::verb::head ? asio::const_buffer() : asio::buffer(res.body())};
            auto [ec, written] = co_await asio::async_write(stream, reply, kUseTuple);
            Deadline(conn, std::nullopt);
            if (!ec && bodyTooLarge) co_await Linger(stream, conn);
            if (ec || !keepAlive) {
                boost::system::error_code ignored;
                lowest.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }

    // A streaming reply: its header, then what the handler's stream writes,
    // each write within the write timeout, until the stream ends (the client
    // went away, or the listener stops); then the connection closes. The body
    // is delimited by the close.
    template <class Stream>
    asio::awaitable<void> StreamReply(Stream& stream, Conn& conn, Request& req, Response& res) {
        auto& lowest = beast::get_lowest_layer(stream);
        res.keep_alive(false);
        if (res.find(http::field::date) == res.end()) res.set(http::field::date, HttpDate());
        Deadline(conn, Earliest(Clock::now(), config.limits.WriteTimeout));
        std::string header;
        AppendHeader(header, res);
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(header), kUseTuple);
        Deadline(conn, std::nullopt);
        if (!ec) {
            struct Writer final : StreamWriter {
                Writer(Stream& s, Conn& c, Impl& l) : stream(s), conn(c), listener(l) {}
                asio::awaitable<bool> Write(std::string_view bytes) override {
                    const auto deadline =
                        listener.Earliest(Clock::now(), listener.config.limits.WriteTimeout);
                    listener.Deadline(conn, deadline);
                    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kUseTuple);
                    listener.Deadline(conn, std::nullopt);
                    stalled = ec && deadline && Clock::now() >= *deadline;
                    co_return !ec;
                }
                bool Stopping() const override { return listener.stopping || conn.peerGone; }
                bool Stalled() const override { return stalled; }
                bool stalled = false;
                Stream& stream;
                Conn& conn;
                Impl& listener;
            } writer(stream, conn, *this);
            co_await req.stream(writer);
        }
        boost::system::error_code ignored;
        lowest.shutdown(tcp::socket::shutdown_send, ignored);
    }

    // A reply of the connection itself, then the drain and close of Linger, so
    // that the reply reaches the client before the close.
    template <class Stream>
    asio::awaitable<void> RefuseAndClose(Stream& stream, Conn& conn, std::string_view status) {
        co_await WriteRaw(stream, conn, ConnectionError(status));
        co_await Linger(stream, conn);
    }

    // Ends sending, then drops what the client still sends (see kLingerTime).
    template <class Stream>
    asio::awaitable<void> Linger(Stream& stream, Conn& conn) {
        auto& lowest = beast::get_lowest_layer(stream);
        boost::system::error_code ignored;
        lowest.shutdown(tcp::socket::shutdown_send, ignored);
        DeadlineAfter(conn, kLingerTime);
        std::array<char, 16384> sink;
        while (true) {
            auto [ec, n] = co_await lowest.async_read_some(asio::buffer(sink), kUseTuple);
            if (ec) break;
        }
    }

    template <class Stream>
    asio::awaitable<void> WriteRaw(Stream& stream, Conn& conn, std::string text) {
        DeadlineAfter(conn, kConnectionErrorWriteTimeout);
        co_await asio::async_write(stream, asio::buffer(text), kUseTuple);
    }

    // Closes the connections not handling a request (or all of them when
    // force) from their strands: no reply is owed to one still reading.
    void CloseConnections(bool force) {
        std::vector<std::shared_ptr<Conn>> snapshot;
        {
            std::lock_guard lock(mu);
            snapshot.assign(conns.begin(), conns.end());
        }
        for (auto& c : snapshot) {
            asio::post(c->strand, [c, force] {
                if (c->alive && c->socket != nullptr && (force || c->phase != Phase::Handling)) {
                    boost::system::error_code ec;
                    c->socket->close(ec);
                }
            });
        }
    }

    std::size_t ConnectionCount() {
        std::lock_guard lock(mu);
        return conns.size();
    }
};

Listener::Listener(asio::io_context& ioc, std::shared_ptr<logger::Logger> logger, ListenerConfig config,
                   Handler handler)
    : impl_(std::make_shared<Impl>(ioc, std::move(logger), std::move(config), std::move(handler))) {}

Listener::~Listener() = default;

void Listener::Run() {
    auto& impl = *impl_;
    impl.logger->Infof("{}, start on: {}", impl.config.name, impl.config.listen);
    impl.Open();
    if (impl.config.tls) impl.LoadTLS();
    asio::co_spawn(impl.acceptor.get_executor(), impl.Accept(), [impl = impl_](const std::exception_ptr& e) {
        if (!e) return;
        // The loop catches what it can; a listener that cannot accept any more ends the process.
        std::string what = "accept loop ended";
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        } catch (...) {
        }
        helpers::Fatal(Error::New(what), impl->config.name + ", fail start");
    });
}

void Listener::Shutdown() {
    auto impl = impl_;
    impl->logger->Infof("{}", impl->config.shutdownText);
    impl->stopping = true;
    asio::post(impl->acceptor.get_executor(), [impl] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
        impl->slotFree.cancel();
    });
    const auto deadline = std::chrono::steady_clock::now() + impl->config.shutdownDeadline;
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        impl->CloseConnections(false);
        if (impl->ConnectionCount() == 0) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            impl->logger->Errorf("{}, fail shutdown", impl->config.name);
            impl->CloseConnections(true);
            return;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    impl->logger->Infof("{}, success shutdown", impl->config.name);
}

Server::Server(asio::io_context& ioc, const Config& config, std::shared_ptr<logger::Logger> logger,
               Handler handler) {
    ListenerConfig http;
    http.name = "httpServer";
    http.shutdownText = "httpServer, shutdown...";
    http.listen = config.HTTPListen;
    http.limits = config.limits;
    http.maxConnections = config.MaxConnections;
    ListenerConfig https = http;
    https.name = "httpsServer";
    https.shutdownText = "httpsServer, shutdown...";
    https.listen = config.HTTPSListen;
    https.tls = true;
    https.certFile = "./data/cert/server.crt";
    https.keyFile = "./data/cert/server.key";
    http_ = std::make_unique<Listener>(ioc, logger, std::move(http), handler);
    https_ = std::make_unique<Listener>(ioc, std::move(logger), std::move(https), std::move(handler));
}

}  // namespace mno::httpserver
