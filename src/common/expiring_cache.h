// An in-memory cache from text keys to shared records, each entry with a lifetime.
//
// Set(key, value, lifetime): lifetime kDefault, or an explicit 0, means the
// cache's default lifetime; a lifetime (after the default is applied) of zero
// or less makes the entry never expire. Lifetimes run on the time source's
// monotonic clock, so advancing it expires entries at once. Get never returns
// an expired entry, whether or not the sweep has removed it. Records are
// shared, not copied; a record that changes after it is stored changes only
// inside Update, which runs under the cache's lock. With a memory budget every
// entry charges its approximate size while it is stored.
//
// A cache may also remember what became of keys it no longer holds (expired,
// or used: taken for good, updated away, deleted), for a bounded number of
// keys, so that a failed lookup can say why; only a 64-bit digest of each key
// is kept, never the key. All operations are safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

    // What became of a key.
    enum class Fate : std::uint8_t { Unknown, Live, Expired, Used };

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
    // rememberKeys: how many gone keys are remembered (0: none); their memory
    // is charged to the budget as it fills.
    ExpiringCache(const TimeSource& time, Duration defaultLifetime, Duration sweepInterval,
                  MemoryBudget* budget = nullptr, SizeOf sizeOf = nullptr, std::size_t rememberKeys = 0)
        : time_(time),
          defaultLifetime_(defaultLifetime),
          sweepInterval_(sweepInterval),
          budget_(budget),
          sizeOf_(sizeOf),
          rememberKeys_(rememberKeys) {}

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
        if (auto it = entries_.find(std::string(key)); it != entries_.end()) Erase(it, Fate::Used);
    }

    // Whether key is live, and if not, what became of it as far as the cache
    // remembers. For explaining a failed lookup; not for deciding one.
    Fate FateOf(std::string_view key) const {
        const auto now = time_.Now();
        std::lock_guard lock(mu_);
        if (auto it = entries_.find(std::string(key)); it != entries_.end())
            return Expired(it->second, now) ? Fate::Expired : Fate::Live;
        const std::uint64_t digest = Digest(key);
        // Newest first: a key restored and taken again counts as its last fate.
        for (std::size_t i = 0; i < gone_.size(); ++i) {
            const Gone& g = gone_[(goneNext_ + gone_.size() - 1 - i) % gone_.size()];
            if (g.digest == digest) return g.fate;
        }
        return Fate::Unknown;
    }

    // Runs fn(record) under the lock for a live entry; fn returns true to delete
    // the entry. Returns false (without calling fn) when there is no live entry.
    bool Update(std::string_view key, const std::function<bool(V&)>& fn) {
        const auto now = time_.Now();
        std::lock_guard lock(mu_);
        auto it = entries_.find(std::string(key));
        if (it == entries_.end() || Expired(it->second, now)) return false;
        if (fn(*it->second.value)) Erase(it, Fate::Used);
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
        Erase(it, Fate::Used);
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
                it = Erase(it, Fate::Expired);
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
            it = Erase(it, Fate::Unknown);
        }
        entries_.rehash(0);
        // A reset forgets the keys too.
        if (budget_ != nullptr && !gone_.empty()) budget_->Release(gone_.capacity() * sizeof(Gone));
        std::vector<Gone>().swap(gone_);
        goneNext_ = 0;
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

    struct Gone {
        std::uint64_t digest = 0;
        Fate fate = Fate::Unknown;
    };
    static std::uint64_t Digest(std::string_view key) { return std::hash<std::string_view>{}(key); }

    // mu_ held. Notes what became of a key leaving the table.
    void Remember(const std::string& key, Fate fate) {
        if (rememberKeys_ == 0 || fate == Fate::Unknown) return;
        if (gone_.size() < rememberKeys_) {
            if (gone_.size() == gone_.capacity()) {
                const std::size_t before = gone_.capacity();
                gone_.reserve(std::min(rememberKeys_, std::max<std::size_t>(64, before * 2)));
                if (budget_ != nullptr) budget_->Charge((gone_.capacity() - before) * sizeof(Gone));
            }
            gone_.push_back(Gone{Digest(key), fate});
            goneNext_ = gone_.size() % rememberKeys_;
            return;
        }
        gone_[goneNext_] = Gone{Digest(key), fate};
        goneNext_ = (goneNext_ + 1) % rememberKeys_;
    }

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
    typename Table::iterator Erase(typename Table::iterator it, Fate fate) {
        Uncharge(it->second.bytes);
        Remember(it->first, fate);
        return entries_.erase(it);
    }

    const TimeSource& time_;
    const Duration defaultLifetime_;
    const Duration sweepInterval_;
    MemoryBudget* const budget_;
    const SizeOf sizeOf_;
    const std::size_t rememberKeys_;
    mutable std::mutex mu_;  // guards entries_, generation_, gone_ and goneNext_
    Table entries_;
    std::uint64_t generation_ = 0;  // counts Clear calls, so a Restore after one is dropped
    // Keys that left, oldest first from goneNext_ once full; at most rememberKeys_.
    std::vector<Gone> gone_;
    std::size_t goneNext_ = 0;
};

}  // namespace mno
