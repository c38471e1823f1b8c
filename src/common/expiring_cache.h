// An in-memory cache from text keys to shared records, each entry with a lifetime.
//
// Set(key, value, lifetime): lifetime kDefault, or an explicit 0, means the
// cache's default lifetime; a lifetime (after the default is applied) of zero
// or less makes the entry never expire. Lifetimes run on the time source's
// monotonic clock, so advancing it expires entries at once. Get never returns
// an expired entry, whether or not the sweep has removed it. Records are
// shared, not copied; a record that changes after it is stored changes only
// inside Update, which runs under the cache's lock. With a memory budget every
// entry charges its approximate size while it is stored. All operations are
// safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/hash_table.h"
#include "common/memory_budget.h"
#include "common/time_source.h"

namespace mno {

template <class V>
class ExpiringCache {
  public:
    using Duration = TimeSource::Duration;
    using TimePoint = TimeSource::MonoTime;
    static constexpr Duration kDefault = Duration::min();

    // What the budget is charged for one entry: the record's own estimate plus
    // the key and the table's bookkeeping.
    using SizeOf = std::size_t (*)(const V&);

    // An entry taken out by Take, with the expiry it had.
    struct Taken {
        std::shared_ptr<V> value;
        TimePoint expiry;
        std::uint64_t generation = 0;
    };

    // defaultLifetime <= 0: entries stored with the default never expire.
    // sweepInterval <= 0: the owner runs no sweep. budget may be null.
    ExpiringCache(const TimeSource& time, Duration defaultLifetime, Duration sweepInterval,
                  MemoryBudget* budget = nullptr, SizeOf sizeOf = nullptr)
        : time_(time),
          defaultLifetime_(defaultLifetime),
          sweepInterval_(sweepInterval),
          budget_(budget),
          sizeOf_(sizeOf) {}

    ExpiringCache(const ExpiringCache&) = delete;
    ExpiringCache& operator=(const ExpiringCache&) = delete;
    ~ExpiringCache() { Clear(); }

    void Set(std::string key, std::shared_ptr<V> value, Duration lifetime = kDefault) {
        if (lifetime == kDefault || lifetime == Duration::zero()) lifetime = defaultLifetime_;
        const auto expiry = lifetime > Duration::zero() ? time_.Now() + lifetime : kNever;
        const std::size_t bytes = Charge(key, *value);
        std::lock_guard lock(mu_);
        auto [it, added] = entries_.try_emplace(std::move(key));
        if (!added) Uncharge(it->second.bytes);
        it->second = Entry{std::move(value), expiry, bytes};
    }

    // The live record under key, or nullptr.
    std::shared_ptr<V> Get(std::string_view key) const {
        const auto now = time_.Now();
        std::lock_guard lock(mu_);
        auto it = entries_.find(std::string(key));
        if (it == entries_.end() || Expired(it->second, now)) return nullptr;
        return it->second.value;
    }

    void Delete(std::string_view key) {
        std::lock_guard lock(mu_);
        if (auto it = entries_.find(std::string(key)); it != entries_.end()) Erase(it);
    }

    // Runs fn(record) under the lock for a live entry; fn returns true to delete
    // the entry. Returns false (without calling fn) when there is no live entry.
    bool Update(std::string_view key, const std::function<bool(V&)>& fn) {
        const auto now = time_.Now();
        std::lock_guard lock(mu_);
        auto it = entries_.find(std::string(key));
        if (it == entries_.end() || Expired(it->second, now)) return false;
        if (fn(*it->second.value)) Erase(it);
        return true;
    }

    // Removes a live entry and hands it out: the caller now holds the only
    // use of it. Restore puts it back with its old expiry (a use that failed);
    // dropping it instead makes the removal final.
    std::optional<Taken> Take(std::string_view key) {
        const auto now = time_.Now();
        std::lock_guard lock(mu_);
        auto it = entries_.find(std::string(key));
        if (it == entries_.end() || Expired(it->second, now)) return std::nullopt;
        Taken taken{it->second.value, it->second.expiry, generation_};
        Erase(it);
        return taken;
    }

    // Puts a taken entry back unless it has expired meanwhile, the cache was
    // cleared since it was taken, or the key was stored again.
    void Restore(std::string key, Taken taken) {
        if (taken.expiry <= time_.Now()) return;
        const std::size_t bytes = Charge(key, *taken.value);
        std::lock_guard lock(mu_);
        if (taken.generation == generation_) {
            auto [it, added] =
                entries_.try_emplace(std::move(key), Entry{std::move(taken.value), taken.expiry, bytes});
            if (added) return;
        }
        Uncharge(bytes);
    }

    // Removes every expired entry; returns how many were removed. A table that
    // a burst of entries left mostly empty gives its bucket array back.
    std::size_t SweepExpired() {
        const auto now = time_.Now();
        std::lock_guard lock(mu_);
        std::size_t removed = 0;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (Expired(it->second, now)) {
                it = Erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        if (removed > 0) ShrinkIfSparse(entries_);
        return removed;
    }

    // Drops every entry, live or not; entries taken before are not restored.
    // Returns how many live entries were dropped.
    std::size_t Clear() {
        const auto now = time_.Now();
        std::lock_guard lock(mu_);
        std::size_t live = 0;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (!Expired(it->second, now)) ++live;
            it = Erase(it);
        }
        entries_.rehash(0);
        ++generation_;
        return live;
    }

    // Calls fn(key, record, remaining lifetime) for each live entry, under the
    // lock: fn must be quick and must not use the cache.
    void ForEachLive(const std::function<void(const std::string&, const V&, Duration)>& fn) const {
        const auto now = time_.Now();
        std::lock_guard lock(mu_);
        for (const auto& [key, e] : entries_) {
            if (!Expired(e, now)) fn(key, *e.value, e.expiry == kNever ? Duration::max() : e.expiry - now);
        }
    }

    // Entries stored, including expired ones not yet swept.
    std::size_t Size() const {
        std::lock_guard lock(mu_);
        return entries_.size();
    }

    // Live entries only.
    std::size_t LiveCount() const {
        const auto now = time_.Now();
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (const auto& [key, e] : entries_) n += Expired(e, now) ? 0 : 1;
        return n;
    }

    Duration DefaultLifetime() const { return defaultLifetime_; }
    // The time source the cache runs on.
    const TimeSource& Time() const { return time_; }
    Duration SweepInterval() const { return sweepInterval_; }

  private:
    static constexpr auto kNever = TimePoint::max();
    // A hash node, the key's heap text and the record's control block.
    static constexpr std::size_t kEntryOverhead = 96;

    struct Entry {
        std::shared_ptr<V> value;
        TimePoint expiry;
        std::size_t bytes = 0;  // what the budget was charged
    };
    using Table = std::unordered_map<std::string, Entry>;

    static bool Expired(const Entry& e, TimePoint now) { return e.expiry <= now; }

    std::size_t Charge(const std::string& key, const V& value) {
        if (budget_ == nullptr) return 0;
        const std::size_t bytes =
            kEntryOverhead + key.size() + (sizeOf_ != nullptr ? sizeOf_(value) : sizeof(V));
        budget_->Charge(bytes);
        return bytes;
    }
    void Uncharge(std::size_t bytes) {
        if (budget_ != nullptr && bytes > 0) budget_->Release(bytes);
    }
    // mu_ held.
    typename Table::iterator Erase(typename Table::iterator it) {
        Uncharge(it->second.bytes);
        return entries_.erase(it);
    }

    const TimeSource& time_;
    const Duration defaultLifetime_;
    const Duration sweepInterval_;
    MemoryBudget* const budget_;
    const SizeOf sizeOf_;
    mutable std::mutex mu_;  // guards entries_ and generation_
    Table entries_;
    std::uint64_t generation_ = 0;  // counts Clear calls, so a Restore after one is dropped
};

}  // namespace mno
