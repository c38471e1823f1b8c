/*
 * Keeps sent messages in a list, oldest first, with a map from session ID to list node so later
 * outcomes can be written to the right message. Each stored message is charged to the shared
 * memory budget and released when it is evicted or cleared. Expiry is never stored: it is worked
 * out on the copies handed to readers.
 */
#include "state/sms_outbox.h"

#include <utility>

namespace mno::state {
namespace {

// A list node, an index entry and the strings' heap blocks.
constexpr std::size_t kMessageOverhead = 192;

}  // namespace

SMSOutbox::SMSOutbox(const TimeSource& time, MemoryBudget& budget, std::size_t capacity)
    : time_(time), budget_(budget), capacity_(capacity) {}

SMSOutbox::~SMSOutbox() {
    Clear();
}

// Charge and release each call this, so a stored message's strings must not change; the updates
// below touch only attemptsLeft and state.
std::size_t SMSOutbox::SizeOf(const SMSMessage& m) {
    return kMessageOverhead + m.sessionID.size() + m.authReqID.size() + m.subscriber.size() + m.code.size();
}

void SMSOutbox::Sent(SMSMessage message) {
    if (capacity_ == 0) return;
    std::lock_guard lock(mu_);
    if (messages_.size() >= capacity_) {
        budget_.Release(SizeOf(messages_.front()));
        // Must precede pop_front, which destroys the node holding this key.
        index_.erase(messages_.front().sessionID);
        messages_.pop_front();
    }
    // Measured before the move below, which may empty the strings and make the charge too small.
    budget_.Charge(SizeOf(message));
    messages_.push_back(std::move(message));
    index_.insert_or_assign(messages_.back().sessionID, std::prev(messages_.end()));
}

// The pointer refers into the list, so it is good only while the caller holds mu_.
SMSMessage* SMSOutbox::find(std::string_view sessionID) {
    const auto it = index_.find(std::string(sessionID));
    return it == index_.end() ? nullptr : &*it->second;
}

void SMSOutbox::Attempted(std::string_view sessionID, std::int64_t attemptsLeft) {
    std::lock_guard lock(mu_);
    if (auto* m = find(sessionID)) {
        m->attemptsLeft = attemptsLeft;
        if (attemptsLeft <= 0) m->state = SMSState::Failed;
    }
}

void SMSOutbox::Confirmed(std::string_view sessionID) {
    std::lock_guard lock(mu_);
    if (auto* m = find(sessionID)) m->state = SMSState::Confirmed;
}

std::vector<SMSMessage> SMSOutbox::Messages() const {
    const auto now = time_.Now();
    std::lock_guard lock(mu_);
    std::vector<SMSMessage> out(messages_.rbegin(), messages_.rend());
    for (auto& m : out) {
        // An expiry equal to now already counts as expired; confirmed and failed messages keep
        // their state.
        if (m.state == SMSState::Waiting && m.expiry <= now) m.state = SMSState::Expired;
    }
    return out;
}

std::size_t SMSOutbox::Clear() {
    std::lock_guard lock(mu_);
    const std::size_t n = messages_.size();
    for (const auto& m : messages_) budget_.Release(SizeOf(m));
    messages_.clear();
    index_.clear();
    return n;
}

std::string_view SMSStateName(SMSState state) {
    switch (state) {
        case SMSState::Waiting:
            return "waiting";
        case SMSState::Confirmed:
            return "confirmed";
        case SMSState::Expired:
            return "expired";
        case SMSState::Failed:
            return "failed";
    }
    return "waiting";
}

}  // namespace mno::state
