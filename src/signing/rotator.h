// What takes the key ring's time, kept off the I/O threads: the rotations the
// console asks for, and the interval rotation with the publications and
// retirements that fall due.
//
// Key generation (RSA-2048, P-256) takes tens to hundreds of milliseconds: it
// runs on one thread of the rotator's own (started when first needed), so a rotation never blocks an I/O
// thread and two rotations never overlap. The interval timer lives on the I/O
// context; it is set to the ring's NextDue() and set again after every advance
// of the time source, so a clock moved forward by the console is noticed at
// once rather than after a sleep that no longer means anything.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/error.h"
#include "common/time_source.h"
#include "logger/logger.h"
#include "signing/key_ring.h"

namespace mno::signing {

// Rotations that may wait for the key thread at once; more are refused with
// ErrRotationsBusy rather than queued without end.
inline constexpr std::size_t kMaxWaitingRotations = 4;
extern const Error ErrRotationsBusy;

class Rotator : public std::enable_shared_from_this<Rotator> {
  public:
    // io: the I/O context's executor (the timer runs there, on a strand).
    [[nodiscard]] static std::shared_ptr<Rotator> Make(const boost::asio::any_io_executor& io,
                                                       std::shared_ptr<KeyRing> keys, TimeSource& time,
                                                       std::shared_ptr<logger::Logger> logger);
    ~Rotator();
    Rotator(const Rotator&) = delete;
    Rotator& operator=(const Rotator&) = delete;

    // Starts the interval timer when the ring rotates on an interval
    // (KEY_ROTATION_INTERVAL_SECONDS > 0); otherwise nothing needs a timer:
    // the ring brings its key set up to date whenever it is read.
    void Start(std::chrono::seconds interval);

    // KeyRing::Rotate on the key thread; the caller resumes on its own
    // executor with the result. ErrRotationsBusy past kMaxWaitingRotations.
    [[nodiscard]] boost::asio::awaitable<Status> Rotate(TimeSource::Duration publishDelay);

    // Stops the timer and ends the key thread once the work it runs now is
    // done (work still waiting is dropped). Call once, from outside the I/O
    // threads, before the I/O context stops; the owner keeps its reference
    // until Stop returns.
    void Stop();

  private:
    Rotator(const boost::asio::any_io_executor& io, std::shared_ptr<KeyRing> keys, TimeSource& time,
            std::shared_ptr<logger::Logger> logger);

    // On strand_.
    void arm();
    void tick();
    // The key thread, started at its first use (a service that never rotates
    // has no thread for it); null once stopping.
    [[nodiscard]] boost::asio::thread_pool* pool();

    const std::shared_ptr<KeyRing> keys_;
    TimeSource& time_;
    const std::shared_ptr<logger::Logger> logger_;
    std::atomic<std::size_t> waiting_{0};

    std::mutex poolMu_;  // guards pool_ and stopped_
    std::unique_ptr<boost::asio::thread_pool> pool_;
    bool stopped_ = false;

    boost::asio::strand<boost::asio::any_io_executor> strand_;  // guards the members below
    boost::asio::steady_timer timer_;
    bool running_ = false;            // the timer is on
    bool ticking_ = false;            // a Tick runs on the key thread
    std::shared_ptr<void> advanced_;  // the time-source subscription
};

}  // namespace mno::signing
