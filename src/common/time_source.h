// The service's one time source.
//
// Two kinds of time: wall time for what a client checks against its own clock
// (iat, exp, auth_time, log lines), and monotonic time for every lifetime and
// delay (cache entries, SMS OTP sessions, notification delays, key caches).
// Monotonic time carries an offset that only moves forward: advancing it makes
// entries expire and delays end at once, while wall time stays real, so tokens
// issued afterwards still verify. Start-up owns one SystemTimeSource and hands
// it to every component; tests use ManualTimeSource and never sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace mno {

class TimeSource {
  public:
    using WallTime = std::chrono::system_clock::time_point;
    using MonoTime = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    // Called after the monotonic time jumped forward; must not block.
    using Listener = std::function<void()>;

    // The largest offset: a hundred years. Lifetimes and delays are added to
    // Now(), and the steady clock's range is about 292 years, so the offset
    // saturates here rather than wrapping.
    static constexpr Duration kMaxOffset = std::chrono::hours(24 * 365 * 100);

    virtual ~TimeSource() = default;

    [[nodiscard]] virtual WallTime Wall() const = 0;
    // Monotonic time including the offset.
    [[nodiscard]] virtual MonoTime Now() const = 0;
    // How far Now() runs ahead of the real monotonic clock.
    [[nodiscard]] virtual Duration Offset() const = 0;

    // Moves monotonic time forward by by (ignored when zero or less), the
    // offset saturating at kMaxOffset, then calls every listener. Safe from
    // any thread.
    void Advance(Duration by);

    // Registers a listener for the life of the time source (or until the
    // returned subscription is dropped).
    [[nodiscard]] std::shared_ptr<void> OnAdvance(Listener listener);

  protected:
    virtual void Move(Duration by) = 0;
    // Calls every live listener, outside any lock.
    void NotifyListeners();

  private:
    std::mutex mu_;  // guards listeners_
    std::vector<std::weak_ptr<Listener>> listeners_;
};

// Real clocks plus the adjustable offset.
class SystemTimeSource final : public TimeSource {
  public:
    WallTime Wall() const override { return std::chrono::system_clock::now(); }
    MonoTime Now() const override { return std::chrono::steady_clock::now() + Offset(); }
    Duration Offset() const override { return Duration(offset_.load(std::memory_order_relaxed)); }

  private:
    void Move(Duration by) override {
        auto current = offset_.load(std::memory_order_relaxed);
        while (!offset_.compare_exchange_weak(current, Saturated(current, by.count()),
                                              std::memory_order_relaxed)) {
        }
    }
    static Duration::rep Saturated(Duration::rep offset, Duration::rep by) {
        return offset >= kMaxOffset.count() - by ? kMaxOffset.count() : offset + by;
    }

    std::atomic<Duration::rep> offset_{0};
};

// A clock that stands still until a test moves it.
class ManualTimeSource final : public TimeSource {
  public:
    explicit ManualTimeSource(WallTime wall = WallTime(std::chrono::seconds(1'700'000'000)))
        : wall_(wall), mono_(MonoTime(std::chrono::hours(1))) {}

    WallTime Wall() const override {
        std::lock_guard lock(mu_);
        return wall_;
    }
    MonoTime Now() const override {
        std::lock_guard lock(mu_);
        return mono_ + offset_;
    }
    Duration Offset() const override {
        std::lock_guard lock(mu_);
        return offset_;
    }

    // Lets time pass: both clocks move by d, the offset stays; listeners run.
    void Elapse(Duration d);

  private:
    void Move(Duration by) override {
        std::lock_guard lock(mu_);
        offset_ = offset_ >= kMaxOffset - by ? kMaxOffset : offset_ + by;
    }

    mutable std::mutex mu_;  // guards wall_, mono_ and offset_
    WallTime wall_;
    MonoTime mono_;
    Duration offset_{0};
};

}  // namespace mno
