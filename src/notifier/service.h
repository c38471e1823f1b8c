// The notifier: delivers the server-initiated flow's notifications to the
// client in the background, so that a request is answered at once and its
// notification follows.
//
// Token and error notifications wait for their delay in a pool keyed by
// auth_req_id; a later Notify for the same id replaces the waiting one, which
// then ends without sending. Standard SMS-OTP notifications wait for their delay
// outside the pool; Megafon SMS-OTP notifications are sent at once. Waiting
// deliveries are entries of one schedule watched by a single timer on the I/O
// executor; a delivery becomes a coroutine when it is due, never a thread:
// pending notifications cost a small amount of memory only. Failures are
// logged, never retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/memory_budget.h"
#include "common/time_source.h"
#include "logger/logger.h"
#include "notifier/envelopes.h"

namespace mno::notifier {

// A notification waiting for its delay, as the console lists it.
struct PendingNotification {
    std::string authReqID;
    std::string kind;  // "token", "error" or "sms_otp"
    TimeSource::Duration dueIn{};
    std::string subscriber;
};

// All operations except Shutdown may be called from any thread, I/O threads
// included, and none blocks.
class Service {
  public:
    virtual ~Service() = default;

    // Schedules a token or error notification after delaySeconds (0 or less:
    // at once). A notification still waiting under the same auth_req_id is
    // cancelled and never sent. After Shutdown has begun the notification is
    // sent at once in its "server_error" form.
    virtual void Notify(Notification notification, std::int64_t delaySeconds) = 0;

    // Logs the start; starts nothing.
    virtual void Run() = 0;

    // Schedules a standard SMS-OTP notification after delaySeconds; dropped
    // when Shutdown comes first.
    virtual void SMSOTPNotify(SMSOTPNotification notification, std::int64_t delaySeconds) = 0;

    // Sends a Megafon SMS-OTP notification at once, shutdown or not.
    virtual void SMSOTPNotifyMegafon(MegafonSMSOTPNotification notification) = 0;

    // Sends every waiting token or error notification at once, all in
    // parallel, as "server_error"/"internal server error", drops every waiting
    // SMS-OTP notification, and blocks until every delivery (a send under way
    // included) has ended, or the stop deadline has passed: then each
    // notification still under way is logged at error level with its
    // auth_req_id, and one summary line counts them. Must not run on a thread
    // of the executor's context, which must keep running until Shutdown returns.
    virtual void Shutdown() = 0;

    // Deliveries started and not yet ended, and token or error notifications
    // waiting for their delay; for the console and tests.
    [[nodiscard]] virtual std::size_t Running() const = 0;
    [[nodiscard]] virtual std::size_t Waiting() const = 0;

    // The notifications waiting for their delay, soonest first.
    [[nodiscard]] virtual std::vector<PendingNotification> Pending() const = 0;

    // Drops every waiting notification without sending it (a reset); sends
    // under way go on. Returns how many were dropped.
    virtual std::size_t DropWaiting() = 0;
};

struct Options {
    // How long Shutdown waits for the deliveries under way.
    std::chrono::steady_clock::duration stopDeadline = std::chrono::seconds(10);
    // Where waiting notifications are charged while they wait (optional; it
    // must outlive the service).
    MemoryBudget* budget = nullptr;
};

// executor: where the deliveries run (the service's io_context); the senders
// are called from there. Delays run on time's monotonic clock: advancing it
// sends what falls due at once.
[[nodiscard]] std::shared_ptr<Service> NewService(boost::asio::any_io_executor executor,
                                                  std::shared_ptr<logger::Logger> logger,
                                                  std::shared_ptr<Sender> sender,
                                                  std::shared_ptr<SMSOTPSender> smsOTPSender,
                                                  TimeSource& time, Options options = {});

}  // namespace mno::notifier
