// The deadline of every wait of a connection, and the one sweep per listener
// that closes the connections past theirs.
#include "httpserver/listener_impl.h"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace mno::httpserver {

namespace asio = boost::asio;

Listener::Impl::Clock::duration Listener::Impl::SweepTick(const ListenerConfig& c) {
    Clock::duration shortest = kLingerTime;
    for (const auto d :
         {c.limits.ReadHeaderTimeout, c.limits.ReadTimeout, c.limits.WriteTimeout, c.limits.IdleTimeout}) {
        if (Positive(d)) shortest = std::min<Clock::duration>(shortest, d);
    }
    return std::clamp<Clock::duration>(shortest / 10, std::chrono::milliseconds(10),
                                       std::chrono::milliseconds(100));
}

void Listener::Impl::Register(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns.insert(c);
    if (!sweeping) {
        sweeping = true;
        asio::post(sweepTimer.get_executor(), [self = shared_from_this()] { Sweep(self); });
    }
}

// One tick of the deadline sweep; ends when the listener has no connection
// left (the next Register starts it again).
void Listener::Impl::Sweep(const std::shared_ptr<Impl>& self) {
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
                if (!c->alive || c->socket == nullptr || c->deadline.load(std::memory_order_relaxed) > now)
                    return;
                c->deadline.store(kNever, std::memory_order_relaxed);
                boost::system::error_code ignored;
                c->socket->close(ignored);
            });
        }
        Sweep(self);
    });
}

void Listener::Impl::Unregister(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
}

// Sets the deadline of the connection's next waits; none when unset. A
// connection past its deadline is closed by the sweep, which ends the
// pending operation with operation_aborted.
void Listener::Impl::Deadline(Conn& conn, std::optional<Clock::time_point> at) {
    conn.deadline.store(at ? at->time_since_epoch().count() : kNever, std::memory_order_relaxed);
}
void Listener::Impl::DeadlineAfter(Conn& conn, Clock::duration d) {
    Deadline(conn, Clock::now() + d);
}

// The earlier of start + a and start + b, counting only the positive ones.
std::optional<Listener::Impl::Clock::time_point> Listener::Impl::Earliest(Clock::time_point start,
                                                                          std::chrono::milliseconds a,
                                                                          std::chrono::milliseconds b) {
    std::optional<Clock::time_point> at;
    for (const auto d : {a, b}) {
        if (Positive(d) && (!at || start + d < *at)) at = start + d;
    }
    return at;
}

}  // namespace mno::httpserver
