/*
 * Remembers each pair of client id and jti until its expiry, so that a second use of a live pair
 * is reported as replayed. Use does the lookup, the sweep and the insert under one lock, so two
 * concurrent uses of a pair cannot both be accepted. An entry's bytes are charged on insert and
 * given back by Release wherever it is removed: in a sweep, in Clear and in the destructor.
 */
#include "clientauth/jti_store.h"

#include <algorithm>

namespace mno::clientauth {
namespace {

// A hash node and the key's heap text, roughly.
constexpr std::size_t kEntryOverhead = 96;

std::size_t Bytes(const std::string& key) {
    return kEntryOverhead + key.size();
}

}  // namespace

JtiStore::JtiStore(const TimeSource& time, MemoryBudget* budget, std::size_t maxEntries)
    : time_(time), budget_(budget), maxEntries_(maxEntries) {}

JtiStore::~JtiStore() {
    Clear();
}

void JtiStore::Release(const std::string& key) {
    if (budget_ != nullptr) budget_->Release(Bytes(key));
}

JtiStore::Outcome JtiStore::Use(std::string_view clientId, std::string_view jti,
                                TimeSource::Duration lifetime) {
    std::string key;
    key.reserve(clientId.size() + 1 + jti.size());
    key.append(clientId).push_back('\0');  // client ids hold no NUL: the pair is unambiguous
    key.append(jti);
    const auto now = time_.Now();
    // A negative lifetime counts as zero; such an entry has expiry == now and is already expired,
    // since live means expiry > now.
    const auto expiry = now + std::max(lifetime, TimeSource::Duration::zero());

    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
        if (it->second > now) return Outcome::Replayed;
        it->second = expiry;  // the old use has expired: this is a new one
        earliest_ = std::min(earliest_, expiry);
        return Outcome::Accepted;
    }
    // earliest_ may lie below the true minimum after an expired id is renewed; that costs at most
    // an idle sweep, which makes it exact again.
    if (entries_.size() >= maxEntries_ && earliest_ <= now) SweepLocked(now);
    if (entries_.size() >= maxEntries_) return Outcome::Full;
    if (budget_ != nullptr) {
        if (budget_->Exhausted()) return Outcome::MemoryExhausted;
        // Charged before the move below empties key, from which the size is taken.
        budget_->Charge(Bytes(key));
    }
    entries_.emplace(std::move(key), expiry);
    earliest_ = std::min(earliest_, expiry);
    return Outcome::Accepted;
}

std::size_t JtiStore::SweepLocked(TimeSource::MonoTime now) {
    std::size_t removed = 0;
    auto earliest = TimeSource::MonoTime::max();
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second <= now) {
            // The key must be read before erase destroys it.
            Release(it->first);
            it = entries_.erase(it);
            ++removed;
        } else {
            earliest = std::min(earliest, it->second);
            ++it;
        }
    }
    earliest_ = earliest;
    return removed;
}

std::size_t JtiStore::SweepExpired() {
    const auto now = time_.Now();
    std::lock_guard lock(mu_);
    if (earliest_ > now) return 0;
    return SweepLocked(now);
}

void JtiStore::Clear() {
    std::lock_guard lock(mu_);
    for (const auto& [key, expiry] : entries_) Release(key);
    entries_.clear();
    earliest_ = TimeSource::MonoTime::max();
}

std::size_t JtiStore::Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace mno::clientauth
