// The console: the fourth listener's handler. It serves the inspector page,
// the journal (as JSON and as server-sent events) and the control API: state,
// reset, clock, SMS outbox and pending notifications. It observes the service
// through the journal and controls it through the time source and the stores'
// own operations; it never changes what the service listeners answer.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/time_source.h"
#include "config/config.h"
#include "console/journal.h"
#include "httpserver/message.h"
#include "logger/logger.h"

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
};

// True for an address only this machine can reach (127.0.0.0/8, ::1, localhost).
[[nodiscard]] bool IsLoopback(std::string_view address);

class Console {
  public:
    explicit Console(ConsoleDeps deps);

    // Entry point of every request on the console listener.
    boost::asio::awaitable<void> Serve(httpserver::Request& req, httpserver::Response& res);

  private:
    void events(const httpserver::Request& req, httpserver::Response& res) const;
    void flows(const httpserver::Request& req, httpserver::Response& res) const;
    void stream(httpserver::Request& req, httpserver::Response& res) const;
    void state(httpserver::Response& res) const;
    void reset(httpserver::Response& res) const;
    void clock(const httpserver::Request& req, httpserver::Response& res);
    void smsOutbox(httpserver::Response& res) const;
    void pending(httpserver::Response& res) const;
    void settle(std::string_view authReqID, bool approve, httpserver::Response& res) const;
    void scenarios(const httpserver::Request& req, httpserver::Response& res) const;

    // How much service time has passed since a wall time: real time plus the
    // clock's advances made since.
    TimeSource::Duration elapsedSince(TimeSource::WallTime t) const;

    ConsoleDeps deps_;
    mutable std::mutex advancesMu_;  // guards advances_ (written by clock, read by flows)
    // The clock's advances (when, by how much), oldest first; bounded.
    std::deque<std::pair<TimeSource::WallTime, TimeSource::Duration>> advances_;
};

}  // namespace mno::console
