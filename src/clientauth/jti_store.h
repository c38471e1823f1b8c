// The assertion ids already used, per client, each until its assertion
// expires: what makes a client assertion single-use.
//
// Bounded in count; past the bound new assertions are refused rather than
// live ids evicted (an evicted id could be replayed). Every entry is charged
// to the memory budget while stored. Lifetimes run on the time source's
// monotonic clock. Safe from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/memory_budget.h"
#include "common/time_source.h"

namespace mno::clientauth {

class JtiStore {
  public:
    enum class Outcome { Accepted, Replayed, Full, MemoryExhausted };

    static constexpr std::size_t kDefaultMaxEntries = 100'000;

    // budget may be null.
    JtiStore(const TimeSource& time, MemoryBudget* budget, std::size_t maxEntries = kDefaultMaxEntries);
    ~JtiStore();
    JtiStore(const JtiStore&) = delete;
    JtiStore& operator=(const JtiStore&) = delete;

    // Records jti of clientId for lifetime, in one locked step: Accepted the
    // first time, Replayed while a live entry has it. Full when the store
    // holds maxEntries live ids, MemoryExhausted when the budget is spent;
    // nothing is stored then.
    [[nodiscard]] Outcome Use(std::string_view clientId, std::string_view jti, TimeSource::Duration lifetime);

    // Removes the expired entries; returns how many.
    std::size_t SweepExpired();
    // Drops everything (the console's reset).
    void Clear();
    [[nodiscard]] std::size_t Size() const;

  private:
    // mu_ held.
    std::size_t SweepLocked(TimeSource::MonoTime now);
    void Release(const std::string& key);

    const TimeSource& time_;
    MemoryBudget* const budget_;
    const std::size_t maxEntries_;

    mutable std::mutex mu_;                                          // guards entries_ and earliest_
    std::unordered_map<std::string, TimeSource::MonoTime> entries_;  // "<client id>\0<jti>" -> expiry
    // No entry expires before this: a full store sweeps only when one has.
    TimeSource::MonoTime earliest_ = TimeSource::MonoTime::max();
};

}  // namespace mno::clientauth
