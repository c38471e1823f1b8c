// The console's journal: a ring of the last exchanges of the service, inbound
// (requests on the service listeners) and outbound (notifications, key-set
// fetches).
//
// Recording is on the request path, so it only copies: the exchange's pieces
// (bodies cut at 16 KiB) go into a slot of the ring under a short lock, reusing
// the slot's buffers. Turning an event into its JSON (flow ids, decoded tokens,
// redaction) happens when somebody reads, once per event, outside that lock.
// Sequence numbers increase for the life of the process, a reset included.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_source.h"

namespace mno::console {

class Renderer;

enum class EventKind { Request, Notification, KeyFetch };

// The longest body an event keeps; longer ones are cut and marked.
inline constexpr std::size_t kBodyLimit = 16 * 1024;

// Calls fn(name, value) for each header of a message.
using HeaderVisitor = std::function<void(const std::function<void(std::string_view, std::string_view)>& fn)>;

// One exchange as a recorder sees it; every view need only live during Record.
struct ExchangeView {
    EventKind kind = EventKind::Request;
    std::string_view listener;  // "http" or "https" for requests
    std::string_view method;
    // The URL of an outbound call. An inbound request gives its host and target
    // instead; its URL is listener "://" host target, joined in the slot (which
    // keeps its buffer).
    std::string_view url;
    std::string_view host;
    std::string_view target;
    int status = 0;  // 0: no answer came
    std::string_view error;
    std::string_view fault;  // faults a test subscriber asked for, applied to an outbound call
    double durationMs = 0;
    TimeSource::WallTime time;
    HeaderVisitor requestHeaders;
    std::string_view requestBody;
    HeaderVisitor responseHeaders;
    std::string_view responseBody;
};

// An event as recorded: the copied pieces of an exchange. Header blocks hold
// "name\0value\0" pairs.
struct RawEvent {
    std::uint64_t seq = 0;  // 0: an empty slot
    EventKind kind = EventKind::Request;
    std::string listener;
    std::string method;
    std::string url;
    int status = 0;
    std::string error;
    std::string fault;
    double durationMs = 0;
    TimeSource::WallTime time;
    std::string requestHeaders;
    std::string requestBody;
    bool requestTruncated = false;
    std::string responseHeaders;
    std::string responseBody;
    bool responseTruncated = false;
};

// An event made readable: its JSON object and the ids of its flow.
struct RenderedEvent {
    std::uint64_t seq = 0;
    std::string json;
    std::vector<std::string> flow;  // every value of its "flow" member
};

class Journal {
  public:
    // capacity: how many events are kept (at least one).
    Journal(std::size_t capacity, std::shared_ptr<Renderer> renderer);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Copies the exchange into the ring; from any thread.
    void Record(const ExchangeView& exchange);

    struct Page {
        std::vector<std::string> events;  // JSON objects, oldest first
        std::vector<std::uint64_t> seqs;  // the seq of each
        std::uint64_t next = 0;           // the last seq returned, or since when none
    };
    // Events with seq > since, oldest first, at most limit (0: no limit),
    // only those whose flow holds flow when it is not empty.
    [[nodiscard]] Page Read(std::uint64_t since, std::string_view flow, std::size_t limit);

    // The seq of the newest event (0 when none was ever recorded).
    [[nodiscard]] std::uint64_t LastSeq() const;

    // Drops every event; the sequence goes on. Returns how many were dropped.
    std::size_t Clear();

    // fn is called (on the recording thread, after the lock) whenever an event
    // is recorded, while the returned subscription lives; it must not block.
    [[nodiscard]] std::shared_ptr<void> Subscribe(std::function<void()> fn);

    std::size_t Capacity() const { return slots_.size(); }

  private:
    struct Slot {
        RawEvent raw;
        std::shared_ptr<const RenderedEvent> rendered;  // null until read once
    };

    std::shared_ptr<Renderer> renderer_;
    std::mutex renderMu_;  // serialises rendering, so events are rendered in seq order

    mutable std::mutex mu_;  // guards slots_, nextSeq_ and watchers_
    std::vector<Slot> slots_;
    std::uint64_t nextSeq_ = 1;
    std::vector<std::weak_ptr<std::function<void()>>> watchers_;
    std::atomic<bool> watched_{false};
};

}  // namespace mno::console
