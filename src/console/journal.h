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
    friend class Journal;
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

    std::size_t Capacity() const { return slots_.size(); }

  private:
    // Renders every event up to seq upTo not rendered yet, in batches of
    // bounded size; renderMu_ held, not mu_. Returns upTo.
    std::uint64_t renderUpTo(std::uint64_t upTo);

    // Counts the journal's bytes, and charges them to the budget. Shared so
    // that what a reader still holds is released when it lets go.
    struct Meter {
        std::atomic<std::int64_t> bytes{0};
        MemoryBudget* budget = nullptr;
        void Add(std::int64_t n) {
            bytes.fetch_add(n, std::memory_order_relaxed);
            if (budget != nullptr) budget->Charge(static_cast<std::size_t>(n));
        }
        void Sub(std::int64_t n) {
            bytes.fetch_sub(n, std::memory_order_relaxed);
            if (budget != nullptr) budget->Release(static_cast<std::size_t>(n));
        }
    };

    // A value shared by the slots that hold it, its bytes counted while it lives.
    template <class Value>
    static std::shared_ptr<const Value> Metered(Value&& v, std::size_t bytes,
                                                const std::shared_ptr<Meter>& meter) {
        meter->Add(static_cast<std::int64_t>(bytes));
        return std::shared_ptr<const Value>(new Value(std::move(v)), [meter, bytes](const Value* p) {
            meter->Sub(static_cast<std::int64_t>(bytes));
            delete p;
        });
    }

    // An event's text pieces back to back in one buffer, and where each ends.
    // A slot reuses its buffer from one event to the next, so that recording
    // writes two short runs of memory rather than a dozen separate strings:
    // with a thousand slots every record lands on memory the cache no longer
    // holds, and scattered writes there cost more than the copy.
    enum Piece : std::uint8_t {
        kListener,
        kMethod,
        kURL,
        kError,
        kFault,
        kRequestHeaders,
        kRequestBody,
        kResponseHeaders,
        kResponseBody,
        kPieces
    };
    struct Pieces {
        std::uint32_t ends[kPieces] = {};
        // An inbound request's URL piece is its target; the host is this part
        // of its request header block.
        bool joinURL = false;
        std::uint32_t hostBegin = 0;
        std::uint32_t hostSize = 0;
        // Its size is its capacity: it only grows, and what an event takes of
        // it ends at ends[kPieces - 1].
        std::string data;

        std::string_view Get(Piece p) const {
            const std::uint32_t begin = p == 0 ? 0 : ends[p - 1];
            return std::string_view(data).substr(begin, ends[p] - begin);
        }
        std::size_t Size() const { return ends[kPieces - 1]; }
        bool operator==(const Pieces& o) const {
            return std::memcmp(ends, o.ends, sizeof ends) == 0 && joinURL == o.joinURL &&
                   hostBegin == o.hostBegin && hostSize == o.hostSize &&
                   std::memcmp(data.data(), o.data.data(), Size()) == 0;
        }
        // Takes o's pieces, reusing this buffer.
        void Assign(const Pieces& o);
    };
    struct Slot {
        std::uint64_t seq = 0;  // 0: empty
        EventKind kind = EventKind::Request;
        int status = 0;
        bool requestTruncated = false;
        bool responseTruncated = false;
        double durationMs = 0;
        TimeSource::WallTime time;
        Pieces own;
        // Pieces kept once for the slots that hold them (own is then unused).
        std::shared_ptr<const Pieces> shared;
        // A reply body kept once for the slots that hold it (the response body
        // piece is then empty); null when the body is among the pieces.
        std::shared_ptr<const std::string> sharedBody;
        std::shared_ptr<const diagnosis::Diagnosis> diagnosis;  // null for a success
        std::shared_ptr<const RenderedEvent> rendered;          // null until read once

        const Pieces& Text() const { return shared ? *shared : own; }
        RawEvent Unpack() const;
    };

    // Values that come back byte for byte (the discovery document, the key
    // set, a repeated error; the whole of a repeated exchange) are kept once
    // and shared by the slots that hold them, so that recording one costs a
    // comparison with memory the cache holds rather than a copy into memory it
    // does not. The first time a value is seen it is copied into its slot and
    // noted as a candidate; seen again while the note lasts, it becomes shared.
    // The few entries are reused in turn, so values that never repeat cost a
    // size comparison each.
    template <class Value>
    class Repeats {
      public:
        // The shared value equal to v, making one from a matching candidate;
        // null when there is none (v is then noted as the candidate of event
        // seq). held(seq) points at what the slot of event seq holds of its
        // own, null when it no longer holds it. Under mu_.
        template <class View, class Held>
        std::shared_ptr<const Value> Find(const View& v, std::size_t size, std::uint64_t seq, Held held) {
            // The entry that served last is the likeliest to serve again, and
            // entries of the same size (replies that differ in a token or a
            // time) each cost a comparison.
            for (std::size_t k = 0; k < kEntries; ++k) {
                const std::size_t i = (last_ + k) % kEntries;
                Entry& e = entries_[i];
                if (e.size != size) continue;
                if (!e.shared) {
                    const auto h = held(e.seq);
                    if (!h || !(*h == v)) continue;
                    e.shared = Metered(Keep(v), size, meter);
                } else if (!(*e.shared == v)) {
                    continue;
                }
                last_ = i;
                return e.shared;
            }
            entries_[next_] = Entry{size, seq, nullptr};
            last_ = next_;
            next_ = (next_ + 1) % kEntries;
            return nullptr;
        }
        void Clear() {
            entries_.fill(Entry{});
            next_ = 0;
            last_ = 0;
        }
        std::shared_ptr<Meter> meter;

      private:
        struct Entry {
            std::size_t size = 0;
            std::uint64_t seq = 0;                // a candidate: the event whose slot holds it
            std::shared_ptr<const Value> shared;  // null for a candidate
        };
        static std::string Keep(std::string_view v) { return std::string(v); }
        static Pieces Keep(const Pieces& v) {
            Pieces kept;
            kept.Assign(v);
            return kept;
        }
        static constexpr std::size_t kEntries = 8;
        std::array<Entry, kEntries> entries_;
        std::size_t next_ = 0;  // the entry a new candidate takes
        std::size_t last_ = 0;  // the entry that served or was noted last
    };
    // Shorter bodies are always copied: the copy is as cheap as the comparison.
    static constexpr std::size_t kShareFrom = 256;

    // Under mu_: drops the oldest events while the journal holds more than its
    // share of the budget; what they held goes to out, to be let go outside.
    void evictLocked(std::vector<std::shared_ptr<const void>>& out, std::vector<std::string>& buffers);

    std::shared_ptr<Renderer> renderer_;
    const std::shared_ptr<Meter> meter_ = std::make_shared<Meter>();
    std::int64_t cap_ = 0;  // the journal's share of the budget; 0: none
    std::mutex renderMu_;   // serialises rendering, so events are rendered in seq order

    // Recording holds the lock for a copy, and its release must not wait for
    // the stores into the slot to reach the cache (a mutex's release is an
    // atomic exchange, which does): a lock released by a plain store, whose
    // waiter spins briefly, then yields, then sleeps.
    class SpinLock {
      public:
        void lock() noexcept {
            while (locked_.exchange(true, std::memory_order_acquire)) Wait();
        }
        void unlock() noexcept { locked_.store(false, std::memory_order_release); }

      private:
        void Wait() const noexcept;
        std::atomic<bool> locked_{false};
    };

    mutable SpinLock mu_;  // guards slots_, scratch_, the repeats, released_, nextSeq_ and watchers_
    std::vector<Slot> slots_;
    // Where an event is packed before it goes to its slot (or is found to
    // repeat one): always the same memory, which the cache holds.
    Pieces scratch_;
    Repeats<std::string> bodies_;
    Repeats<Pieces> texts_;
    // What the last record took out of its slot, let go at the next one.
    struct Released {
        std::shared_ptr<const Pieces> text;
        std::shared_ptr<const std::string> body;
        std::shared_ptr<const RenderedEvent> rendered;
        std::shared_ptr<const diagnosis::Diagnosis> diagnosis;
    };
    Released released_;
    std::uint64_t nextSeq_ = 1;
    std::vector<std::weak_ptr<std::function<void()>>> watchers_;
    std::atomic<bool> watched_{false};
};

}  // namespace mno::console
