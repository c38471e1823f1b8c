// A connection, from the TLS handshake to its close: a request read within its
// limits, the handler run with the watch for the peer's hang-up, the reply
// written (or streamed), and the refusals and the linger before a close.
#include "httpserver/listener_impl.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <exception>
#include <type_traits>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace mno::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::int64_t kDefaultHeaderLimit = 1 << 20;
// The TLS handshake's bound when neither the header nor the request read timeout is set.
constexpr auto kHandshakeFallbackTimeout = std::chrono::seconds(10);
// A reply written by the connection itself (400, 431) is small.
constexpr auto kConnectionErrorWriteTimeout = std::chrono::seconds(5);
// The first byte of a TLS alert record (close_notify among them).
constexpr unsigned char kTLSAlertRecord = 0x15;

// What the connection checks in a request's header, found in one pass over
// its fields.
struct HeaderFacts {
    std::size_t hosts = 0;
    std::size_t codings = 0;                     // Transfer-Encoding fields
    bool chunkedOnly = true;                     // every Transfer-Encoding is exactly "chunked"
    std::optional<std::string_view> connection;  // the first Connection field

    explicit HeaderFacts(const http::request_parser<http::string_body>::value_type& h) {
        for (const auto& f : h) {
            switch (f.name()) {
                case http::field::host:
                    ++hosts;
                    break;
                case http::field::transfer_encoding: {
                    ++codings;
                    std::string_view v = f.value();
                    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
                    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
                    if (!beast::iequals(v, "chunked")) chunkedOnly = false;
                    break;
                }
                case http::field::connection:
                    if (!connection) connection = f.value();
                    break;
                default:
                    break;
            }
        }
    }

    // The request's keep_alive(): HTTP/1.0 asks for keep-alive, HTTP/1.1 may refuse it with close.
    bool KeepAlive(unsigned version) const {
        if (version < 11) return connection && http::token_list{*connection}.exists("keep-alive");
        return !connection || !http::token_list{*connection}.exists("close");
    }
};

// RFC 9112 section 6.1: a server that does not understand a transfer coding
// answers 400 and closes; the only one this server reads is "chunked", alone.
// Section 6.1 also forbids Transfer-Encoding on HTTP/1.0, whose framing it
// would confuse. Section 3.2: more than one Host is a bad request, and so is
// none on HTTP/1.1.
std::optional<std::string_view> FramingError(const HeaderFacts& facts, unsigned version) {
    if (facts.hosts > 1) return "400 Bad Request: too many Host headers";
    if (facts.codings > 0 && (facts.codings > 1 || !facts.chunkedOnly || version < 11))
        return "400 Bad Request: unsupported transfer encoding";
    if (version >= 11 && facts.hosts == 0) return "400 Bad Request: missing required Host header";
    return std::nullopt;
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

using Parser = http::request_parser<http::string_body>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Feeds the parser what is buffered until done(parser), an error, or the end
// of the buffer. True when that settled the read (ec says how); false when
// the parser needs more bytes.
template <class Done>
bool ParseBuffered(beast::flat_buffer& buffer, Parser& parser, Done done, boost::system::error_code& ec) {
    ec = {};
    while (!done(parser)) {
        if (buffer.size() == 0) return false;
        buffer.consume(parser.put(buffer.data(), ec));
        if (ec == http::error::need_more) {
            ec = {};
            return false;
        }
        if (ec) return true;
    }
    return true;
}

// Beast's read loop (http::async_read_header, http::async_read) without its
// composed operation: the parser takes what is buffered, and the stream is
// read only while the parser needs more, until done(parser). Errors are
// Beast's: end_of_stream when the stream ends before a message starts,
// partial_message when it ends inside one. The caller tries ParseBuffered
// first, so that a request already in the buffer costs no coroutine.
template <class Stream, class Done>
asio::awaitable<boost::system::error_code> Parse(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                                 Done done) {
    constexpr std::size_t kMaxReadSize = 65536;
    boost::system::error_code ec;
    while (!ParseBuffered(buffer, parser, done, ec)) {
        const std::size_t size = beast::read_size(buffer, kMaxReadSize);
        if (size == 0) co_return http::error::buffer_overflow;
        auto [readError, n] = co_await stream.async_read_some(buffer.prepare(size), kTuple);
        buffer.commit(n);
        if (readError == asio::error::eof) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            parser.put_eof(ec);
            co_return ec;
        }
        if (readError) co_return readError;
    }
    co_return ec;
}

// Writes at once what the socket takes (a plain socket is non-blocking);
// returns the bytes written, and sets ec for a failure other than a full
// socket buffer. A TLS stream writes nothing here.
template <class Stream, class Buffers>
std::size_t WriteNow(Stream& stream, const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
        const std::size_t written = stream.write_some(buffers, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
        return written;
    }
    return 0;
}

// Writes what WriteNow did not, waiting for the stream.
template <class Stream, class Buffers>
asio::awaitable<boost::system::error_code> WriteRest(Stream& stream, const Buffers& buffers,
                                                     std::size_t written) {
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(written);
    auto [ec, n] = co_await asio::async_write(stream, rest, kTuple);
    co_return ec;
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

}  // namespace

std::size_t Listener::Impl::HeaderLimit() const {
    return static_cast<std::size_t>(config.limits.HeaderMaxBytes > 0 ? config.limits.HeaderMaxBytes
                                                                     : kDefaultHeaderLimit);
}

std::string Listener::Impl::RemoteText(const tcp::socket& socket) {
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

// Watches for the peer's hang-up while the handler runs, without taking
// any byte: a peek that finds the end of the stream (or a reset, or a TLS
// alert such as close_notify) cancels the handler. A peek that finds data
// (a pipelined request) ends the watch; the data stays for the next read.
void Listener::Impl::WatchPeer(const std::shared_ptr<Conn>& conn) {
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

void Listener::Impl::EndWatch(Conn& conn) {
    if (!conn.watching || conn.socket == nullptr) return;
    conn.watching = false;
    boost::system::error_code ignored;
    conn.socket->cancel(ignored);
}

template <class Stream>
asio::awaitable<void> Listener::Impl::Serve(Stream& stream, const std::shared_ptr<Conn>& connPtr,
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

        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(HeaderLimit(), UINT32_MAX)));
        parser.body_limit(static_cast<std::uint64_t>(std::max<std::int64_t>(config.limits.BodyMaxBytes, 0)));
        Deadline(conn, Earliest(start, config.limits.ReadHeaderTimeout, config.limits.ReadTimeout));
        bool bodyTooLarge = false;
        {
            const auto headerDone = [](const Parser& p) { return p.is_header_done(); };
            boost::system::error_code ec;
            if (!ParseBuffered(buffer, parser, headerDone, ec))
                ec = co_await Parse(stream, buffer, parser, headerDone);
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
        const HeaderFacts facts(parser.get());
        if (auto bad = FramingError(facts, parser.get().version())) {
            co_await RefuseAndClose(stream, conn, *bad);
            co_return;
        }
        const bool clientKeepsAlive = facts.KeepAlive(parser.get().version());

        if (!bodyTooLarge && !parser.is_done()) {
            if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                co_await WriteRaw(stream, conn, "HTTP/1.1 100 Continue\r\n\r\n");
            }
            // The whole request, body included, within the read timeout from its first byte.
            Deadline(conn, Earliest(start, config.limits.ReadTimeout));
            parser.eager(true);
            const auto whole = [](const Parser& p) { return p.is_done(); };
            boost::system::error_code ec;
            if (!ParseBuffered(buffer, parser, whole, ec)) ec = co_await Parse(stream, buffer, parser, whole);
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
        try {
            auto answer = handler(req, res);
            if (answer.Pending()) {
                // The watch starts only once the handler waits for something:
                // most replies are made without waiting, and a peek costs a
                // system call. The post runs when the coroutine first suspends.
                conn.inHandler = true;
                asio::post(conn.strand, [connPtr] {
                    if (connPtr->inHandler && !connPtr->watching && connPtr->socket != nullptr)
                        WatchPeer(connPtr);
                });
                co_await std::move(answer).Wait();
            }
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

        const bool keepAlive = clientKeepsAlive && !bodyTooLarge && !stopping;
        header.clear();
        AppendReplyHeader(header, res, keepAlive, HttpDate());
        Deadline(conn, Earliest(Clock::now(), config.limits.WriteTimeout));
        // One write of the header block and the body (none for HEAD).
        const std::array<asio::const_buffer, 2> reply{
            asio::buffer(header),
            req.msg.method() == http::verb::head ? asio::const_buffer() : asio::buffer(res.body())};
        boost::system::error_code ec;
        const std::size_t written = WriteNow(stream, reply, ec);
        if (!ec && written < asio::buffer_size(reply)) ec = co_await WriteRest(stream, reply, written);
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
asio::awaitable<void> Listener::Impl::StreamReply(Stream& stream, Conn& conn, Request& req, Response& res) {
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
                const auto deadline = listener.Earliest(Clock::now(), listener.config.limits.WriteTimeout);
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
asio::awaitable<void> Listener::Impl::RefuseAndClose(Stream& stream, Conn& conn, std::string_view status) {
    co_await WriteRaw(stream, conn, ConnectionError(status));
    co_await Linger(stream, conn);
}

// Ends sending, then drops what the client still sends (see kLingerTime).
template <class Stream>
asio::awaitable<void> Listener::Impl::Linger(Stream& stream, Conn& conn) {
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
asio::awaitable<void> Listener::Impl::WriteRaw(Stream& stream, Conn& conn, std::string text) {
    DeadlineAfter(conn, kConnectionErrorWriteTimeout);
    co_await asio::async_write(stream, asio::buffer(text), kUseTuple);
}

asio::awaitable<void> Listener::Impl::Connection(std::shared_ptr<Impl> keepAlive, std::shared_ptr<Conn> conn,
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
            const auto handshake = Positive(config.limits.ReadHeaderTimeout) ? config.limits.ReadHeaderTimeout
                                   : Positive(config.limits.ReadTimeout)
                                       ? config.limits.ReadTimeout
                                       : std::chrono::milliseconds(kHandshakeFallbackTimeout);
            DeadlineAfter(*conn, handshake);
            auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
            if (!ec) co_await Serve(stream, conn, remote);
        } else {
            conn->socket = &socket;
            // A reply is written at once when the socket takes it (see WriteNow).
            boost::system::error_code ignored;
            socket.non_blocking(true, ignored);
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

}  // namespace mno::httpserver
