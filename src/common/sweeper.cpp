#include "common/sweeper.h"

#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace mno {
namespace {

struct SweepLoop : std::enable_shared_from_this<SweepLoop> {
    SweepLoop(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration iv, std::function<void()> fn)
        : timer(ex), interval(iv), sweep(std::move(fn)) {}

    void Arm() {
        timer.expires_after(interval);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            self->sweep();
            self->Arm();
        });
    }

    boost::asio::steady_timer timer;
    std::chrono::steady_clock::duration interval;
    std::function<void()> sweep;
};

}  // namespace

void StartSweeper(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration interval,
                  std::function<void()> sweep) {
    if (interval <= std::chrono::steady_clock::duration::zero()) return;
    std::make_shared<SweepLoop>(executor, interval, std::move(sweep))->Arm();
}

}  // namespace mno
