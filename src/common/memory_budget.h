// The memory budget of stored state: every record that a caller can make the
// service keep (codes, SI requests, tokens, SMS OTP sessions, pending
// notifications) counts its approximate size here while it is stored. Steps
// that would store new records ask Exhausted() first and refuse while it is
// true. Lock-free; safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace mno {

class MemoryBudget {
  public:
    // limitBytes <= 0: no limit.
    explicit MemoryBudget(std::int64_t limitBytes = 0) : limit_(limitBytes) {}

    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    void Charge(std::size_t bytes) {
        used_.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
    }
    void Release(std::size_t bytes) {
        used_.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
    }

    [[nodiscard]] bool Exhausted() const { return limit_ > 0 && Used() >= limit_; }
    [[nodiscard]] std::int64_t Used() const { return used_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::int64_t Limit() const { return limit_; }

    // True at most once per second: whether a refusal should be logged, so a
    // flood of refused requests writes one warning line a second.
    [[nodiscard]] bool ShouldWarn() {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        auto last = lastWarning_.load(std::memory_order_relaxed);
        const auto second =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)).count();
        if (last != 0 && now - last < second) return false;
        return lastWarning_.compare_exchange_strong(last, now, std::memory_order_relaxed);
    }

  private:
    const std::int64_t limit_;
    std::atomic<std::int64_t> used_{0};
    std::atomic<std::chrono::steady_clock::rep> lastWarning_{0};
};

}  // namespace mno
