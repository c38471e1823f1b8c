#include "common/time_source.h"

#include <utility>

namespace mno {

void TimeSource::Advance(Duration by) {
    if (by <= Duration::zero()) return;
    Move(by);
    NotifyListeners();
}

void TimeSource::NotifyListeners() {
    std::vector<std::shared_ptr<Listener>> live;
    {
        std::lock_guard lock(mu_);
        std::erase_if(listeners_, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : listeners_) {
            if (auto l = weak.lock()) live.push_back(std::move(l));
        }
    }
    // Outside the lock: a listener may register another one.
    for (const auto& l : live) (*l)();
}

std::shared_ptr<void> TimeSource::OnAdvance(Listener listener) {
    auto owned = std::make_shared<Listener>(std::move(listener));
    std::lock_guard lock(mu_);
    listeners_.push_back(owned);
    return owned;
}

void ManualTimeSource::Elapse(Duration d) {
    if (d <= Duration::zero()) return;
    {
        std::lock_guard lock(mu_);
        wall_ += std::chrono::duration_cast<WallTime::duration>(d);
        mono_ += d;
    }
    // Listeners wake whoever waits on a deadline: for them passing time is no
    // different from an advance.
    NotifyListeners();
}

}  // namespace mno
