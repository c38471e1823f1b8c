// An in-memory cache from text keys to shared records, each entry with a lifetime.
//
// Set(key, value, lifetime): lifetime kDefault, or an explicit 0, means the
// cache's default lifetime; a lifetime (after the default is applied) of zero
// or less makes the entry never expire. Get never returns an expired entry,
// whether or not the sweep has removed it. Records are shared, not copied; a
// record that changes after it is stored changes only inside Update, which runs
// under the cache's lock. All operations are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/hash_table.h"

namespace mno {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

template <class V>
class ExpiringCache {
public:
    using Duration = std::chrono::steady_clock::duration;
    static constexpr Duration kDefault = Duration::min();

    // defaultLifetime <= 0: entries stored with the default never expire.
    // sweepInterval <= 0: the owner runs no sweep.
    ExpiringCache(Duration defaultLifetime, Duration sweepInterval, Clock clock = {})
        : defaultLifetime_(defaultLifetime),
          sweepInterval_(sweepInterval),
          clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

    ExpiringCache(const ExpiringCache&) = delete;
    ExpiringCache& operator=(const ExpiringCache&) = delete;

    void Set(std::string key, std::shared_ptr<V> value, Duration lifetime = kDefault) {
        if (lifetime == kDefault || lifetime == Duration::zero()) lifetime = defaultLifetime_;
        const auto expiry = lifetime > Duration::zero() ? clock_() + lifetime : kNever;
        std::lock_guard lock(mu_);
        entries_.insert_or_assign(std::move(key), Entry{std::move(value), expiry});
    }

    // The live record under key, or nullptr.
    std::shared_ptr<V> Get(std::string_view key) const {
        const auto now = clock_();
        std::lock_guard lock(mu_);
        auto it = entries_.find(std::string(key));
        if (it == entries_.end() || Expired(it->second, now)) return nullptr;
        return it->second.value;
    }

    void Delete(std::string_view key) {
        std::lock_guard lock(mu_);
        entries_.erase(std::string(key));
    }

    // Runs fn(record) under the lock for a live entry; fn returns true to delete
    // the entry. Returns false (without calling fn) when there is no live entry.
    bool Update(std::string_view key, const std::function<bool(V&)>& fn) {
        const auto now = clock_();
        std::lock_guard lock(mu_);
        auto it = entries_.find(std::string(key));
        if (it == entries_.end() || Expired(it->second, now)) return false;
        if (fn(*it->second.value)) entries_.erase(it);
        return true;
    }

    // Removes every expired entry; returns how many were removed. A table that
    // a burst of entries left mostly empty gives its bucket array back.
    std::size_t SweepExpired() {
        const auto now = clock_();
        std::lock_guard lock(mu_);
        const auto removed = std::erase_if(entries_, [&](const auto& kv) { return Expired(kv.second, now); });
        if (removed > 0) ShrinkIfSparse(entries_);
        return removed;
    }

    std::size_t Size() const {
        std::lock_guard lock(mu_);
        return entries_.size();
    }

    Duration DefaultLifetime() const { return defaultLifetime_; }
    Duration SweepInterval() const { return sweepInterval_; }

private:
    static constexpr auto kNever = std::chrono::steady_clock::time_point::max();

    struct Entry {
        std::shared_ptr<V> value;
        std::chrono::steady_clock::time_point expiry;
    };

    static bool Expired(const Entry& e, std::chrono::steady_clock::time_point now) { return e.expiry <= now; }

    const Duration defaultLifetime_;
    const Duration sweepInterval_;
    const Clock clock_;
    mutable std::mutex mu_;  // guards entries_
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace mno
