// The journal's ring of events: what Journal (journal.h) keeps behind its
// interface. Only journal.cpp includes this.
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
#include "console/journal.h"

namespace mno::console {

class JournalRing {
  public:
    JournalRing(std::size_t capacity, std::shared_ptr<Renderer> renderer, MemoryBudget* budget);
    ~JournalRing();

    void Record(const ExchangeView& exchange);
    [[nodiscard]] Journal::Rendered Collect(std::uint64_t since, const Journal::Filter& filter,
                                            std::size_t limit, std::size_t maxBytes);
    [[nodiscard]] std::vector<std::shared_ptr<const RenderedEvent>> Snapshot();
    [[nodiscard]] std::int64_t Bytes() const;
    [[nodiscard]] std::uint64_t LastSeq() const;
    std::size_t Clear();
    [[nodiscard]] std::shared_ptr<void> Subscribe(std::function<void()> fn);
    [[nodiscard]] std::size_t Capacity() const { return slots_.size(); }

  private:
    // Calls fn(seq, event) for every rendered event from seq from to upTo, in
    // order; mu_ is held for a bounded run of slots at a time, never across fn.
    void walk(std::uint64_t from, std::uint64_t upTo,
              const std::function<void(std::uint64_t, const std::shared_ptr<const RenderedEvent>&)>& fn);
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
