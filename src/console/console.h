// The console: the fourth listener's handler. It serves the inspector page,
// the journal (as JSON and as server-sent events) and the control API: state,
// reset, clock, SMS outbox and pending notifications. It observes the service
// through the journal and controls it through the time source and the stores'
// own operations; it never changes what the service listeners answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/time_source.h"
#include "config/config.h"
#include "console/journal.h"
#include "httpserver/message.h"
#include "logger/logger.h"
#include "router/router.h"

namespace mno::notifier {
class Service;
}
namespace mno::state {
class Stores;
}
namespace mno::siflow {
class Flow;
}
namespace mno::scenario {
class Table;
}
namespace mno::clients {
class Registry;
}
namespace mno::signing {
class KeyRing;
class Rotator;
}  // namespace mno::signing

namespace mno::cibaflow {
class Flow;
}

namespace mno::console {

struct ConsoleDeps {
    std::shared_ptr<const config::EnvConfig> config;
    std::shared_ptr<logger::Logger> logger;
    TimeSource& time;
    std::shared_ptr<Journal> journal;
    state::Stores& stores;
    std::shared_ptr<notifier::Service> notifier;
    std::shared_ptr<const siflow::Flow> siFlow;
    std::shared_ptr<scenario::Table> scenarios;
    std::shared_ptr<const cibaflow::Flow> cibaFlow = nullptr;  // backchannel requests
    // The clients table and the service's signing keys with what rotates
    // them; while any is null, the console has no clients or keys routes.
    std::shared_ptr<clients::Registry> clients = nullptr;
    std::shared_ptr<signing::KeyRing> keys = nullptr;
    std::shared_ptr<signing::Rotator> rotator = nullptr;
};

// The console's error reply: {"error": code, "error_description": description}.
void ReplyError(httpserver::Response& res, httpserver::http::status status, std::string_view code,
                std::string_view description);

// True for an address only this machine can reach (127.0.0.0/8, ::1, localhost).
[[nodiscard]] bool IsLoopback(std::string_view address);

// The host name of a Host header value, without its port and brackets, in
// lower case and without a trailing dot; empty when the value is malformed.
[[nodiscard]] std::string HostName(std::string_view hostHeader);

class Console {
  public:
    explicit Console(ConsoleDeps deps);

    // Entry point of every request on the console listener.
    boost::asio::awaitable<void> Serve(httpserver::Request& req, httpserver::Response& res);

  private:
    // The refusals every request passes before anything acts: a Host the
    // console does not serve, a foreign Origin, a missing token, a body past
    // the limit. True when the request was refused (res holds the reply).
    [[nodiscard]] bool refused(const httpserver::Request& req, httpserver::Response& res) const;
    void events(const httpserver::Request& req, httpserver::Response& res) const;
    void flows(const httpserver::Request& req, httpserver::Response& res) const;
    void stream(const httpserver::Request& req, httpserver::Response& res) const;
    void state(httpserver::Response& res) const;
    void reset(httpserver::Response& res) const;
    void clock(const httpserver::Request& req, httpserver::Response& res);
    void smsOutbox(httpserver::Response& res) const;
    void pending(httpserver::Response& res) const;
    void settle(const httpserver::Request& req, httpserver::Response& res) const;
    void scenarios(const httpserver::Request& req, httpserver::Response& res) const;
    // The clients table and the keys (clients_keys.cpp).
    void clients(const httpserver::Request& req, httpserver::Response& res) const;
    void keys(httpserver::Response& res) const;
    boost::asio::awaitable<void> rotate(const httpserver::Request& req, httpserver::Response& res) const;

    // How much service time has passed since a wall time: real time plus the
    // clock's advances made since.
    TimeSource::Duration elapsedSince(TimeSource::WallTime t) const;

    // The console's routes, on the router every listener uses.
    std::shared_ptr<const router::Router> makeRouter();

    ConsoleDeps deps_;
    mutable std::mutex advancesMu_;  // guards advances_ (written by clock, read by flows)
    // The clock's advances (when, by how much), oldest first; bounded.
    std::deque<std::pair<TimeSource::WallTime, TimeSource::Duration>> advances_;
    // The host names the console answers to besides loopback ones: its bind
    // address and CONSOLE_ALLOWED_HOSTS, lower case.
    std::vector<std::string> hosts_;
    // Event streams open now, and readers cut for not taking what was queued.
    struct Streams {
        std::atomic<std::int64_t> open{0};
        std::atomic<std::int64_t> cut{0};
    };
    std::shared_ptr<Streams> streams_ = std::make_shared<Streams>();
    std::shared_ptr<const router::Router> router_;  // last: its routes use the members above
};

}  // namespace mno::console
