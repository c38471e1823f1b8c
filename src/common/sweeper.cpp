/*
 * Runs a callback again and again from a timer, and once more for each advance of the time source.
 * No caller holds the loop object: the pending timer wait owns it, and each completed wait starts
 * the next.
 */
#include "common/sweeper.h"

#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace mno {
namespace {

struct SweepLoop : std::enable_shared_from_this<SweepLoop> {
    SweepLoop(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration iv,
              std::function<void()> fn)
        : executor(ex), timer(ex), interval(iv), sweep(std::move(fn)) {}

    // Uses shared_from_this, so it can run only once a shared_ptr owns the loop, not from the
    // constructor.
    void Arm() {
        timer.expires_after(interval);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            // A failed or cancelled wait does not re-arm; its handler then drops its reference to
            // the loop.
            if (ec) return;
            self->sweep();
            // Armed after the sweep, so the interval counts from its end: a 2 s sweep with a 10 s
            // interval starts about every 12 s.
            self->Arm();
        });
    }

    boost::asio::any_io_executor executor;
    boost::asio::steady_timer timer;
    std::chrono::steady_clock::duration interval;
    std::function<void()> sweep;
    std::shared_ptr<void> advanced;  // the time-source subscription
};

}  // namespace

void StartSweeper(const boost::asio::any_io_executor& executor, TimeSource& time,
                  std::chrono::steady_clock::duration interval, std::function<void()> sweep) {
    if (interval <= std::chrono::steady_clock::duration::zero()) return;
    auto loop = std::make_shared<SweepLoop>(executor, interval, std::move(sweep));
    // The subscription holds the loop weakly: the loop lives as long as its timer waits.
    loop->advanced = time.OnAdvance([weak = std::weak_ptr(loop)] {
        // Posted, so the sweep runs on the executor and not inside the call that advanced the
        // time. It leaves the timer's schedule as it is.
        if (auto l = weak.lock()) boost::asio::post(l->executor, [l] { l->sweep(); });
    });
    loop->Arm();
}

}  // namespace mno
