#include "httpserver/server.h"

#include <array>
#include <atomic>
#include <cctype>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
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
// long, at most this much, before it closes: closing a socket with unread data
// resets the connection, and the reset can destroy the reply before the client
// has read it.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 8 << 20;
constexpr std::string_view kServerName = "Test Mobile Network Operator";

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
    if (colon == std::string_view::npos) return Fail("address " + std::string(listen) + ": missing port in address");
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
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        boost::system::error_code ec;
        auto addr = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
        if (ec) return Fail("lookup " + host + ": no such host");
        ep.endpoint = tcp::endpoint(addr, ep.port);
    }
    return ep;
}

}  // namespace

struct Listener::Impl : std::enable_shared_from_this<Impl> {
    // One accepted connection; its fields are touched only on its strand,
    // except `idle`, which the shutdown reads from the main thread's post.
    struct Conn {
        tcp::socket* socket = nullptr;  // valid while `alive`
        bool alive = true;
        bool idle = false;
        asio::any_io_executor strand;
    };

    Impl(asio::io_context& io, std::shared_ptr<logger::Logger> log, ListenerConfig cfg, Handler h)
        : ioc(io), logger(std::move(log)), config(std::move(cfg)), handler(std::move(h)), acceptor(asio::make_strand(io)) {}

    asio::io_context& ioc;
    std::shared_ptr<logger::Logger> logger;
    ListenerConfig config;
    Handler handler;
    tcp::acceptor acceptor;
    std::optional<asio::ssl::context> tls;
    std::atomic<bool> stopping{false};

    std::mutex mu;  // guards conns
    std::unordered_set<std::shared_ptr<Conn>> conns;

    std::size_t HeaderLimit() const {
        return static_cast<std::size_t>(config.headerLimit > 0 ? config.headerLimit : kDefaultHeaderLimit);
    }

    void Open() {
        auto ep = ParseListen(config.listen);
        if (!ep) helpers::Fatal(Error::Wrap("listen tcp " + config.listen + ": ", ep.error()), config.name + ", fail open port");
        boost::system::error_code ec;
        const auto failOpen = [&](std::string_view op) {
            helpers::Fatal(Error::New("listen tcp " + config.listen + ": " + std::string(op) + ": " + LowerFirst(platform::ErrorText(ec))),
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
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                         asio::ssl::context::single_dh_use);
        boost::system::error_code ec;
        tls->use_certificate_chain_file(config.certFile, ec);
        if (!ec) tls->use_private_key_file(config.keyFile, asio::ssl::context::pem, ec);
        if (ec) {
            helpers::Fatal(Error::New("tls: failed to load the key pair " + config.certFile + ", " + config.keyFile + ": " +
                                      ec.message()),
                           config.name + ", fail start");
        }
    }

    void Register(const std::shared_ptr<Conn>& c) {
        std::lock_guard lock(mu);
        conns.insert(c);
    }

    void Unregister(const std::shared_ptr<Conn>& c) {
        std::lock_guard lock(mu);
        conns.erase(c);
    }

    asio::awaitable<void> Accept() {
        auto self = shared_from_this();
        asio::steady_timer backoff(acceptor.get_executor());
        auto delay = std::chrono::milliseconds(5);
        while (!stopping) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kUseTuple);
            if (ec) {
                if (ec == asio::error::operation_aborted || stopping || !acceptor.is_open()) break;
                // Temporary failures (out of descriptors, aborted handshakes): retry with a growing pause.
                backoff.expires_after(delay);
                co_await backoff.async_wait(kUseTuple);
                delay = std::min(delay * 2, std::chrono::milliseconds(1000));
                continue;
            }
            delay = std::chrono::milliseconds(5);
            socket.set_option(tcp::no_delay(true), ec);
            auto executor = socket.get_executor();
            asio::co_spawn(executor, Connection(self, std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> Connection(std::shared_ptr<Impl> keepAlive, tcp::socket socket) {
        (void)keepAlive;  // keeps the listener state alive while the connection runs
        auto conn = std::make_shared<Conn>();
        conn->strand = socket.get_executor();
        std::string remote;
        {
            boost::system::error_code ec;
            const auto ep = socket.remote_endpoint(ec);
            if (!ec) {
                const auto addr = ep.address();
                if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
                    remote = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string() + ":" +
                             std::to_string(ep.port());
                } else if (addr.is_v6()) {
                    remote = "[" + addr.to_string() + "]:" + std::to_string(ep.port());
                } else {
                    remote = addr.to_string() + ":" + std::to_string(ep.port());
                }
            }
        }
        Register(conn);
        try {
            if (tls) {
                beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
                conn->socket = &beast::get_lowest_layer(stream).socket();
                if (config.headerTimeout.count() > 0) beast::get_lowest_layer(stream).expires_after(config.headerTimeout);
                auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
                if (!ec) co_await Serve(stream, *conn, remote);
            } else {
                beast::tcp_stream stream(std::move(socket));
                conn->socket = &stream.socket();
                co_await Serve(stream, *conn, remote);
            }
        } catch (const std::exception& e) {
            logger->Errorf("{}, connection error: {}", config.name, e.what());
        }
        conn->alive = false;
        conn->socket = nullptr;
        Unregister(conn);
    }

    template <class Stream>
    asio::awaitable<void> Serve(Stream& stream, Conn& conn, const std::string& remote) {
        beast::flat_buffer buffer;
        auto& lowest = beast::get_lowest_layer(stream);
        for (bool first = true;; first = false) {
            if (!first) {
                // Between requests the connection is idle and waits for the next
                // request's first byte without a time limit; the header timeout
                // starts with that byte.
                conn.idle = true;
                if (stopping) co_return;
                if (buffer.size() == 0) {
                    lowest.expires_never();
                    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kUseTuple);
                    if (ec) co_return;
                    buffer.commit(n);
                }
                conn.idle = false;
            }

            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(HeaderLimit(), UINT32_MAX)));
            if (config.bodyLimit >= 0) {
                parser.body_limit(static_cast<std::uint64_t>(config.bodyLimit));
            } else {
                parser.body_limit(boost::none);
            }
            if (config.headerTimeout.count() > 0) {
                lowest.expires_after(config.headerTimeout);
            } else {
                lowest.expires_never();
            }
            bool bodyTooLarge = false;
            {
                auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
                if (ec == http::error::body_limit) {
                    // A Content-Length above the body limit fails the read once every
                    // field is parsed: the header is whole, the body is never read.
                    bodyTooLarge = true;
                } else if (ec) {
                    if (ec == http::error::header_limit) {
                        co_await WriteRaw(stream, ConnectionError("431 Request Header Fields Too Large"));
                        co_await Linger(stream);
                    } else if (ec != http::error::end_of_stream && ec != http::error::partial_message &&
                               ec != beast::error::timeout && ec != asio::error::operation_aborted &&
                               ec != asio::error::eof && ec != asio::error::connection_reset &&
                               ec.category() != asio::error::get_ssl_category() && buffer.size() > 0) {
                        co_await WriteRaw(stream, ConnectionError("400 Bad Request"));
                        co_await Linger(stream);
                    }
                    co_return;
                }
            }
            lowest.expires_never();
            if (parser.get().version() >= 11 && parser.get().find(http::field::host) == parser.get().end()) {
                co_await WriteRaw(stream, ConnectionError("400 Bad Request: missing required Host header"));
                co_return;
            }

            if (!bodyTooLarge && !parser.is_done()) {
                if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                    co_await WriteRaw(stream, "HTTP/1.1 100 Continue\r\n\r\n");
                }
                auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
                if (ec == http::error::body_limit) {
                    bodyTooLarge = true;
                } else if (ec) {
                    if (ec != asio::error::eof && ec != http::error::partial_message &&
                        ec != http::error::end_of_stream && ec != asio::error::connection_reset) {
                        co_await WriteRaw(stream, ConnectionError("400 Bad Request"));
                        co_await Linger(stream);
                    }
                    co_return;
                }
            }

            Request req;
            req.msg = parser.release();
            req.remoteAddr = remote;
            req.bodyTooLarge = bodyTooLarge;
            Response res;
            res.version(req.msg.version());
            if (auto st = ParseTarget(req); !st) {
                co_await WriteRaw(stream, ConnectionError("400 Bad Request"));
                co_return;
            }

            try {
                co_await handler(req, res);
            } catch (const std::exception& e) {
                logger->Errorf("{}, handler error: {}", config.name, e.what());
                res = Response{};
                res.version(req.msg.version());
                PlainError(res, http::status::internal_server_error, "Internal Server Error");
            }

            const bool keepAlive = req.msg.keep_alive() && !bodyTooLarge && !stopping;
            res.keep_alive(keepAlive);
            if (res.find(http::field::date) == res.end()) res.set(http::field::date, HttpDate());
            res.prepare_payload();
            boost::system::error_code ec;
            if (req.msg.method() == http::verb::head) {
                http::response_serializer<http::string_body> sr(res);
                std::tie(ec, std::ignore) = co_await http::async_write_header(stream, sr, kUseTuple);
            } else {
                std::tie(ec, std::ignore) = co_await http::async_write(stream, res, kUseTuple);
            }
            if (!ec && bodyTooLarge) co_await Linger(stream);
            if (ec || !keepAlive) {
                boost::system::error_code ignored;
                lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }

    // Ends sending, then drops what the client still sends (see kLingerTime).
    template <class Stream>
    asio::awaitable<void> Linger(Stream& stream) {
        auto& lowest = beast::get_lowest_layer(stream);
        boost::system::error_code ignored;
        lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
        lowest.expires_after(kLingerTime);
        std::array<char, 4096> sink;
        for (std::size_t dropped = 0; dropped < kLingerBytes;) {
            auto [ec, n] = co_await lowest.async_read_some(asio::buffer(sink), kUseTuple);
            if (ec) break;
            dropped += n;
        }
    }

    template <class Stream>
    asio::awaitable<void> WriteRaw(Stream& stream, std::string text) {
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
        co_await asio::async_write(stream, asio::buffer(text), kUseTuple);
    }

    // Closes idle connections (or all of them when force) from their strands.
    void CloseConnections(bool force) {
        std::vector<std::shared_ptr<Conn>> snapshot;
        {
            std::lock_guard lock(mu);
            snapshot.assign(conns.begin(), conns.end());
        }
        for (auto& c : snapshot) {
            asio::post(c->strand, [c, force] {
                if (c->alive && c->socket != nullptr && (force || c->idle)) {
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
    asio::co_spawn(impl.acceptor.get_executor(), impl.Accept(), asio::detached);
}

void Listener::Shutdown() {
    auto impl = impl_;
    impl->logger->Infof("{}", impl->config.shutdownText);
    impl->stopping = true;
    asio::post(impl->acceptor.get_executor(), [impl] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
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
               Handler httpHandler, Handler httpsHandler) {
    ListenerConfig http;
    http.name = "httpServer";
    http.shutdownText = "httpServer, shutdown...";
    http.listen = config.HTTPListen;
    http.headerLimit = config.RequestHeaderMaxBytes;
    http.bodyLimit = config.RequestBodyMaxBytes < 0 ? 0 : config.RequestBodyMaxBytes;
    http.headerTimeout = std::chrono::milliseconds(config.ReadHeaderTimeoutMilliseconds);
    ListenerConfig https = http;
    https.name = "httpsServer";
    https.shutdownText = "httpsServer, shutdown...";
    https.listen = config.HTTPSListen;
    https.tls = true;
    https.certFile = "./data/cert/server.crt";
    https.keyFile = "./data/cert/server.key";
    http_ = std::make_unique<Listener>(ioc, logger, std::move(http), std::move(httpHandler));
    https_ = std::make_unique<Listener>(ioc, std::move(logger), std::move(https), std::move(httpsHandler));
}

}  // namespace mno::httpserver
