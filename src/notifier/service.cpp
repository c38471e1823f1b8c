#include "notifier/service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mno::notifier {
namespace {

namespace asio = boost::asio;

// Longer delays are cut to this (about a hundred years), so that the timer's
// expiry cannot overflow.
constexpr std::int64_t kMaxDelaySeconds = 100LL * 365 * 24 * 60 * 60;

constexpr std::string_view kServerError = "server_error";
constexpr std::string_view kServerErrorDescription = "internal server error";

// Why a waiting delivery stopped waiting before its delay ran out.
enum class Wake : std::uint8_t { None, Replaced, Shutdown };

// The waiting part of one delivery: its timer and the reason it was woken.
// The timer and reason_ are touched only on strand_ (or before the delivery is
// spawned, when no other thread knows the waiter); other threads wake the
// delivery by posting to the strand, so a wake-up can never slip in between the
// check of reason_ and the start of the wait.
class Waiter : public std::enable_shared_from_this<Waiter> {
public:
    Waiter(const asio::any_io_executor& executor, std::uint64_t token)
        : strand_(asio::make_strand(executor)), timer_(strand_), token_(token) {}

    const asio::strand<asio::any_io_executor>& Strand() const { return strand_; }
    // Tells this delivery apart from a later one for the same auth_req_id.
    std::uint64_t Token() const { return token_; }

    // From any thread. A replacement wins over shutdown: the delivery that
    // replaced this one answers the shutdown itself.
    void WakeUp(Wake why) {
        asio::post(strand_, [self = shared_from_this(), why] {
            if (why == Wake::Replaced || self->reason_ == Wake::None) self->reason_ = why;
            self->timer_.cancel();
        });
    }

    // Only before the delivery is spawned: the service is already stopping.
    void MarkShutdown() { reason_ = Wake::Shutdown; }

    // On the strand: waits out the delay unless woken first; None means the
    // delay ran out. A wake-up that arrives after the timer fired but before
    // the delivery resumed still counts.
    asio::awaitable<Wake> Wait(std::int64_t delaySeconds) {
        if (reason_ == Wake::None) {
            timer_.expires_after(std::chrono::seconds(std::clamp<std::int64_t>(delaySeconds, 0, kMaxDelaySeconds)));
            co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return reason_;
    }

private:
    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    Wake reason_ = Wake::None;
    const std::uint64_t token_;
};

// The form a waiting token or error notification is sent in at shutdown.
mcrequest::Notification serverErrorBody(const mcrequest::Notification& original) {
    mcrequest::Notification body;
    body.AuthRequestID = original.AuthRequestID;
    body.CorrelationID = original.CorrelationID;
    body.Error = kServerError;
    body.ErrorDescription = kServerErrorDescription;
    return body;
}

class service final : public Service, public std::enable_shared_from_this<service> {
public:
    service(asio::any_io_executor executor, std::shared_ptr<logger::Logger> logger, std::shared_ptr<Sender> sender,
            std::shared_ptr<SMSOTPSender> smsOTPSender)
        : executor_(std::move(executor)),
          logger_(std::move(logger)),
          sender_(std::move(sender)),
          smsOTPSender_(std::move(smsOTPSender)) {}

    void Notify(Notification notification, std::int64_t delaySeconds) override {
        const std::string id = notification.MCRequest.AuthRequestID;
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mu_);
            waiter = std::make_shared<Waiter>(executor_, ++nextToken_);
            // The new delivery enters the pool here, under the lock, so that a
            // Notify right after this one always finds and replaces it.
            auto [entry, added] = pool_.try_emplace(id, waiter);
            if (!added) {
                logger_->Infof("notifier service, replace exist notification, authRequestID: {}", id);
                entry->second->WakeUp(Wake::Replaced);
                entry->second = waiter;
            }
            logger_->Debugf(
                "notifier service, add notification in pool, authRequestID: {}, total notification in pool: {}", id,
                pool_.size());
            startWaiting(waiter);
        }
        spawn(waiter->Strand(), deliver(waiter, std::move(notification), delaySeconds));
    }

    void Run() override { logger_->Infof("notifier service, start"); }

    void SMSOTPNotify(SMSOTPNotification notification, std::int64_t delaySeconds) override {
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mu_);
            waiter = std::make_shared<Waiter>(executor_, ++nextToken_);
            startWaiting(waiter);
        }
        spawn(waiter->Strand(), deliverSMSOTP(waiter, std::move(notification), delaySeconds));
    }

    void SMSOTPNotifyMegafon(MegafonSMSOTPNotification notification) override {
        beginTask();
        spawn(executor_, deliverMegafon(std::move(notification)));
    }

    void Shutdown() override {
        std::vector<std::shared_ptr<Waiter>> waiting;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            waiting.reserve(waiting_.size());
            for (const auto& [token, waiter] : waiting_) waiting.push_back(waiter);
        }
        for (const auto& waiter : waiting) waiter->WakeUp(Wake::Shutdown);
        waiting.clear();
        {
            std::unique_lock lock(runMu_);
            allDone_.wait(lock, [this] { return running_ == 0; });
        }
        logger_->Infof("notifier service, success stop");
    }

private:
    // Under mu_: a delivery scheduled after Shutdown began does not wait.
    // Otherwise the delivery is counted here, before mu_ is released, so that a
    // Shutdown that finds it among the waiting also waits for it.
    void startWaiting(const std::shared_ptr<Waiter>& waiter) {
        beginTask();
        if (stopping_) {
            waiter->MarkShutdown();
        } else {
            waiting_.emplace(waiter->Token(), waiter);
        }
    }

    void stopWaiting(std::uint64_t token) {
        std::lock_guard lock(mu_);
        waiting_.erase(token);
    }

    void beginTask() {
        std::lock_guard lock(runMu_);
        ++running_;
    }

    // Starts a delivery counted by beginTask and uncounts it when its coroutine
    // has ended, however it ended. Called without mu_: a coroutine may start
    // running inside co_spawn.
    template <class Executor>
    void spawn(const Executor& executor, asio::awaitable<void> delivery) {
        asio::co_spawn(executor, std::move(delivery), [self = shared_from_this()](std::exception_ptr e) {
            if (e) self->logException(e);
            std::lock_guard lock(self->runMu_);
            if (--self->running_ == 0) self->allDone_.notify_all();
        });
    }

    void logException(const std::exception_ptr& e) const {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            logger_->Errorf("notifier service, delivery failed, error: {}", ex.what());
        } catch (...) {
            logger_->Errorf("notifier service, delivery failed, error: unknown exception");
        }
    }

    asio::awaitable<void> deliver(std::shared_ptr<Waiter> waiter, Notification n, std::int64_t delaySeconds) {
        const Wake woken = co_await waiter->Wait(delaySeconds);
        stopWaiting(waiter->Token());
        if (woken == Wake::Replaced) co_return;  // the replacing delivery owns the pool entry now
        if (woken == Wake::Shutdown) n.MCRequest = serverErrorBody(n.MCRequest);

        const std::string& id = n.MCRequest.AuthRequestID;
        const Status sent = co_await sender_->Send(n);
        if (sent) {
            logger_->Infof("notifier service, success send notification, authRequestID: {}", id);
        } else {
            logger_->Errorf("notifier service, error on send notification, authRequestID: {}, error: {}", id,
                            sent.error().Message());
        }

        // A later Notify may have put its own delivery under this id meanwhile;
        // that entry must stay, or the next Notify could not replace it.
        std::lock_guard lock(mu_);
        if (auto it = pool_.find(id); it != pool_.end() && it->second->Token() == waiter->Token()) pool_.erase(it);
    }

    asio::awaitable<void> deliverSMSOTP(std::shared_ptr<Waiter> waiter, SMSOTPNotification n,
                                        std::int64_t delaySeconds) {
        const Wake woken = co_await waiter->Wait(delaySeconds);
        stopWaiting(waiter->Token());
        if (woken != Wake::None) co_return;  // dropped at shutdown

        const std::string& id = n.MCRequest.AuthRequestID;
        const Status sent = co_await smsOTPSender_->Send(n);
        if (sent) {
            logger_->Infof("notifier service, success send sms-otp notification, authRequestID: {}", id);
        } else {
            logger_->Errorf("notifier service, error on send sms-otp notification, authRequestID: {}, error: {}", id,
                            sent.error().Message());
        }
    }

    asio::awaitable<void> deliverMegafon(MegafonSMSOTPNotification n) {
        const std::string& id = n.MCRequest.AuthRequestID;
        const Status sent = co_await smsOTPSender_->SendMegafon(n);
        if (sent) {
            logger_->Infof("notifier service, success send megafon sms-otp notification, authRequestID: {}", id);
        } else {
            logger_->Errorf(
                "notifier service, error on send megafon sms-otp notification, authRequestID: {}, error: {}", id,
                sent.error().Message());
        }
    }

    const asio::any_io_executor executor_;
    const std::shared_ptr<logger::Logger> logger_;
    const std::shared_ptr<Sender> sender_;
    const std::shared_ptr<SMSOTPSender> smsOTPSender_;

    std::mutex mu_;  // guards pool_, waiting_, stopping_ and nextToken_
    // auth_req_id -> the delivery that owns it: waiting, or sending until it ends.
    std::unordered_map<std::string, std::shared_ptr<Waiter>> pool_;
    // token -> every delivery (pooled or SMS-OTP) still in its delay; Shutdown wakes them.
    std::unordered_map<std::uint64_t, std::shared_ptr<Waiter>> waiting_;
    bool stopping_ = false;
    std::uint64_t nextToken_ = 0;

    std::mutex runMu_;  // guards running_
    std::condition_variable allDone_;
    std::size_t running_ = 0;  // deliveries spawned and not yet ended
};

}  // namespace

std::shared_ptr<Service> NewService(boost::asio::any_io_executor executor, std::shared_ptr<logger::Logger> logger,
                                    std::shared_ptr<Sender> sender, std::shared_ptr<SMSOTPSender> smsOTPSender) {
    return std::make_shared<service>(std::move(executor), std::move(logger), std::move(sender),
                                     std::move(smsOTPSender));
}

}  // namespace mno::notifier
