// The state of one listener behind Listener (server.h), shared by the files
// that serve it: listener.cpp opens the socket and accepts, connection.cpp
// runs a connection from its first byte to its close, deadlines.cpp holds the
// sweep that ends every wait past its deadline, shutdown.cpp the graceful
// stop. Private to httpserver: only those files include it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "httpserver/message.h"
#include "httpserver/server.h"
#include "logger/logger.h"

namespace mno::httpserver {

struct Listener::Impl : std::enable_shared_from_this<Impl> {
    using Clock = std::chrono::steady_clock;
    using tcp = boost::asio::ip::tcp;

    static constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    // After a reply that leaves request bytes unread (a refused header block or
    // body, a cut body), the connection reads and drops what still arrives for this
    // long before it closes: closing a socket with unread data resets the
    // connection, and the reset can destroy the reply before the client has read
    // it. Only time bounds the drain: a byte limit would close, and reset, a fast
    // sender's connection within milliseconds.
    static constexpr auto kLingerTime = std::chrono::seconds(1);

    static bool Positive(std::chrono::milliseconds d) { return d.count() > 0; }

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
        boost::asio::any_io_executor strand;
        // Bound to the connection coroutine: emitted when the peer hangs up
        // while the handler runs, it cancels the handler's pending operation.
        boost::asio::cancellation_signal cancel;
        bool watching = false;   // a peek for the peer's hang-up is pending
        bool inHandler = false;  // the handler of the current request has not returned
        bool peerGone = false;
        unsigned char peeked = 0;
        // When the current wait must end, in steady-clock ticks (kNever: no
        // limit). Set on the strand, read by the listener's sweep.
        std::atomic<Clock::rep> deadline{kNever};
    };

    Impl(boost::asio::io_context& io, std::shared_ptr<logger::Logger> log, ListenerConfig cfg, Handler h);

    boost::asio::io_context& ioc;
    std::shared_ptr<logger::Logger> logger;
    ListenerConfig config;
    Handler handler;
    tcp::acceptor acceptor;
    std::optional<boost::asio::ssl::context> tls;
    std::atomic<bool> stopping{false};

    // Deadlines are enforced by one sweep per listener instead of a timer per
    // wait: while the listener has connections, every tick closes those whose
    // deadline has passed. A tick is a tenth of the shortest limit, within
    // [10 ms, 100 ms], so a deadline is kept to within a tick.
    boost::asio::steady_timer sweepTimer;  // on the acceptor's strand
    const Clock::duration sweepTick;

    // Connections accepted and not yet ended; at the limit the accept loop
    // waits on slotFree (on the acceptor's strand), which an end wakes.
    std::atomic<std::int64_t> open{0};
    boost::asio::steady_timer slotFree;

    std::mutex mu;  // guards conns and sweeping
    std::unordered_set<std::shared_ptr<Conn>> conns;
    bool sweeping = false;  // a sweep tick is pending

    // listener.cpp: the socket, TLS and the accept loop.
    void Open();
    void LoadTLS();
    boost::asio::awaitable<void> Accept();
    static void Spawn(const std::shared_ptr<Impl>& self, tcp::socket socket);

    // deadlines.cpp: the registry of connections, the sweep and the deadline helpers.
    static Clock::duration SweepTick(const ListenerConfig& c);
    void Register(const std::shared_ptr<Conn>& c);
    static void Sweep(const std::shared_ptr<Impl>& self);
    void Unregister(const std::shared_ptr<Conn>& c);
    static void Deadline(Conn& conn, std::optional<Clock::time_point> at);
    static void DeadlineAfter(Conn& conn, Clock::duration d);
    static std::optional<Clock::time_point> Earliest(
        Clock::time_point start, std::chrono::milliseconds a,
        std::chrono::milliseconds b = std::chrono::milliseconds(0));

    // connection.cpp: one connection, from the TLS handshake to its close. The
    // templates serve a plain socket and a TLS stream, and are defined and
    // used only there.
    std::size_t HeaderLimit() const;
    std::string RemoteText(const tcp::socket& socket);
    boost::asio::awaitable<void> Connection(std::shared_ptr<Impl> keepAlive, std::shared_ptr<Conn> conn,
                                            tcp::socket socket);
    static void WatchPeer(const std::shared_ptr<Conn>& conn);
    void EndWatch(Conn& conn);
    template <class Stream>
    boost::asio::awaitable<void> Serve(Stream& stream, const std::shared_ptr<Conn>& connPtr,
                                       const std::string& remote);
    template <class Stream>
    boost::asio::awaitable<void> StreamReply(Stream& stream, Conn& conn, Request& req, Response& res);
    template <class Stream>
    boost::asio::awaitable<void> RefuseAndClose(Stream& stream, Conn& conn, std::string_view status);
    template <class Stream>
    boost::asio::awaitable<void> Linger(Stream& stream, Conn& conn);
    template <class Stream>
    boost::asio::awaitable<void> WriteRaw(Stream& stream, Conn& conn, std::string text);

    // shutdown.cpp: closing the connections at a stop.
    void CloseConnections(bool force);
    std::size_t ConnectionCount();
};

}  // namespace mno::httpserver
