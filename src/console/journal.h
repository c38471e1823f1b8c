// The console's journal: a ring of the last exchanges of the service, inbound
// (requests on the service listeners) and outbound (notifications, key-set
// fetches).
//
// Recording is on the request path, so it only copies: the exchange's pieces
// (bodies cut at 16 KiB) go into a slot of the ring under a short lock, reusing
// the slot's buffer, or, when they repeat what a recent event held, the slot
// points at one copy kept for all of them. Turning an event into its JSON
// (flow ids, decoded tokens, redaction) happens when somebody reads, once per
// event, outside that lock.
// Sequence numbers increase for the life of the process, a reset included.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/memory_budget.h"
#include "common/time_source.h"

namespace mno::diagnosis {
struct Diagnosis;
}

namespace mno::console {

class Renderer;
class JournalRing;

enum class EventKind { Request, Notification, KeyFetch };

// The "kind" member of an event.
constexpr std::string_view EventKindName(EventKind k) {
    switch (k) {
        case EventKind::Request:
            return "request";
        case EventKind::Notification:
            return "notification";
        case EventKind::KeyFetch:
            return "key_fetch";
    }
    return "request";
}

// The longest body an event keeps; longer ones are cut and marked.
inline constexpr std::size_t kBodyLimit = 16 * 1024;

// Longest header block an event keeps (the request header limit is of the
// same order); later headers are dropped.
inline constexpr std::size_t kHeadersLimit = 16 * 1024;

// An event's header block as it is being recorded: "name\0value\0" pairs, at
// most kHeadersLimit bytes. It notes where the first Host header's value is,
// from which an inbound request's URL is joined when the event is read.
class HeaderBlock {
  public:
    void Add(std::string_view name, std::string_view value) {
        const std::size_t need = name.size() + value.size() + 2;
        if (used_ - start_ + need > kHeadersLimit) return;
        if (used_ + need > buffer_.size()) Grow(used_ + need);
        char* p = buffer_.data() + used_;
        if (!hostSeen_ && IsHost(name)) {
            hostSeen_ = true;
            hostBegin_ = used_ + name.size() + 1;
            hostSize_ = value.size();
        }
        std::memcpy(p, name.data(), name.size());
        p[name.size()] = '\0';
        p += name.size() + 1;
        if (!value.empty()) std::memcpy(p, value.data(), value.size());
        p[value.size()] = '\0';
        used_ += need;
    }

  private:
    friend class JournalRing;
    HeaderBlock(std::string& buffer, std::size_t& used) : buffer_(buffer), used_(used), start_(used) {}
    static bool IsHost(std::string_view name) {
        return name.size() == 4 && (name[0] | 0x20) == 'h' && (name[1] | 0x20) == 'o' &&
               (name[2] | 0x20) == 's' && (name[3] | 0x20) == 't';
    }
    void Grow(std::size_t need);

    std::string& buffer_;  // its size is its capacity; used_ bytes are taken
    std::size_t& used_;
    const std::size_t start_;
    std::size_t hostBegin_ = 0;
    std::size_t hostSize_ = 0;
    bool hostSeen_ = false;
};

// The headers of a message, however the recorder holds them.
class HeaderSource {
  public:
    virtual void Each(HeaderBlock& block) const = 0;

  protected:
    ~HeaderSource() = default;
};

// Headers held as a range of (name, value) pairs.
template <class Pairs>
class PairHeaders final : public HeaderSource {
  public:
    explicit PairHeaders(const Pairs& pairs) : pairs_(pairs) {}
    void Each(HeaderBlock& block) const override {
        for (const auto& [name, value] : pairs_) block.Add(name, value);
    }

  private:
    const Pairs& pairs_;
};

// One exchange as a recorder sees it; every view need only live during Record.
struct ExchangeView {
    EventKind kind = EventKind::Request;
    std::string_view listener;  // "http" or "https" for requests
    std::string_view method;
    // The URL of an outbound call. An inbound request gives its target instead;
    // its URL, listener "://" host target, is joined when the event is read,
    // with the request's Host header.
    std::string_view url;
    std::string_view target;
    int status = 0;  // 0: no answer came
    std::string_view error;
    std::string_view fault;  // faults a test subscriber asked for, applied to an outbound call
    // Why the exchange failed; null when it did not (every success).
    std::shared_ptr<const diagnosis::Diagnosis> diagnosis;
    double durationMs = 0;
    TimeSource::WallTime time;
    const HeaderSource* requestHeaders = nullptr;
    std::string_view requestBody;
    const HeaderSource* responseHeaders = nullptr;
    std::string_view responseBody;
};

// An event as recorded, unpacked from its slot for rendering. Header blocks
// hold "name\0value\0" pairs.
struct RawEvent {
    std::uint64_t seq = 0;  // 0: an empty slot
    EventKind kind = EventKind::Request;
    std::string listener;
    std::string method;
    std::string url;
    int status = 0;
    std::string error;
    std::string fault;
    std::shared_ptr<const diagnosis::Diagnosis> diagnosis;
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
// What filters and flows read of an event, besides its JSON.
struct EventFacts {
    EventKind kind = EventKind::Request;
    std::string method;
    std::string path;  // of the URL
    int status = 0;
    std::string subscriber;
    std::string clientID;
    // The ids that join it to other events of its flow: "code:" and a digest
    // of the code (never the code), "auth_req_id:", "correlation_id:",
    // "session_id:" and the id.
    std::vector<std::string> keys;
    std::string code;  // masked
    std::string authReqID;
    std::string correlationID;
    std::string sessionID;
    std::string_view step;  // the scenario step it belongs to ("authorize", "token", ...); empty: none
    // The flow's milestones: a code or auth_req_id issued, tokens handed over.
    bool started = false;
    bool tokens = false;
    std::string check;          // the failed check; empty for a success
    bool denied = false;        // the failure is the subscriber's denial
    std::string diagnosisJSON;  // the event's "diagnosis" member as rendered
    TimeSource::WallTime time;
};

struct RenderedEvent {
    std::uint64_t seq = 0;
    std::string json;
    std::vector<std::string> flow;  // every value of its "flow" member
    EventFacts facts;
};

class Journal {
  public:
    // capacity: how many events are kept (at least one). budget (optional,
    // it must outlive the journal and every event read from it): the journal's
    // bytes (its buffers, shared copies and rendered events) are charged
    // there, and it keeps at most a quarter of the budget's limit, dropping
    // its oldest events past that, so that it never starves stored state.
    Journal(std::size_t capacity, std::shared_ptr<Renderer> renderer, MemoryBudget* budget = nullptr);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Copies the exchange into the ring; from any thread.
    void Record(const ExchangeView& exchange);

    // Which events a read returns; an empty member matches every event.
    struct Filter {
        std::string flow;        // a value of the event's "flow" member
        std::string method;      // exactly
        std::string path;        // a prefix of the URL's path
        int status = 0;          // exactly; 0: any
        std::string kind;        // "request", "notification", "key_fetch"
        std::string subscriber;  // the flow's subscriber, exactly

        [[nodiscard]] bool Matches(const RenderedEvent& e) const;
    };

    struct Page {
        std::vector<std::string> events;  // JSON objects, oldest first
        std::vector<std::uint64_t> seqs;  // the seq of each
        std::uint64_t next = 0;           // the last seq returned, or since when none
        std::size_t count = 0;            // events after since that match, whatever the limit
    };
    // Events with seq > since that match filter, oldest first, at most limit
    // (0: no limit).
    [[nodiscard]] Page Read(std::uint64_t since, const Filter& filter, std::size_t limit);
    [[nodiscard]] Page Read(std::uint64_t since, std::string_view flow, std::size_t limit) {
        Filter f;
        f.flow = std::string(flow);
        return Read(since, f, limit);
    }

    struct Rendered {
        std::vector<std::shared_ptr<const RenderedEvent>> events;  // oldest first, not copied
        std::size_t bytes = 0;                                     // of their JSON texts
        std::uint64_t next = 0;  // the last seq returned (or skipped by the filter), or since when none
        std::size_t count = 0;   // events after since that match, whatever the limit and the bytes
    };
    // As Read, and the events' JSON texts add up to at most maxBytes (0: no
    // bound), one event being returned whatever its size. Rendering runs in
    // batches of bounded size, so a read holds one batch of raw copies at most.
    [[nodiscard]] Rendered Collect(std::uint64_t since, const Filter& filter, std::size_t limit,
                                   std::size_t maxBytes);

    // Every event kept, rendered, oldest first (shared, not copied).
    [[nodiscard]] std::vector<std::shared_ptr<const RenderedEvent>> Snapshot();

    // What the journal holds now, in bytes.
    [[nodiscard]] std::int64_t Bytes() const;

    // The seq of the newest event (0 when none was ever recorded).
    [[nodiscard]] std::uint64_t LastSeq() const;

    // Drops every event; the sequence goes on. Returns how many were dropped.
    std::size_t Clear();

    // fn is called (on the recording thread, after the lock) whenever an event
    // is recorded, while the returned subscription lives; it must not block.
    [[nodiscard]] std::shared_ptr<void> Subscribe(std::function<void()> fn);

    [[nodiscard]] std::size_t Capacity() const;

  private:
    // The ring, its lock and its slots: none of the journal's users sees them.
    std::unique_ptr<JournalRing> ring_;
};

}  // namespace mno::console
