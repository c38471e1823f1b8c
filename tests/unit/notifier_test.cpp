/*
 * Checks the notifier service on a manual clock with recording fakes, then the real senders
 * against a fake HTTP client. A notification handed to the service waits on its schedule and
 * reaches a fake sender, whose Recorder stores it and wakes waiting tests through the shared
 * Changes object; log lines wake them the same way. Timing tests run the io_context on the test
 * thread with Elapse and Drain, which is possible only until Start gives it to two I/O threads.
 * Tests that hold a send close its gate before they schedule it and open it again before the end,
 * or the threads could not be joined.
 */
#include "notifier/sender.h"
#include "notifier/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <tlhelp32.h>
#include <windows.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "common/time_source.h"
#include "support/await.h"
#include "support/fake_http_client.h"
#include "support/log_capture.h"

namespace mno::notifier {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::CaptureSink;
using MonoTime = TimeSource::MonoTime;

// Wakes a waiting test whenever a fake records something, so that tests wait
// for what they expect without sleeping.
class Changes {
  public:
    // The lock guards no data of its own. It closes the gap between a waiter finding its condition
    // false and going to sleep: the waiter holds mu_ throughout that time, so a wake-up cannot
    // fall in between and be lost.
    void Notify() {
        std::lock_guard lock(mu_);
        cv_.notify_all();
    }
    // Waits until pred holds, at most limit (a bound for a broken build, never a delay).
    bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit = 10s) {
        // pred runs with mu_ held. It may read a Recorder, but must not add to one, since Add
        // calls Notify and would lock the same mutex again on the same thread.
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, pred);
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
};

// A gate that holds sends until opened; waiting on it polls a timer, so a held
// send occupies no thread.
class Gate {
  public:
    // A send that has already passed is not called back, so the gate has to be closed before the
    // send that it should hold is scheduled.
    void Close() { open_ = false; }
    void Open() { open_ = true; }
    asio::awaitable<void> Pass() {
        // This timer runs on real time, not on the test's manual clock, so a held send notices the
        // opening within about 2 ms although nobody moves that clock.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!open_) {
            timer.expires_after(2ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

  private:
    // Open from the start, so tests that never touch the gate are not held. It is atomic because
    // the test thread changes it while I/O threads read it.
    std::atomic<bool> open_{true};
};

// A list that I/O threads append to while the test thread reads it, and that wakes waiting tests
// on each addition.
template <class T>
class Recorder {
  public:
    explicit Recorder(Changes& changes) : changes_(changes) {}
    void Add(T v) {
        {
            // The inner scope releases this lock before Notify takes the one in Changes. A waiting
            // test locks in the opposite order, Changes first and then the Recorder through its
            // condition, so holding both here could deadlock.
            std::lock_guard lock(mu_);
            items_.push_back(std::move(v));
        }
        changes_.Notify();
    }
    // Returns a copy, because a reference would be read after the lock is gone while sends may
    // still be appending.
    std::vector<T> Items() const {
        std::lock_guard lock(mu_);
        return items_;
    }
    std::size_t Size() const { return Items().size(); }

  private:
    // Held by reference: the Changes object must outlive every Recorder built on it.
    Changes& changes_;
    mutable std::mutex mu_;
    std::vector<T> items_;
};

// A notification together with the moment it was recorded; subtracting the time at which it was
// scheduled gives the delay that was really kept.
struct Delivery {
    Notification n;
    MonoTime at;  // on the test's clock
};

// Records every send when it starts; holdFirstOf keeps the first send of that
// auth_req_id behind the gate; fail makes every send fail.
class FakeSender final : public Sender {
  public:
    FakeSender(Changes& changes, const TimeSource& clock)
        : started(changes), finished(changes), clock_(clock) {}

    asio::awaitable<Status> Send(Notification n) override {
        // Recorded ahead of the gate, so a held send shows in started but not in finished. Tests
        // use that difference to know that a send is under way.
        started.Add({n, clock_.Now()});
        // The exchange comes last so that only a send with the matching id uses up the single
        // hold. The first such send gets false and waits; later ones for the same id get true and
        // pass even a closed gate.
        if (!holdFirstOf.empty() && n.MCRequest.AuthRequestID == holdFirstOf && !held_.exchange(true)) {
            co_await gate.Pass();
        }
        // Recorded before the failure is decided, so a failed send counts as finished too.
        finished.Add({n, clock_.Now()});
        if (fail) co_return Fail("connection refused");
        co_return Status{};
    }

    // A plain string that the sends read without a lock, which is why it must not change once
    // notifications are being scheduled.
    std::string holdFirstOf;  // set before use
    Gate gate;
    std::atomic<bool> fail{false};
    Recorder<Delivery> started;
    Recorder<Delivery> finished;

  private:
    const TimeSource& clock_;
    std::atomic<bool> held_{false};
};

// Stands in for the SMS-OTP sender. Standard sends are recorded once and never held, while Megafon
// sends are recorded before and after their gate, so a test can see one in progress.
class FakeSMSOTPSender final : public SMSOTPSender {
  public:
    explicit FakeSMSOTPSender(Changes& changes)
        : standard(changes), megafonStarted(changes), megafon(changes) {}

    asio::awaitable<Status> Send(SMSOTPNotification n) override {
        // Joins id, correlation id, URI and client token into one string, so a single comparison
        // covers them. It is recorded before fail is looked at, so a failed attempt is counted as
        // well.
        standard.Add(n.MCRequest.AuthRequestID + "|" + n.MCRequest.CorrelationID + "|" + n.URI + "|" +
                     n.ClientToken);
        if (fail) co_return Fail("connection refused");
        co_return Status{};
    }
    asio::awaitable<Status> SendMegafon(MegafonSMSOTPNotification n) override {
        megafonStarted.Add(n.MCRequest.AuthRequestID);
        co_await megafonGate.Pass();
        megafon.Add(n.MCRequest.AuthRequestID);
        co_return Status{};
    }

    std::atomic<bool> fail{false};
    Gate megafonGate;
    Recorder<std::string> standard;
    Recorder<std::string> megafonStarted;
    Recorder<std::string> megafon;
};

// Fills each token field with a value that is not empty, so that the shutdown test can see which
// of them are blanked. The correlation id is built from the id: "req-1" gives "corr-req-1".
Notification TokenNotification(const std::string& id, const std::string& accessToken = "at-1") {
    Notification n;
    n.MCRequest.LeadingKYCMatch = true;
    n.MCRequest.AuthRequestID = id;
    n.MCRequest.AccessToken = accessToken;
    n.MCRequest.IDToken = "idt-1";
    n.MCRequest.TokenType = "Bearer";
    n.MCRequest.ExpiresIn = 3600;
    n.MCRequest.CorrelationID = "corr-" + id;
    n.MCRequest.JWKSURI = "https://mno.example/oidc/jwks";
    n.URI = "https://sp.example/notify";
    n.ClientToken = "client-token";
    return n;
}

// Leaves the correlation id and the client token at their defaults; a test that compares them sets
// them itself.
SMSOTPNotification SMSNotification(const std::string& id) {
    SMSOTPNotification n;
    n.MCRequest.AuthRequestID = id;
    n.MCRequest.SMSOTPEndpoint = "https://mno.example/verify/" + id;
    n.URI = "https://sp.example/sms";
    return n;
}

// Counts the threads of this process as the operating system sees them, so a thread started
// anywhere in the service would show up.
std::size_t ThreadCount() {
    std::size_t n = 0;
#ifdef _WIN32
    const DWORD self = GetCurrentProcessId();
    // A thread snapshot covers the whole system whatever process id is passed, hence the
    // comparison with the owner's id in the loop.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 e{};
    // Thread32First fails unless the structure's size has been filled in first.
    e.dwSize = sizeof e;
    for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
        if (e.th32OwnerProcessID == self) ++n;
    }
    CloseHandle(snap);
#else
    // Linux shows one directory entry here for each thread of the process.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
#endif
    return n;
}

// A notifier on a manual clock. Tests of timing drive the io_context from the
// test thread (Drain runs everything that is ready); tests of concurrency
// start two I/O threads with Start and wait for what they expect.
class NotifierTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Hooked up before the service exists, so that log lines too wake WaitFor; several tests
        // wait for a line rather than for a send.
        sink_->onWrite = [this] { changes_.Notify(); };
        service_ =
            NewService(io_.get_executor(), std::make_shared<logger::Logger>(logger::Level::Debug, sink_),
                       sender_, sms_, clock_, options_);
        service_->Run();
    }
    // The order matters. Threads must be running first, because Shutdown blocks until sends that
    // need the io_context are done. The work guard goes only after that, so that run() can return
    // once no handlers are left, and then the threads can be joined.
    void TearDown() override {
        Start();
        if (!shutDown_) service_->Shutdown();
        work_.reset();
        for (auto& t : threads_) t.join();
    }
    // Tops the threads up to two, so the call from TearDown adds none when the test has already
    // started them. The work guard keeps run() from returning while nothing is pending.
    void Start() {
        while (threads_.size() < 2) threads_.emplace_back([this] { io_.run(); });
    }
    // Runs every handler that is ready, and what those make ready, in this thread.
    void Drain() {
        // Polling here beside running I/O threads would spoil the fixed order that timing tests
        // rely on, and restart must not be called while another thread is inside run().
        ASSERT_TRUE(threads_.empty());
        // One poll may make further handlers ready, so it repeats until a pass has run nothing.
        while (io_.poll() > 0) {
        }
        // Clears the stopped state that a poll can leave behind; otherwise later polls, or the
        // threads of Start, would return at once.
        io_.restart();
    }
    // Lets time pass on the notifier's clock, then runs what fell due.
    void Elapse(std::chrono::milliseconds d) {
        // The clock jumps the whole way before a handler runs, so a delivery is stamped with the
        // end of the jump. Tests of exact times therefore step precisely onto the due time, such
        // as 999 ms and then 1 ms.
        clock_.Elapse(d);
        Drain();
    }
    void Shutdown() {
        // Tells TearDown that the fixture's service has been stopped. A test that stops only a
        // service of its own leaves this false.
        shutDown_ = true;
        service_->Shutdown();
    }
    bool WaitFor(const std::function<bool()>& pred) { return changes_.WaitFor(pred); }
    // Access tokens in the order in which the sends started; tests give notifications for the same
    // id different tokens to tell them apart.
    std::vector<std::string> StartedTokens() const {
        std::vector<std::string> tokens;
        for (const auto& d : sender_->started.Items()) tokens.push_back(d.n.MCRequest.AccessToken);
        return tokens;
    }

    // Declaration order is part of the design: changes_ and clock_ are held by reference in the
    // fakes, and io_ is used by the guard and the service, so these come first and are destroyed
    // last.
    Changes changes_;
    ManualTimeSource clock_;
    Options options_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
    std::shared_ptr<FakeSender> sender_ = std::make_shared<FakeSender>(changes_, clock_);
    std::shared_ptr<FakeSMSOTPSender> sms_ = std::make_shared<FakeSMSOTPSender>(changes_);
    std::shared_ptr<Service> service_;
    bool shutDown_ = false;
};

// On the test's clock the first is due at 1000 ms and the second, scheduled at 400 ms, at 1400 ms.
// The steps stop at 1000, 1399 and 1400 ms, so a replacement that inherited the old due time would
// be caught at the first stop.
TEST_F(NotifierTest, ReplacementIsTheOnlyDeliveryAfterItsOwnDelay) {
    const auto first = clock_.Now();
    service_->Notify(TokenNotification("req-1", "first"), 1);
    Elapse(400ms);
    service_->Notify(TokenNotification("req-1", "second"), 1);
    Elapse(600ms);  // the first one's due time
    EXPECT_EQ(sender_->started.Size(), 0u) << "the replaced notification never goes out";
    Elapse(399ms);
    EXPECT_EQ(sender_->started.Size(), 0u);
    Elapse(1ms);  // the second one's own due time
    ASSERT_EQ(StartedTokens(), std::vector<std::string>{"second"});
    EXPECT_EQ(sender_->started.Items().at(0).at - first, 1400ms);
    Shutdown();
    // Shutdown sends whatever still waits, so an unchanged list shows that the replaced
    // notification had really left the schedule.
    EXPECT_EQ(StartedTokens(), std::vector<std::string>{"second"});
    EXPECT_EQ(sink_->Count("info", "notifier service, replace exist notification, authRequestID: req-1"), 1u);
    EXPECT_EQ(sink_->Count("info", "notifier service, success send notification, authRequestID: req-1"), 1u);
}

// The second Notify comes before the first delivery has run at all: it must
// still find and replace the first (a pending timeout replaced by delay 0).
TEST_F(NotifierTest, ReplacementBeforeTheFirstDeliveryRunsStillReplacesIt) {
    // No Drain between the two calls: no handler of the first has had a chance to run when the
    // second arrives.
    service_->Notify(TokenNotification("req-1", "timeout"), 1);
    service_->Notify(TokenNotification("req-1", "confirmed"), 0);
    Drain();
    EXPECT_EQ(StartedTokens(), std::vector<std::string>{"confirmed"});
    Elapse(1200ms);  // past the timeout's due time
    Shutdown();
    EXPECT_EQ(StartedTokens(), std::vector<std::string>{"confirmed"});
}

// A delivery that ends must not remove the pool entry of a newer notification
// for the same id, or a third Notify could not replace the second.
TEST_F(NotifierTest, ThirdNotifyReplacesSecondEvenAfterFirstFinished) {
    // Needs real I/O threads, because the first send has to stay suspended while the test thread
    // goes on scheduling.
    sender_->holdFirstOf = "req-1";
    sender_->gate.Close();
    Start();
    service_->Notify(TokenNotification("req-1", "first"), 0);
    ASSERT_TRUE(WaitFor([&] { return sender_->started.Size() == 1; }));  // first is sending, held

    service_->Notify(TokenNotification("req-1", "second"), 1);
    sender_->gate.Open();
    ASSERT_TRUE(WaitFor([&] { return sender_->finished.Size() == 1; }));
    // finished is recorded inside Send, before the service has dealt with the result. The success
    // line comes after Send has returned, so it is the better sign that the first delivery is
    // ending.
    ASSERT_TRUE(WaitFor([&] {
        return sink_->Count("info", "notifier service, success send notification, authRequestID: req-1") == 1;
    }));

    // Nobody moves the clock in this test, so the second, with its delay of one second, is still
    // waiting here and can be replaced.
    service_->Notify(TokenNotification("req-1", "third"), 0);
    ASSERT_TRUE(WaitFor([&] { return sender_->finished.Size() == 2; }));
    Shutdown();  // a second still waiting would be sent now, as server_error
    EXPECT_EQ(StartedTokens(), (std::vector<std::string>{"first", "third"}));
    // Two replacements: the second counts as replacing the first although that one was already
    // being sent, and the third replaces the second.
    EXPECT_EQ(sink_->Count("info", "notifier service, replace exist notification, authRequestID: req-1"), 2u);
}

// A notification kept waiting goes out exactly as it was handed over, every
// field included (empty, long, with zero bytes), and so does an SMS-OTP one.
TEST_F(NotifierTest, WaitingNotificationsAreDeliveredUnchanged) {
    Notification n;
    n.MCRequest.LeadingKYCMatch = true;
    n.MCRequest.AuthRequestID = "req-1";
    // Longer than 65535, the largest length that 16 bits can hold.
    n.MCRequest.AccessToken = std::string(70000, 'a');
    // The explicit length of 3 keeps the zero byte; built from the bare literal, the string would
    // end after "x".
    n.MCRequest.IDToken = std::string("x\0y", 3);
    n.MCRequest.TokenType = "";
    n.MCRequest.ExpiresIn = -42;
    n.MCRequest.CorrelationID = "corr";
    n.MCRequest.JWKSURI = "https://mno.example/oidc/jwks";
    n.MCRequest.Error = "e";
    n.MCRequest.ErrorDescription = "desc";
    n.URI = "https://sp.example/notify";
    n.ClientToken = "client-token";
    SMSOTPNotification sms = SMSNotification("req-2");
    sms.MCRequest.CorrelationID = "corr-2";
    sms.ClientToken = "sms-token";
    service_->Notify(n, 1);
    service_->SMSOTPNotify(sms, 1);
    Elapse(1s);
    ASSERT_EQ(sender_->finished.Size(), 1u);

    // The copy needs a name, because got refers into it; a reference into the temporary returned
    // by Items() would dangle after this statement.
    const auto finished = sender_->finished.Items();
    const auto& got = finished.at(0).n;
    EXPECT_EQ(got.MCRequest.LeadingKYCMatch, true);
    EXPECT_EQ(got.MCRequest.AuthRequestID, n.MCRequest.AuthRequestID);
    EXPECT_EQ(got.MCRequest.AccessToken, n.MCRequest.AccessToken);
    EXPECT_EQ(got.MCRequest.IDToken, n.MCRequest.IDToken);
    EXPECT_EQ(got.MCRequest.TokenType, "");
    EXPECT_EQ(got.MCRequest.ExpiresIn, -42);
    EXPECT_EQ(got.MCRequest.CorrelationID, "corr");
    EXPECT_EQ(got.MCRequest.JWKSURI, n.MCRequest.JWKSURI);
    EXPECT_EQ(got.MCRequest.Error, "e");
    EXPECT_EQ(got.MCRequest.ErrorDescription, "desc");
    EXPECT_EQ(got.URI, n.URI);
    EXPECT_EQ(got.ClientToken, n.ClientToken);
    EXPECT_EQ(sms_->standard.Items(),
              std::vector<std::string>{"req-2|corr-2|https://sp.example/sms|sms-token"});
    Shutdown();
}

// One schedule serves every delay: a notification due sooner than those already
// waiting goes out first and on time, and the later ones still keep their own times.
TEST_F(NotifierTest, EachNotificationGoesOutAtItsOwnDueTime) {
    // Scheduled with the latest first, so each entry due sooner has to overtake one that already
    // waits. Due times are 2 s, 1 s, 1 s and 0 s.
    const auto start = clock_.Now();
    service_->Notify(TokenNotification("late"), 2);
    service_->SMSOTPNotify(SMSNotification("middle"), 1);
    service_->Notify(TokenNotification("early"), 1);
    service_->Notify(TokenNotification("now"), 0);
    Drain();
    EXPECT_EQ(sender_->started.Size(), 1u);
    Elapse(999ms);
    EXPECT_EQ(sender_->started.Size(), 1u);
    EXPECT_EQ(sms_->standard.Size(), 0u);
    Elapse(1ms);
    // "now" and "early" have gone to the token sender by now; "middle", due at the same second,
    // went to the SMS-OTP fake and is counted there.
    EXPECT_EQ(sender_->started.Size(), 2u);
    EXPECT_EQ(sms_->standard.Size(), 1u);
    Elapse(1s);

    const auto sent = sender_->started.Items();
    std::vector<std::string> order;
    for (const auto& d : sent) order.push_back(d.n.MCRequest.AuthRequestID);
    ASSERT_EQ(order, (std::vector<std::string>{"now", "early", "late"}));
    EXPECT_EQ(sent[0].at - start, 0ms);
    EXPECT_EQ(sent[1].at - start, 1s);
    EXPECT_EQ(sent[2].at - start, 2s);
    Shutdown();
}

// An advance of the clock (the console's clock control) sends at once what
// falls due within it, and nothing else.
TEST_F(NotifierTest, AdvancingTheClockSendsWhatFallsDue) {
    service_->Notify(TokenNotification("soon"), 20);
    service_->Notify(TokenNotification("later"), 60);
    Drain();
    // At 30 s the notification due at 20 s goes out and the one due at 60 s stays; the second step
    // lands exactly on 60 s.
    clock_.Advance(30s);
    Drain();
    ASSERT_EQ(sender_->started.Size(), 1u);
    EXPECT_EQ(sender_->started.Items().at(0).n.MCRequest.AuthRequestID, "soon");
    EXPECT_EQ(service_->Waiting(), 1u);
    clock_.Advance(30s);
    Drain();
    EXPECT_EQ(sender_->started.Size(), 2u);
    EXPECT_EQ(service_->Waiting(), 0u);
}

// Waiting notifications are stored state: each is charged to the memory budget
// while it waits, once (a replacement takes the place of what it replaces),
// and released however it stops waiting.
TEST_F(NotifierTest, WaitingNotificationsAreChargedToTheBudget) {
    // Declared before the service that is given a pointer to it, so it is destroyed after that
    // service.
    MemoryBudget budget;
    auto service =
        NewService(io_.get_executor(), std::make_shared<logger::Logger>(logger::Level::Info, sink_), sender_,
                   sms_, clock_, Options{.budget = &budget});
    service->Notify(TokenNotification("a"), 20);
    Drain();
    // The charge for one token notification, taken as the unit below. The ids "a", "b" and "d"
    // have the same length and the other fields match, so their charges are expected to be equal.
    const auto one = budget.Used();
    EXPECT_GT(one, 0);
    service->Notify(TokenNotification("a"), 30);  // replaces the first
    service->Notify(TokenNotification("b"), 60);
    service->SMSOTPNotify(SMSNotification("c"), 60);
    Drain();
    // "a" and "b" cost one unit each. The SMS-OTP entry has a different content and so a charge of
    // its own, which is why this only asks for more than two units.
    EXPECT_GT(budget.Used(), 2 * one);
    const auto three = budget.Used();
    clock_.Advance(30s);  // "a" goes out
    Drain();
    // Exactly one unit comes back, although "a" was scheduled twice.
    EXPECT_EQ(budget.Used(), three - one);
    // "b" and "c" are still waiting at this point, so two are dropped and nothing stays charged.
    EXPECT_EQ(service->DropWaiting(), 2u);
    EXPECT_EQ(budget.Used(), 0);
    service->Notify(TokenNotification("d"), 60);
    Drain();
    EXPECT_EQ(budget.Used(), one);
    // Shutdown blocks this thread until "d" has been sent, so other threads must be running the
    // io_context by then.
    Start();
    service->Shutdown();  // sends "d" at once
    EXPECT_EQ(budget.Used(), 0);
}

TEST_F(NotifierTest, ShutdownSendsWaitingTokenNotificationsAsServerErrorAndDropsSMSOTP) {
    Start();
    service_->Notify(TokenNotification("req-1"), 20);
    service_->Notify(TokenNotification("req-2"), 20);
    service_->SMSOTPNotify(SMSNotification("req-3"), 2);
    Shutdown();

    auto delivered = sender_->finished.Items();
    ASSERT_EQ(delivered.size(), 2u);
    // Two I/O threads carry out the sends, so their order is not fixed; sorting by id makes the
    // checks by index possible.
    std::sort(delivered.begin(), delivered.end(), [](const auto& a, const auto& b) {
        return a.n.MCRequest.AuthRequestID < b.n.MCRequest.AuthRequestID;
    });
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto& n = delivered[i].n;
        const std::string id = "req-" + std::to_string(i + 1);
        // What identifies the request and its receiver is kept, which is the id, correlation id,
        // URI and client token. The checks below expect each token field to be emptied, so that an
        // error never carries a token.
        EXPECT_EQ(n.MCRequest.AuthRequestID, id);
        EXPECT_EQ(n.MCRequest.CorrelationID, "corr-" + id);
        EXPECT_EQ(n.MCRequest.Error, "server_error");
        EXPECT_EQ(n.MCRequest.ErrorDescription, "internal server error");
        EXPECT_FALSE(n.MCRequest.LeadingKYCMatch);
        EXPECT_EQ(n.MCRequest.AccessToken, "");
        EXPECT_EQ(n.MCRequest.IDToken, "");
        EXPECT_EQ(n.MCRequest.TokenType, "");
        EXPECT_EQ(n.MCRequest.ExpiresIn, 0);
        EXPECT_EQ(n.MCRequest.JWKSURI, "");
        EXPECT_EQ(n.URI, "https://sp.example/notify");
        EXPECT_EQ(n.ClientToken, "client-token");
    }
    EXPECT_EQ(sms_->standard.Size(), 0u);
    const auto lines = sink_->Lines();
    ASSERT_FALSE(lines.empty());
    // The stop line has to be the last one, so no delivery may still log after the stop is
    // reported as done.
    EXPECT_EQ(lines.back().msg, "notifier service, success stop");

    // Scheduled after the stop: sent at once in the server_error form, or dropped.
    service_->Notify(TokenNotification("req-4"), 20);
    service_->SMSOTPNotify(SMSNotification("req-5"), 0);
    // Notify does not report when the send is over, so the test waits for the third record: two
    // came from the stop and this one from "req-4".
    ASSERT_TRUE(WaitFor([&] { return sender_->finished.Size() == 3; }));
    EXPECT_EQ(sender_->finished.Items().back().n.MCRequest.Error, "server_error");
    // Stopping a second time must return as well. After it, the SMS-OTP notification with delay 0
    // has still not been sent.
    service_->Shutdown();
    EXPECT_EQ(sms_->standard.Size(), 0u);
}

// The stop waits for sends under way at most its deadline; what is still
// under way then is named, one line each, and counted.
TEST_F(NotifierTest, ShutdownGivesUpAfterItsDeadlineAndNamesWhatWasNotDelivered) {
    sender_->holdFirstOf = "stuck";
    sender_->gate.Close();
    // A service of its own, because the fixture's has default options. The manual clock stands
    // still here, yet the 200 ms deadline must still end the stop.
    auto service =
        NewService(io_.get_executor(), std::make_shared<logger::Logger>(logger::Level::Info, sink_), sender_,
                   sms_, clock_, Options{std::chrono::milliseconds(200)});
    Start();
    service->Notify(TokenNotification("stuck"), 0);
    service->Notify(TokenNotification("quick"), 20);
    // The stop must find "stuck" already being sent. Were it still waiting, it would be sent in
    // the server_error form instead of in its own.
    ASSERT_TRUE(WaitFor([&] { return sender_->started.Size() == 1; }));
    service->Shutdown();
    EXPECT_EQ(
        sink_->Count(
            "error",
            "notifier service, notification not delivered before the stop deadline, authRequestID: stuck"),
        1u);
    EXPECT_EQ(sink_->Count("error", "notifier service, stop deadline passed, notifications not delivered: 1"),
              1u);
    // "quick" was only waiting, so the stop sends it at once and it passes the gate check because
    // its id differs. The count of undelivered ones above is therefore 1, not 2.
    EXPECT_EQ(sink_->Count("info", "notifier service, success send notification, authRequestID: quick"), 1u);
    // Lets the held coroutine end. Otherwise it would go on polling its timer, run() would not
    // return, and the join in TearDown would hang.
    sender_->gate.Open();
}

TEST_F(NotifierTest, ShutdownWaitsForSendsAndStillSendsMegafonSMSOTP) {
    sender_->holdFirstOf = "req-1";
    sender_->gate.Close();
    sms_->megafonGate.Close();
    Start();
    service_->Notify(TokenNotification("req-1"), 0);
    ASSERT_TRUE(WaitFor([&] { return sender_->started.Size() == 1; }));

    service_->Notify(TokenNotification("waiting"), 20);

    // Set by hand, since Shutdown is called directly on another thread here: it blocks until both
    // gates have been opened, which this thread has yet to do.
    shutDown_ = true;
    auto stopped = std::async(std::launch::async, [&] { service_->Shutdown(); });
    // The waiting notification goes out as server_error once the stop has begun.
    ASSERT_TRUE(WaitFor([&] {
        const auto done = sender_->finished.Items();
        return !done.empty() && done[0].n.MCRequest.AuthRequestID == "waiting";
    }));
    EXPECT_EQ(sender_->finished.Items().at(0).n.MCRequest.Error, "server_error");

    // The server_error delivery seen above proves that the stop has begun, so this notification
    // and the Megafon one both arrive during it. The first is dropped; the second is still sent,
    // and the stop waits for it.
    service_->SMSOTPNotify(SMSNotification("dropped"), 0);
    MegafonSMSOTPNotification megafon;
    megafon.MCRequest.AuthRequestID = "req-2";
    service_->SMSOTPNotifyMegafon(megafon);
    ASSERT_TRUE(WaitFor([&] { return sms_->megafonStarted.Size() == 1; }));

    // A wait of zero only asks whether the stop has returned.
    EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout);  // req-1 is still sending
    sender_->gate.Open();
    ASSERT_TRUE(WaitFor([&] { return sender_->finished.Size() == 2; }));
    EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout);  // the Megafon send is still held

    sms_->megafonGate.Open();
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(sms_->megafon.Items(), std::vector<std::string>{"req-2"});
    // Index 0 is "waiting", which went out during the stop. The held "req-1" finished second and
    // still has its token, because its send had started before the stop.
    EXPECT_EQ(sender_->finished.Items().at(1).n.MCRequest.AccessToken,
              "at-1");  // was sending: sent unchanged
    EXPECT_EQ(sms_->standard.Size(), 0u);
    const auto lines = sink_->Lines();
    EXPECT_EQ(lines.back().msg, "notifier service, success stop");
    EXPECT_EQ(
        sink_->Count("info",
                     "notifier service, success send megafon sms-otp notification, authRequestID: req-2"),
        1u);
}

TEST_F(NotifierTest, FailedDeliveryIsLoggedAndNotRetried) {
    sender_->fail = true;
    sms_->fail = true;
    Start();
    service_->Notify(TokenNotification("req-1"), 0);
    service_->SMSOTPNotify(SMSNotification("req-2"), 0);
    // Waits for the log lines and not for the recorded sends, because the service can log a
    // failure only after Send has returned.
    ASSERT_TRUE(WaitFor([&] {
        return sink_->Count(
                   "error",
                   "notifier service, error on send notification, authRequestID: req-1, error: connection "
                   "refused") == 1 &&
               sink_->Count(
                   "error",
                   "notifier service, error on send sms-otp notification, authRequestID: req-2, error: "
                   "connection refused") == 1;
    }));

    // The failed entry is gone: a new notification for the id is no replacement.
    sender_->fail = false;
    service_->Notify(TokenNotification("req-1"), 0);
    // Failed sends are recorded as finished too, so two means one failure and one success. A retry
    // of the first would make it more.
    ASSERT_TRUE(WaitFor([&] { return sender_->finished.Size() == 2; }));
    Shutdown();
    EXPECT_EQ(sender_->started.Size(), 2u);
    EXPECT_EQ(sms_->standard.Size(), 1u);
    EXPECT_EQ(sink_->Count("info", "notifier service, replace exist notification, authRequestID: req-1"), 0u);
}

// Counts the notifications it is given in their server_error form.
class CountingSender final : public Sender {
  public:
    // Keeps only a counter, so that a very large number of sends leaves no copies behind. The
    // counter is atomic because two I/O threads may send at once.
    asio::awaitable<Status> Send(Notification n) override {
        if (n.MCRequest.Error == "server_error") ++serverErrors;
        co_return Status{};
    }
    std::atomic<std::size_t> serverErrors{0};
};

// Pending notifications are entries of the schedule, not threads.
TEST_F(NotifierTest, HundredThousandPendingNotificationsStartNoThreads) {
    constexpr std::size_t kPending = 100000;
    auto counter = std::make_shared<CountingSender>();
    auto quiet =
        NewService(io_.get_executor(), std::make_shared<logger::Logger>(logger::Level::Warning, sink_),
                   counter, sms_, clock_);
    Start();
    // Taken after Start, so the two I/O threads are already part of the number.
    const std::size_t threadsBefore = ThreadCount();
    // Scheduled from an I/O thread, as request handlers do.
    std::promise<void> scheduled;
    asio::post(io_, [&] {
        for (std::size_t i = 0; i < kPending; ++i) {
            Notification n;
            // Each id is different, so no notification replaces another and Waiting() must give
            // the full 100000.
            n.MCRequest.AuthRequestID = std::to_string(i);
            quiet->Notify(std::move(n), 3600);
        }
        scheduled.set_value();
    });
    // The promise is fulfilled once the loop has scheduled the last one, so the checks below see
    // them all. The 60 s are only an upper bound.
    ASSERT_EQ(scheduled.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_EQ(quiet->Waiting(), kPending);
    EXPECT_EQ(counter->serverErrors, 0u);

    quiet->Shutdown();
    // Each delay is an hour on a clock that nobody moves, so every delivery counted here was
    // caused by the stop.
    EXPECT_EQ(counter->serverErrors, kPending);
}

// ---- senders ---------------------------------------------------------------------------------

using testsupport::FakeHttpClient;

Status RunSend(asio::awaitable<Status> op) {
    return testsupport::Await(std::move(op));
}

// Answers 200 with an empty body until a test puts another reply in its place.
std::shared_ptr<FakeHttpClient> OkClient() {
    auto client = std::make_shared<FakeHttpClient>();
    client->reply = httphelper::OutboundResponse{200, ""};
    return client;
}

// "<", ">", "&" and the space show how each encoding escapes. The two tokens end in different
// characters, "1234" and "wxyz", so their masked forms can be told apart.
Notification FullTokenNotification() {
    Notification n;
    n.MCRequest.LeadingKYCMatch = true;
    n.MCRequest.AuthRequestID = "req <1>";
    n.MCRequest.AccessToken = "access-token-1234";
    n.MCRequest.IDToken = "id.token.wxyz";
    n.MCRequest.TokenType = "Bearer";
    n.MCRequest.ExpiresIn = 3600;
    n.MCRequest.CorrelationID = "a&b";
    n.MCRequest.JWKSURI = "https://mno.example/oidc/jwks";
    n.URI = "https://sp.example/notify";
    n.ClientToken = "client-token";
    return n;
}

// Both encodings leave out members that are empty, with one exception: auth_req_id is written even
// then, as the two cases with only a URI show.
TEST(NotifierSenderTest, TokenNotificationEncodings) {
    Notification errorOnly;
    errorOnly.MCRequest.AuthRequestID = "req-2";
    errorOnly.MCRequest.CorrelationID = "c-2";
    errorOnly.MCRequest.Error = "server_error";
    errorOnly.MCRequest.ErrorDescription = "internal server error";
    errorOnly.URI = "https://sp.example/notify";
    Notification empty;
    empty.URI = "https://sp.example/notify";

    // The form sorts its keys by name, whereas JSON keeps the order of the members. A space
    // becomes "+", and "<" becomes "%3C".
    const std::string kFullForm =
        "access_token=access-token-1234&auth_req_id=req+%3C1%3E&correlation_id=a%26b&expires_in=3600&"
        "id_token=id.token.wxyz&jwks_uri=https%3A%2F%2Fmno.example%2Foidc%2Fjwks&leading_kyc_match=true&"
        "token_type=Bearer";
    using config::NotificationEncoding;
    struct Case {
        const char* name;
        NotificationEncoding encoding;
        Notification n;
        std::string wantType;
        std::string wantBody;
    };
    const std::vector<Case> cases = {
        {"json, all members", NotificationEncoding::JSON, FullTokenNotification(), "application/json",
         R"({"leading_kyc_match":true,"auth_req_id":"req \u003c1\u003e","access_token":"access-token-1234",)"
         R"("id_token":"id.token.wxyz","token_type":"Bearer","expires_in":3600,"correlation_id":"a\u0026b",)"
         R"("jwks_uri":"https://mno.example/oidc/jwks"})"},
        {"json, error only", NotificationEncoding::JSON, errorOnly, "application/json",
         R"({"auth_req_id":"req-2","correlation_id":"c-2","error":"server_error","error_description":"internal server error"})"},
        {"json, empty auth_req_id kept", NotificationEncoding::JSON, empty, "application/json",
         R"({"auth_req_id":""})"},
        {"form", NotificationEncoding::Form, FullTokenNotification(), "application/x-www-form-urlencoded",
         kFullForm},
        {"form, error only", NotificationEncoding::Form, errorOnly, "application/x-www-form-urlencoded",
         "auth_req_id=req-2&correlation_id=c-2&error=server_error&error_description=internal+server+error"},
        {"form, empty auth_req_id kept", NotificationEncoding::Form, empty,
         "application/x-www-form-urlencoded", "auth_req_id="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto http = OkClient();
        auto sender = NewSender(std::make_shared<logger::Logger>(logger::Level::Info), http, c.encoding);
        ASSERT_TRUE(RunSend(sender->Send(c.n)));
        const auto requests = http->Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].url, "https://sp.example/notify");
        EXPECT_EQ(requests[0].body, c.wantBody);
        EXPECT_EQ(http->Header("Content-Type"), c.wantType);
        // The cases without a client token expect the header to be there all the same, as "Bearer
        // " with nothing after it.
        EXPECT_EQ(http->Header("Authorization"), "Bearer " + c.n.ClientToken);
    }
}

// A masked token is "***" and its last four characters. It is masked before it is encoded, so in
// the form the asterisks are escaped as well: "access-token-1234" turns into "%2A%2A%2A1234".
TEST(NotifierSenderTest, DebugLineMasksTokens) {
    struct Case {
        config::NotificationEncoding encoding;
        std::string want;
    };
    const std::vector<Case> cases = {
        {config::NotificationEncoding::JSON,
         R"(notifier service, use Content-Type: application/json, body: {"leading_kyc_match":true,)"
         R"("auth_req_id":"req \u003c1\u003e","access_token":"***1234","id_token":"***wxyz","token_type":"Bearer",)"
         R"("expires_in":3600,"correlation_id":"a\u0026b","jwks_uri":"https://mno.example/oidc/jwks"})"},
        {config::NotificationEncoding::Form,
         "notifier service, use Content-Type: application/x-www-form-urlencoded, body: "
         "access_token=%2A%2A%2A1234&auth_req_id=req+%3C1%3E&correlation_id=a%26b&expires_in=3600&"
         "id_token=%2A%2A%2Awxyz&jwks_uri=https%3A%2F%2Fmno.example%2Foidc%2Fjwks&leading_kyc_match=true&"
         "token_type=Bearer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto sink = std::make_shared<CaptureSink>();
        auto http = OkClient();
        auto sender =
            NewSender(std::make_shared<logger::Logger>(logger::Level::Debug, sink), http, c.encoding);
        ASSERT_TRUE(RunSend(sender->Send(FullTokenNotification())));
        EXPECT_EQ(sink->Count("debug", c.want), 1u);
        EXPECT_NE(http->Requests().at(0).body.find("access-token-1234"),
                  std::string::npos);  // the wire is unmasked
        // Looks through all captured lines, not just the expected one, so that the token cannot
        // slip out in some other message.
        for (const auto& l : sink->Lines()) EXPECT_EQ(l.msg.find("access-token-1234"), std::string::npos);
    }
}

// Only 200 and 204 count as success; 202 is refused like 500. The error text carries the status,
// the URL and the reply body, which may be empty.
TEST(NotifierSenderTest, StatusHandlingAndErrors) {
    struct Case {
        const char* name;
        Result<httphelper::OutboundResponse> reply;
        std::string uri;
        std::string want;  // error text; empty for success
        // Separates an answer with an unwanted status from a send that got no answer. Both are
        // errors, but only the first may match ErrWrongStatusCode.
        bool wrongStatus;
    };
    const std::vector<Case> cases = {
        {"200", httphelper::OutboundResponse{200, "ok"}, "https://sp.example/notify", "", false},
        {"204 with an empty body", httphelper::OutboundResponse{204, ""}, "https://sp.example/notify", "",
         false},
        {"500 with a body", httphelper::OutboundResponse{500, "oops"}, "https://sp.example/notify",
         "on notify post request status code: 500, should be: 204 or 200, post url: "
         "https://sp.example/notify, "
         "reply: oops, err: wrong status code",
         true},
        {"202", httphelper::OutboundResponse{202, ""}, "https://sp.example/notify",
         "on notify post request status code: 202, should be: 204 or 200, post url: "
         "https://sp.example/notify, "
         "reply: , err: wrong status code",
         true},
        {"transport failure", Fail("connection refused"), "https://sp.example/notify",
         "notifier, sender.Send, send request, err: connection refused", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto http = OkClient();
        http->reply = c.reply;
        auto n = FullTokenNotification();
        n.URI = c.uri;
        const Status got = RunSend(NewSender(std::make_shared<logger::Logger>(logger::Level::Info), http,
                                             config::NotificationEncoding::JSON)
                                       ->Send(n));
        if (c.want.empty()) {
            EXPECT_TRUE(got) << got.error().Message();
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.want);
        // The kind of error must still be recognisable after text has been put around it, so that
        // callers need not compare messages.
        EXPECT_EQ(got.error().Is(ErrWrongStatusCode), c.wrongStatus);
    }

    // A URI that cannot make a request is refused before anything is sent.
    auto http = OkClient();
    auto n = FullTokenNotification();
    // The space inside the host makes this an invalid URI. The empty request list below shows that
    // the failure comes before the client is used.
    n.URI = "https://sp example/ notify";
    const Status bad = RunSend(NewSender(std::make_shared<logger::Logger>(logger::Level::Info), http,
                                         config::NotificationEncoding::JSON)
                                   ->Send(n));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Message().starts_with("notifier, sender.Send, build request, err: "));
    EXPECT_TRUE(http->Requests().empty());
}

TEST(NotifierSenderTest, SMSOTPNotificationsAsJSON) {
    // The keys are deliberately out of order, "z", "text", "a", and again inside "a". The expected
    // body has them sorted at both levels, so the result does not depend on the order in which
    // they arrived.
    auto send = std::make_shared<const boost::json::object>(
        boost::json::parse(R"({"z":null,"text":"<code>","a":{"y":1,"b":[true,1.5]}})").as_object());
    SMSOTPNotification standard;
    // Filled by position, so the order of the struct's members matters. The empty second value is
    // the correlation id, which the expected body leaves out.
    standard.MCRequest = {"req-1", "", "https://mno.example/verify/s1", send};
    standard.URI = "https://sp.example/sms";
    standard.ClientToken = "";
    MegafonSMSOTPNotification megafon;
    // This body also writes a false leading_kyc_match, and a null pointer for the last member
    // appears as "send":null instead of being left out.
    megafon.MCRequest = {"req-2", "corr-2", "https://mno.example/verify/s2", false, nullptr};
    megafon.URI = "https://sp.example/sms";
    megafon.ClientToken = "tok";

    auto http = OkClient();
    auto sender = NewSMSOTPSender(http);
    ASSERT_TRUE(RunSend(sender->Send(standard)));
    ASSERT_TRUE(RunSend(sender->SendMegafon(megafon)));
    const auto requests = http->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, R"({"auth_req_id":"req-1","smsotp_endpoint":"https://mno.example/verify/s1",)"
                                R"("send":{"a":{"b":[true,1.5],"y":1},"text":"\u003ccode\u003e","z":null}})");
    EXPECT_EQ(
        requests[1].body,
        R"({"auth_req_id":"req-2","correlation_id":"corr-2","smsotp_endpoint":"https://mno.example/verify/s2",)"
        R"("leading_kyc_match":false,"send":null})");
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.url, "https://sp.example/sms");
        const auto has = [&](std::string_view k, std::string_view v) {
            return std::find(r.headers.begin(), r.headers.end(), std::pair<std::string, std::string>(k, v)) !=
                   r.headers.end();
        };
        EXPECT_TRUE(has("Content-Type", "application/json"));
        // The body tells which of the two requests this is: "req-1" was sent with an empty client
        // token, the other with "tok".
        EXPECT_TRUE(
            has("Authorization", r.body.find("req-1") != std::string::npos ? "Bearer " : "Bearer tok"));
    }

    // The reply stays in the client until it is replaced, so both the standard and the Megafon
    // send below get this 500.
    http->reply = httphelper::OutboundResponse{500, "down"};
    const Status failed = RunSend(sender->Send(standard));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(),
              "notifier, smsOTPSender.Send, s.send, err: on notify sms-otp request status code: 500, should "
              "be: 204 "
              "or 200, post url: https://sp.example/sms, reply: down, err: wrong status code");
    EXPECT_TRUE(failed.error().Is(ErrWrongStatusCode));
    const Status failedMegafon = RunSend(sender->SendMegafon(megafon));
    ASSERT_FALSE(failedMegafon);
    EXPECT_TRUE(failedMegafon.error().Message().starts_with(
        "notifier, smsOTPSender.SendMegafon, s.send, err: on notify sms-otp request status code: 500"));

    http->reply = Fail("timeout");
    const Status transport = RunSend(sender->SendMegafon(megafon));
    ASSERT_FALSE(transport);
    // A transport failure is wrapped twice, by the shared send step and then by the public method.
    // The wrong status above carries only the outer prefix before its own text.
    EXPECT_EQ(
        transport.error().Message(),
        "notifier, smsOTPSender.SendMegafon, s.send, err: notifier, smsOTPSender.send, send request, err: "
        "timeout");
}

}  // namespace
}  // namespace mno::notifier
