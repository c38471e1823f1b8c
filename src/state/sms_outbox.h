// The SMS OTP messages the operator "sent", kept for the console after their
// sessions end: each with the code, the attempts left and what became of it
// (waiting, confirmed, expired, failed). Bounded: the oldest message goes when
// a new one would pass the capacity. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/memory_budget.h"
#include "common/time_source.h"

namespace mno::state {

enum class SMSState : std::uint8_t { Waiting, Confirmed, Expired, Failed };

struct SMSMessage {
    std::string sessionID;
    std::string authReqID;
    std::string subscriber;
    std::string code;
    std::int64_t attemptsLeft = 0;
    TimeSource::MonoTime expiry;
    SMSState state = SMSState::Waiting;
};

class SMSOutbox {
  public:
    // capacity 0: nothing is kept.
    SMSOutbox(const TimeSource& time, MemoryBudget& budget, std::size_t capacity);
    ~SMSOutbox();
    SMSOutbox(const SMSOutbox&) = delete;
    SMSOutbox& operator=(const SMSOutbox&) = delete;

    void Sent(SMSMessage message);
    // A wrong code: attempts left now; failed when none are.
    void Attempted(std::string_view sessionID, std::int64_t attemptsLeft);
    void Confirmed(std::string_view sessionID);

    // Newest first; a waiting message whose session has ended reads as expired.
    [[nodiscard]] std::vector<SMSMessage> Messages() const;
    std::size_t Clear();

  private:
    static std::size_t SizeOf(const SMSMessage& m);
    SMSMessage* find(std::string_view sessionID);  // mu_ held

    const TimeSource& time_;
    MemoryBudget& budget_;
    const std::size_t capacity_;
    mutable std::mutex mu_;           // guards messages_ and index_
    std::list<SMSMessage> messages_;  // oldest first
    std::unordered_map<std::string, std::list<SMSMessage>::iterator> index_;
};

[[nodiscard]] std::string_view SMSStateName(SMSState state);

}  // namespace mno::state
