#include "notifier/service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/hash_table.h"

namespace mno::notifier {
namespace {

namespace asio = boost::asio;

// Longer delays are cut to this (about a hundred years), so that a due time
// cannot overflow.
constexpr std::int64_t kMaxDelaySeconds = 100LL * 365 * 24 * 60 * 60;
// With nothing waiting the timer is set this far ahead.
constexpr auto kIdleWait = std::chrono::hours(24);
// At most this many due deliveries are started per turn of the schedule, so that
// a crowd of notifications due at the same moment does not hold its strand long.
constexpr std::size_t kStartsPerTurn = 256;

// The token of the schedule's own task, which is no delivery.
constexpr std::uint64_t kNoDelivery = 0;

constexpr std::string_view kServerError = "server_error";
constexpr std::string_view kServerErrorDescription = "internal server error";

using MonoTime = TimeSource::MonoTime;

// Orders waiting deliveries by due time, then by the order they were asked for.
struct Key {
    MonoTime due;
    std::uint64_t token = 0;  // tells one delivery apart from a later one for the same auth_req_id
    auto operator<=>(const Key&) const = default;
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

// The string fields of a notification in the order they are packed; N is
// Notification or const Notification.
template <class N>
auto PackedFields(N& n) {
    auto& m = n.MCRequest;
    return std::array{&m.AuthRequestID, &m.AccessToken, &m.IDToken,   &m.TokenType,
                      &m.CorrelationID, &m.JWKSURI,     &m.Error,     &m.ErrorDescription,
                      &n.URI,           &n.ClientToken, &n.Subscriber};
}

// A waiting token or error notification, packed into one allocation: most of
// its fields are short or empty, and a hundred thousand may wait at once.
class Packed {
  public:
    explicit Packed(const Notification& n) {
        const auto& m = n.MCRequest;
        const auto fields = PackedFields(n);
        std::size_t size = 2 + sizeof(m.ExpiresIn);
        for (const auto* f : fields) size += sizeof(std::uint32_t) + f->size();
        bytes_.reserve(size);
        bytes_.push_back(static_cast<char>((m.LeadingKYCMatch ? 1 : 0) | (n.Faults.Duplicate ? 2 : 0) |
                                           (n.Faults.WrongBearer ? 4 : 0) | (n.Faults.MissingBearer ? 8 : 0) |
                                           (n.Faults.MalformedBody ? 16 : 0) |
                                           (static_cast<unsigned>(n.Cause) << kCauseShift)));
        // The style in the low bits, then whether a TLS choice is made and which.
        bytes_.push_back(static_cast<char>(static_cast<unsigned>(n.Style) | (n.VerifyTLS ? kTLSChoice : 0U) |
                                           (n.VerifyTLS.value_or(false) ? kTLSVerify : 0U)));
        put(&m.ExpiresIn, sizeof(m.ExpiresIn));
        for (const auto* f : fields) {
            const auto length = static_cast<std::uint32_t>(f->size());
            put(&length, sizeof(length));
            put(f->data(), f->size());
        }
    }

    std::size_t Size() const { return bytes_.capacity(); }

    Notification Unpack() const {
        Notification n;
        auto& m = n.MCRequest;
        std::size_t at = 0;
        const auto flags = static_cast<unsigned char>(bytes_[at++]);
        m.LeadingKYCMatch = (flags & 1) != 0;
        n.Faults = {(flags & 2) != 0, (flags & 4) != 0, (flags & 8) != 0, (flags & 16) != 0};
        n.Cause = static_cast<ErrorCause>(flags >> kCauseShift);
        const auto style = static_cast<unsigned char>(bytes_[at++]);
        n.Style = static_cast<Style>(style & kStyleMask);
        if ((style & kTLSChoice) != 0) n.VerifyTLS = (style & kTLSVerify) != 0;
        std::memcpy(&m.ExpiresIn, bytes_.data() + at, sizeof(m.ExpiresIn));
        at += sizeof(m.ExpiresIn);
        for (auto* f : PackedFields(n)) {
            std::uint32_t length = 0;
            std::memcpy(&length, bytes_.data() + at, sizeof(length));
            at += sizeof(length);
            f->assign(bytes_, at, length);
            at += length;
        }
        return n;
    }

  private:
    // The error cause takes the flag byte's top three bits.
    static constexpr unsigned kCauseShift = 5;
    static constexpr unsigned kStyleMask = 0x0F;
    static constexpr unsigned kTLSChoice = 0x10;
    static constexpr unsigned kTLSVerify = 0x20;
    static_assert(static_cast<unsigned>(ErrorCause::Shutdown) < 8);

    void put(const void* data, std::size_t size) { bytes_.append(static_cast<const char*>(data), size); }

    std::string bytes_;
};

// Waiting deliveries are entries of one schedule ordered by due time, watched by
// a single timer: a pending notification costs its entry and nothing else (no
// coroutine, timer or strand of its own). A delivery becomes a coroutine only
// when it is due, and ends when its send has ended.
class service final : public Service, public std::enable_shared_from_this<service> {
  public:
    service(asio::any_io_executor executor, std::shared_ptr<logger::Logger> logger,
            std::shared_ptr<Sender> sender, std::shared_ptr<SMSOTPSender> smsOTPSender, TimeSource& time,
            Options options)
        : executor_(std::move(executor)),
          strand_(asio::make_strand(executor_)),
          timer_(strand_),
          logger_(std::move(logger)),
          sender_(std::move(sender)),
          smsOTPSender_(std::move(smsOTPSender)),
          time_(time),
          options_(options) {}

    // Starts the schedule; it runs until Shutdown. An advance of the clock
    // wakes it, so that what fell due goes out at once.
    void Start() {
        advanced_ = time_.OnAdvance([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->wakeSchedule();
        });
        beginTask(kNoDelivery);
        spawn(strand_, schedule(), kNoDelivery);
    }

    void Notify(Notification notification, std::int64_t delaySeconds) override {
        const std::string& id = notification.MCRequest.AuthRequestID;
        bool sendNow = false;
        bool wake = false;
        bool replaced = false;
        std::size_t pooled = 0;
        Key key;
        {
            std::lock_guard lock(mu_);
            key = {dueTime(delaySeconds), ++nextToken_};
            auto [entry, added] = pool_.try_emplace(id, key);
            if (!added) {
                replaced = true;
                // A delivery already sending cannot be called back; one still waiting is dropped.
                if (const auto w = waiting_.find(entry->second); w != waiting_.end()) {
                    uncharge(w->second);
                    waiting_.erase(w);
                }
                entry->second = key;
            }
            pooled = pool_.size();
            if (stopping_) {
                notification.MCRequest = serverErrorBody(notification.MCRequest);
                sendNow = true;
            } else if (delaySeconds <= 0) {
                sendNow = true;
            } else {
                wake = enqueue(key, notification);
            }
            if (sendNow) beginTask(key.token, id);
        }
        // Logged outside the lock: a slow log line never holds up the schedule.
        if (replaced) logger_->Infof("notifier service, replace exist notification, authRequestID: {}", id);
        logger_->Debugf(
            "notifier service, add notification in pool, authRequestID: {}, total notification in pool: {}",
            id, pooled);
        if (sendNow) spawn(executor_, deliver(key.token, std::move(notification)), key.token);
        if (wake) wakeSchedule();
    }

    void Run() override { logger_->Infof("notifier service, start"); }

    void SMSOTPNotify(SMSOTPNotification notification, std::int64_t delaySeconds) override {
        bool sendNow = false;
        bool wake = false;
        std::uint64_t token = 0;
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;  // dropped, as a waiting one would be
            token = ++nextToken_;
            if (delaySeconds <= 0) {
                sendNow = true;
                beginTask(token, notification.MCRequest.AuthRequestID);
            } else {
                wake = enqueue({dueTime(delaySeconds), token}, std::move(notification));
            }
        }
        if (sendNow) spawn(executor_, deliverSMSOTP(std::move(notification)), token);
        if (wake) wakeSchedule();
    }

    void SMSOTPNotifyMegafon(MegafonSMSOTPNotification notification) override {
        std::uint64_t token = 0;
        {
            std::lock_guard lock(mu_);
            token = ++nextToken_;
        }
        beginTask(token, notification.MCRequest.AuthRequestID);
        spawn(executor_, deliverMegafon(std::move(notification)), token);
    }

    std::size_t Running() const override {
        std::lock_guard lock(runMu_);
        return sending_.size();
    }

    std::size_t Waiting() const override {
        std::lock_guard lock(mu_);
        return waiting_.size();
    }

    std::vector<PendingNotification> Pending() const override {
        std::vector<PendingNotification> out;
        std::lock_guard lock(mu_);
        const auto now = time_.Now();
        out.reserve(waiting_.size());
        for (const auto& [key, entry] : waiting_) {
            PendingNotification p;
            p.dueIn = std::max(key.due - now, TimeSource::Duration::zero());
            if (const auto* packed = std::get_if<Packed>(&entry)) {
                const Notification n = packed->Unpack();
                p.authReqID = n.MCRequest.AuthRequestID;
                p.kind = n.Style == Style::BackchannelPing ? "ping"
                         : n.MCRequest.AccessToken.empty() ? "error"
                                                           : "token";
                p.subscriber = n.Subscriber;
            } else {
                p.authReqID = std::get<std::unique_ptr<SMSOTPNotification>>(entry)->MCRequest.AuthRequestID;
                p.kind = "sms_otp";
            }
            out.push_back(std::move(p));
        }
        return out;
    }

    std::size_t DropWaiting() override {
        std::map<Key, WaitingEntry> dropped;
        {
            std::lock_guard lock(mu_);
            dropped.swap(waiting_);
            for (const auto& [key, entry] : dropped) uncharge(entry);
            // Pool entries of dropped deliveries go too; one sending stays until it ends.
            std::erase_if(pool_, [&](const auto& kv) { return dropped.contains(kv.second); });
            ShrinkIfSparse(pool_);
        }
        return dropped.size();
    }

    void Shutdown() override {
        std::map<Key, WaitingEntry> waiting;
        std::vector<std::pair<std::uint64_t, Notification>> stopping;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            waiting.swap(waiting_);
            for (auto& [key, entry] : waiting) {
                uncharge(entry);
                if (const auto* packed = std::get_if<Packed>(&entry)) {
                    Notification n = packed->Unpack();
                    n.MCRequest = serverErrorBody(n.MCRequest);
                    n.Cause = ErrorCause::Shutdown;
                    beginTask(key.token, n.MCRequest.AuthRequestID);
                    stopping.emplace_back(key.token, std::move(n));
                }
            }
        }
        waiting.clear();
        wakeSchedule();  // the schedule sees stopping_ and ends
        // Token and error notifications go out at once, all in parallel, as
        // server_error; SMS-OTP ones are dropped.
        for (auto& [token, n] : stopping) spawn(executor_, deliver(token, std::move(n)), token);
        stopping.clear();
        std::vector<std::string> undelivered;
        {
            std::unique_lock lock(runMu_);
            if (!allDone_.wait_for(lock, options_.stopDeadline, [this] { return running_ == 0; })) {
                for (const auto& [token, id] : sending_) undelivered.push_back(id);
            }
        }
        if (undelivered.empty()) {
            logger_->Infof("notifier service, success stop");
            return;
        }
        std::sort(undelivered.begin(), undelivered.end());
        for (const auto& id : undelivered) {
            logger_->Errorf(
                "notifier service, notification not delivered before the stop deadline, authRequestID: {}",
                id);
        }
        logger_->Errorf("notifier service, stop deadline passed, notifications not delivered: {}",
                        undelivered.size());
    }

  private:
    using WaitingEntry = std::variant<Packed, std::unique_ptr<SMSOTPNotification>>;

    MonoTime dueTime(std::int64_t delaySeconds) const {
        return time_.Now() +
               std::chrono::seconds(std::clamp<std::int64_t>(delaySeconds, 0, kMaxDelaySeconds));
    }

    // Under mu_: adds a waiting delivery; true when it is due before the timer
    // fires, so the schedule must be woken to set the timer again.
    bool enqueue(const Key& key, const Notification& notification) {
        return enqueue(key, WaitingEntry(std::in_place_type<Packed>, notification));
    }
    bool enqueue(const Key& key, SMSOTPNotification&& notification) {
        return enqueue(key, WaitingEntry(std::make_unique<SMSOTPNotification>(std::move(notification))));
    }
    bool enqueue(const Key& key, WaitingEntry&& entry) {
        if (options_.budget != nullptr) options_.budget->Charge(EntryBytes(entry));
        waiting_.emplace(key, std::move(entry));
        if (key.due >= armed_) return false;
        armed_ = key.due;
        return true;
    }

    // What a waiting entry is charged to the budget: the same figure while it waits.
    static std::size_t EntryBytes(const WaitingEntry& entry) {
        // A node of the schedule: its key, links and the variant.
        constexpr std::size_t kNodeBytes = sizeof(Key) + sizeof(WaitingEntry) + 4 * sizeof(void*);
        if (const auto* packed = std::get_if<Packed>(&entry)) return kNodeBytes + packed->Size();
        const auto& sms = *std::get<std::unique_ptr<SMSOTPNotification>>(entry);
        return kNodeBytes + sizeof(SMSOTPNotification) + sms.URI.capacity() + sms.ClientToken.capacity();
    }
    void uncharge(const WaitingEntry& entry) const {
        if (options_.budget != nullptr) options_.budget->Release(EntryBytes(entry));
    }

    // From any thread: the timer is touched only on strand_.
    void wakeSchedule() {
        asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
    }

    // On strand_: starts the deliveries that are due, then sleeps until the next
    // one is, or until woken by an earlier one or by Shutdown.
    asio::awaitable<void> schedule() {
        // Due deliveries, taken out of the schedule and counted under mu_, so
        // that a Shutdown in between cannot miss them.
        std::vector<std::pair<std::uint64_t, std::variant<Notification, SMSOTPNotification>>> due;
        for (;;) {
            MonoTime next;
            MonoTime now;
            {
                std::lock_guard lock(mu_);
                if (stopping_) break;
                now = time_.Now();
                while (!waiting_.empty() && waiting_.begin()->first.due <= now &&
                       due.size() < kStartsPerTurn) {
                    auto node = waiting_.extract(waiting_.begin());
                    uncharge(node.mapped());
                    const std::uint64_t token = node.key().token;
                    if (const auto* packed = std::get_if<Packed>(&node.mapped())) {
                        Notification n = packed->Unpack();
                        beginTask(token, n.MCRequest.AuthRequestID);
                        due.emplace_back(token, std::move(n));
                    } else {
                        auto& sms = *std::get<std::unique_ptr<SMSOTPNotification>>(node.mapped());
                        beginTask(token, sms.MCRequest.AuthRequestID);
                        due.emplace_back(token, std::move(sms));
                    }
                }
                next = waiting_.empty() ? now + kIdleWait : waiting_.begin()->first.due;
                armed_ = next;
            }
            for (auto& [token, entry] : due) {
                if (auto* n = std::get_if<Notification>(&entry)) {
                    spawn(executor_, deliver(token, std::move(*n)), token);
                } else {
                    spawn(executor_, deliverSMSOTP(std::move(std::get<SMSOTPNotification>(entry))), token);
                }
            }
            due.clear();
            // The timer runs on the real clock: it waits the time left until the
            // next due time; an advance of the clock wakes it early.
            timer_.expires_after(next - now);
            co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    // Counts a task before it can start, so that Shutdown never misses one; a
    // delivery is listed under its token with its auth_req_id.
    void beginTask(std::uint64_t token, const std::string& authReqID = {}) {
        std::lock_guard lock(runMu_);
        ++running_;
        if (token != kNoDelivery) sending_.emplace(token, authReqID);
    }

    // Starts a task counted by beginTask and uncounts it when its coroutine has
    // ended, however it ended. Called without mu_: a coroutine may start running
    // inside co_spawn.
    template <class Executor>
    void spawn(const Executor& executor, asio::awaitable<void> task, std::uint64_t token) {
        asio::co_spawn(executor, std::move(task), [self = shared_from_this(), token](std::exception_ptr e) {
            if (e) self->logException(e);
            std::lock_guard lock(self->runMu_);
            if (token != kNoDelivery) self->sending_.erase(token);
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

    asio::awaitable<void> deliver(std::uint64_t token, Notification n) {
        const std::string& id = n.MCRequest.AuthRequestID;
        // A test subscriber may ask for its notification twice.
        for (int copy = 0; copy < (n.Faults.Duplicate ? 2 : 1); ++copy) {
            const Status sent = co_await sender_->Send(n);
            if (sent) {
                logger_->Infof("notifier service, success send notification, authRequestID: {}", id);
            } else {
                logger_->Errorf("notifier service, error on send notification, authRequestID: {}, error: {}",
                                id, sent.error().Message());
            }
        }

        // A later Notify may have put its own delivery under this id meanwhile;
        // that entry must stay, or the next Notify could not replace it.
        std::lock_guard lock(mu_);
        if (auto it = pool_.find(id); it != pool_.end() && it->second.token == token) {
            pool_.erase(it);
            ShrinkIfSparse(pool_);  // after a burst
        }
    }

    asio::awaitable<void> deliverSMSOTP(SMSOTPNotification n) {
        const std::string& id = n.MCRequest.AuthRequestID;
        const Status sent = co_await smsOTPSender_->Send(n);
        if (sent) {
            logger_->Infof("notifier service, success send sms-otp notification, authRequestID: {}", id);
        } else {
            logger_->Errorf(
                "notifier service, error on send sms-otp notification, authRequestID: {}, error: {}", id,
                sent.error().Message());
        }
    }

    asio::awaitable<void> deliverMegafon(MegafonSMSOTPNotification n) {
        const std::string& id = n.MCRequest.AuthRequestID;
        const Status sent = co_await smsOTPSender_->SendMegafon(n);
        if (sent) {
            logger_->Infof("notifier service, success send megafon sms-otp notification, authRequestID: {}",
                           id);
        } else {
            logger_->Errorf(
                "notifier service, error on send megafon sms-otp notification, authRequestID: {}, error: {}",
                id, sent.error().Message());
        }
    }

    const asio::any_io_executor executor_;
    const asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;  // only on strand_
    const std::shared_ptr<logger::Logger> logger_;
    const std::shared_ptr<Sender> sender_;
    const std::shared_ptr<SMSOTPSender> smsOTPSender_;
    TimeSource& time_;
    const Options options_;
    std::shared_ptr<void> advanced_;  // the clock's wake-up subscription

    mutable std::mutex mu_;  // guards pool_, waiting_, armed_, stopping_ and nextToken_
    // auth_req_id -> the token or error delivery that owns it: waiting, or sending until it ends.
    std::unordered_map<std::string, Key> pool_;
    // Every delivery (pooled or SMS-OTP) still in its delay, earliest first.
    std::map<Key, WaitingEntry> waiting_;
    MonoTime armed_ = MonoTime::max();  // when the timer fires next
    bool stopping_ = false;
    std::uint64_t nextToken_ = 0;

    mutable std::mutex runMu_;  // guards running_ and sending_
    std::condition_variable allDone_;
    std::size_t running_ = 0;  // the schedule and the deliveries started and not yet ended
    std::unordered_map<std::uint64_t, std::string>
        sending_;  // deliveries started and not ended: auth_req_id by token
};

}  // namespace

std::shared_ptr<Service> NewService(boost::asio::any_io_executor executor,
                                    std::shared_ptr<logger::Logger> logger, std::shared_ptr<Sender> sender,
                                    std::shared_ptr<SMSOTPSender> smsOTPSender, TimeSource& time,
                                    Options options) {
    auto s = std::make_shared<service>(std::move(executor), std::move(logger), std::move(sender),
                                       std::move(smsOTPSender), time, options);
    s->Start();
    return s;
}

}  // namespace mno::notifier
