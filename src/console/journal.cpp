#include "console/journal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "console/journal_ring.h"
#include "console/render.h"

namespace mno::console {
namespace {

// What a full event takes at most besides its URL and a short error: two cut
// header blocks and two cut bodies. A slot's buffer grows past it only by what
// an event needs.
constexpr std::size_t kEventBytes = 2 * kHeadersLimit + 2 * kBodyLimit + 4096;

// Makes room for need bytes in a buffer whose size is its capacity.
void Reserve(std::string& buffer, std::size_t need) {
    if (need > buffer.size()) buffer.resize(std::max(need, std::min(buffer.size() * 2, kEventBytes)));
}

void Put(std::string& buffer, std::size_t& used, std::string_view piece) {
    if (piece.empty()) return;
    Reserve(buffer, used + piece.size());
    std::memcpy(buffer.data() + used, piece.data(), piece.size());
    used += piece.size();
}

// What a rendered event is counted while it lives.
std::size_t RenderedBytes(const RenderedEvent& e) {
    std::size_t bytes = sizeof(RenderedEvent) + e.json.capacity();
    for (const auto& id : e.flow) bytes += id.capacity();
    const EventFacts& f = e.facts;
    for (const auto* s : {&f.method, &f.path, &f.subscriber, &f.clientID, &f.code, &f.authReqID,
                          &f.correlationID, &f.sessionID, &f.check, &f.diagnosisJSON}) {
        bytes += s->capacity();
    }
    for (const auto& k : f.keys) bytes += sizeof(k) + k.capacity();
    return bytes;
}

}  // namespace

void JournalRing::SpinLock::Wait() const noexcept {
    // A reader may hold the lock while it copies out every event (a journal
    // of up to 100,000): after a short spin and a few yields the waiter
    // sleeps, so a long hold does not cost a core.
    for (int tries = 0; locked_.load(std::memory_order_relaxed); ++tries) {
        if (tries < 64) continue;
        if (tries < 128) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
}

void HeaderBlock::Grow(std::size_t need) {
    Reserve(buffer_, need);
}

JournalRing::JournalRing(std::size_t capacity, std::shared_ptr<Renderer> renderer, MemoryBudget* budget)
    : renderer_(std::move(renderer)), slots_(std::max<std::size_t>(capacity, 1)) {
    meter_->budget = budget;
    if (budget != nullptr && budget->Limit() > 0) cap_ = std::max<std::int64_t>(budget->Limit() / 4, 1);
    bodies_.meter = meter_;
    texts_.meter = meter_;
}

JournalRing::~JournalRing() {
    std::int64_t buffers = static_cast<std::int64_t>(scratch_.data.size());
    for (const auto& slot : slots_) buffers += static_cast<std::int64_t>(slot.own.data.size());
    meter_->Sub(buffers);
}

std::int64_t JournalRing::Bytes() const {
    return meter_->bytes.load(std::memory_order_relaxed);
}

void JournalRing::evictLocked(std::vector<std::shared_ptr<const void>>& out,
                              std::vector<std::string>& buffers) {
    if (cap_ <= 0 || meter_->bytes.load(std::memory_order_relaxed) <= cap_) return;
    // Down to three quarters of the share, so that a journal at its bound does
    // not drop an event at every record.
    const std::int64_t target = cap_ / 4 * 3;
    const std::uint64_t last = nextSeq_ - 1;
    const std::uint64_t oldest = last >= slots_.size() ? last - slots_.size() + 1 : 1;
    // What the events dropped hold: their buffers, let go here, and their
    // rendered texts, let go (and uncounted) when the last reader lets go.
    std::int64_t freed = 0;
    std::size_t buffersFreed = 0;
    for (std::uint64_t seq = oldest; seq < last; ++seq) {
        if (meter_->bytes.load(std::memory_order_relaxed) - freed <= target) break;
        Slot& slot = slots_[seq % slots_.size()];
        if (slot.seq != seq) continue;
        slot.seq = 0;
        freed += static_cast<std::int64_t>(slot.own.data.size());
        buffersFreed += slot.own.data.size();
        buffers.push_back(std::move(slot.own.data));
        slot.own.data = std::string();
        if (slot.shared) out.push_back(std::move(slot.shared));
        if (slot.sharedBody) out.push_back(std::move(slot.sharedBody));
        if (slot.rendered) {
            freed += static_cast<std::int64_t>(RenderedBytes(*slot.rendered));
            out.push_back(std::move(slot.rendered));
        }
        slot.shared.reset();
        slot.sharedBody.reset();
        slot.rendered.reset();
    }
    meter_->Sub(static_cast<std::int64_t>(buffersFreed));
}

void JournalRing::Pieces::Assign(const Pieces& o) {
    std::memcpy(ends, o.ends, sizeof ends);
    joinURL = o.joinURL;
    hostBegin = o.hostBegin;
    hostSize = o.hostSize;
    Reserve(data, o.Size());
    if (o.Size() > 0) std::memcpy(data.data(), o.data.data(), o.Size());
}

RawEvent JournalRing::Slot::Unpack() const {
    const Pieces& text = Text();
    RawEvent e;
    e.seq = seq;
    e.kind = kind;
    e.listener = text.Get(kListener);
    e.method = text.Get(kMethod);
    if (text.joinURL) {
        e.url.assign(e.listener)
            .append("://")
            .append(std::string_view(text.data).substr(text.hostBegin, text.hostSize));
        e.url.append(text.Get(kURL));
    } else {
        e.url = text.Get(kURL);
    }
    e.status = status;
    e.error = text.Get(kError);
    e.fault = text.Get(kFault);
    e.diagnosis = diagnosis;
    e.durationMs = durationMs;
    e.time = time;
    e.requestHeaders = text.Get(kRequestHeaders);
    e.requestBody = text.Get(kRequestBody);
    e.requestTruncated = requestTruncated;
    e.responseHeaders = text.Get(kResponseHeaders);
    e.responseBody = sharedBody ? std::string(*sharedBody) : std::string(text.Get(kResponseBody));
    e.responseTruncated = responseTruncated;
    return e;
}

void JournalRing::Record(const ExchangeView& x) {
    // What an eviction takes out, let go after the lock (rarely anything).
    std::vector<std::shared_ptr<const void>> evicted;
    std::vector<std::string> buffers;
    {
        std::lock_guard lock(mu_);
        const std::size_t scratchBefore = scratch_.data.size();
        // A change of a reference count waits until every store before it has
        // reached the cache, and the slot's lines are not in the cache: so the
        // counts change here, before the slot is written, and what the slot held
        // is let go at the next record.
        released_ = Released{};
        const std::uint64_t seq = nextSeq_++;
        const auto slotOf = [this](std::uint64_t s) -> const Slot* {
            const Slot& slot = slots_[s % slots_.size()];
            return slot.seq == s ? &slot : nullptr;
        };

        const std::string_view body = x.responseBody.substr(0, kBodyLimit);
        std::shared_ptr<const std::string> sharedBody;
        if (body.size() >= kShareFrom) {
            sharedBody = bodies_.Find(body, body.size(), seq, [&](std::uint64_t s) {
                const Slot* held = slotOf(s);
                return held != nullptr && !held->sharedBody ? std::optional(held->Text().Get(kResponseBody))
                                                            : std::nullopt;
            });
        }

        Pieces& t = scratch_;
        std::string& d = t.data;
        std::size_t used = 0;
        const auto put = [&](Piece p, std::string_view piece) {
            Put(d, used, piece);
            t.ends[p] = static_cast<std::uint32_t>(used);
        };
        put(kListener, x.listener);
        put(kMethod, x.method);
        t.joinURL = !x.target.empty();
        put(kURL, t.joinURL ? x.target : x.url);
        put(kError, x.error);
        put(kFault, x.fault);
        HeaderBlock requestHeaders(d, used);
        if (x.requestHeaders != nullptr) x.requestHeaders->Each(requestHeaders);
        t.hostBegin = static_cast<std::uint32_t>(requestHeaders.hostBegin_);
        t.hostSize = static_cast<std::uint32_t>(requestHeaders.hostSize_);
        t.ends[kRequestHeaders] = static_cast<std::uint32_t>(used);
        put(kRequestBody, x.requestBody.substr(0, kBodyLimit));
        HeaderBlock responseHeaders(d, used);
        if (x.responseHeaders != nullptr) x.responseHeaders->Each(responseHeaders);
        t.ends[kResponseHeaders] = static_cast<std::uint32_t>(used);
        put(kResponseBody, sharedBody ? std::string_view() : body);
        std::shared_ptr<const Pieces> sharedText =
            texts_.Find(t, t.Size(), seq, [&](std::uint64_t s) -> const Pieces* {
                const Slot* held = slotOf(s);
                return held != nullptr && !held->shared ? &held->own : nullptr;
            });

        Slot& slot = slots_[seq % slots_.size()];
        const std::size_t buffersBefore = scratchBefore + slot.own.data.size();
        slot.seq = seq;
        slot.kind = x.kind;
        slot.status = x.status;
        slot.requestTruncated = x.requestBody.size() > kBodyLimit;
        slot.responseTruncated = x.responseBody.size() > kBodyLimit;
        slot.durationMs = x.durationMs;
        slot.time = x.time;
        if (!sharedText) slot.own.Assign(t);
        slot.shared.swap(sharedText);
        slot.sharedBody.swap(sharedBody);
        released_.text = std::move(sharedText);
        released_.body = std::move(sharedBody);
        released_.rendered = std::move(slot.rendered);
        // Null on every success: no reference count changes then.
        if (slot.diagnosis || x.diagnosis) released_.diagnosis = std::exchange(slot.diagnosis, x.diagnosis);
        // Buffers only grow, and rarely once the ring has gone round.
        const std::size_t buffersAfter = scratch_.data.size() + slot.own.data.size();
        if (buffersAfter != buffersBefore)
            meter_->Add(static_cast<std::int64_t>(buffersAfter) - static_cast<std::int64_t>(buffersBefore));
        if (cap_ > 0 && meter_->bytes.load(std::memory_order_relaxed) > cap_) evictLocked(evicted, buffers);
    }
    if (!watched_.load(std::memory_order_relaxed)) return;
    std::vector<std::shared_ptr<std::function<void()>>> wake;
    {
        std::lock_guard lock(mu_);
        for (const auto& w : watchers_) {
            if (auto fn = w.lock()) wake.push_back(std::move(fn));
        }
    }
    for (const auto& fn : wake) (*fn)();
}

bool Journal::Filter::Matches(const RenderedEvent& e) const {
    const EventFacts& f = e.facts;
    if (!flow.empty() && std::find(e.flow.begin(), e.flow.end(), flow) == e.flow.end()) return false;
    if (!method.empty() && f.method != method) return false;
    if (!path.empty() && !f.path.starts_with(path)) return false;
    if (status != 0 && f.status != status) return false;
    if (!kind.empty() && EventKindName(f.kind) != kind) return false;
    if (!subscriber.empty() && f.subscriber != subscriber) return false;
    return true;
}

Journal::Page Journal::Read(std::uint64_t since, const Filter& filter, std::size_t limit) {
    const Rendered r = Collect(since, filter, limit, 0);
    Page page;
    page.next = r.next;
    page.count = r.count;
    for (const auto& e : r.events) {
        page.events.push_back(e->json);
        page.seqs.push_back(e->seq);
    }
    return page;
}

std::uint64_t JournalRing::renderUpTo(std::uint64_t upTo) {
    // Raw copies taken out for one rendering batch, at most (and one event).
    constexpr std::size_t kBatchBytes = 4 * 1024 * 1024;
    // Slots looked at per hold of the lock, so that a recorder never waits long.
    constexpr std::uint64_t kSlotsPerLock = 256;
    std::uint64_t from = 1;
    while (from <= upTo) {
        std::vector<RawEvent> pending;
        std::size_t batch = 0;
        {
            std::lock_guard lock(mu_);
            const std::uint64_t oldest = upTo >= slots_.size() ? upTo - slots_.size() + 1 : 1;
            from = std::max(from, oldest);
            const std::uint64_t end = std::min(upTo, from + kSlotsPerLock - 1);
            for (std::uint64_t seq = from; seq <= end && batch < kBatchBytes; ++seq) {
                from = seq + 1;
                const Slot& slot = slots_[seq % slots_.size()];
                if (slot.seq != seq || slot.rendered) continue;  // cleared, or rendered already
                pending.push_back(slot.Unpack());
                batch += slot.Text().Size() + (slot.sharedBody ? slot.sharedBody->size() : 0);
            }
        }
        if (pending.empty()) continue;
        std::vector<std::shared_ptr<const RenderedEvent>> rendered;
        rendered.reserve(pending.size());
        for (const auto& raw : pending) {
            RenderedEvent e = renderer_->Render(raw);
            const std::size_t bytes = RenderedBytes(e);
            rendered.push_back(Metered(std::move(e), bytes, meter_));
        }
        pending.clear();
        std::vector<std::shared_ptr<const void>> evicted;
        std::vector<std::string> buffers;
        std::lock_guard lock(mu_);
        for (auto& r : rendered) {
            Slot& slot = slots_[r->seq % slots_.size()];
            if (slot.seq == r->seq) slot.rendered = std::move(r);
        }
        evictLocked(evicted, buffers);
    }
    return upTo;
}

Journal::Rendered JournalRing::Collect(std::uint64_t since, const Journal::Filter& filter, std::size_t limit,
                                       std::size_t maxBytes) {
    // Rendering keeps state across events (which access token belongs to which
    // flow), so it runs in seq order, one reader at a time, outside mu_.
    std::lock_guard renderLock(renderMu_);
    std::uint64_t upTo = 0;  // events recorded after the read began wait for the next read
    {
        std::lock_guard lock(mu_);
        upTo = nextSeq_ - 1;
    }
    renderUpTo(upTo);

    Journal::Rendered page;
    page.next = since;
    bool full = false;
    walk(since + 1, upTo, [&](std::uint64_t seq, const std::shared_ptr<const RenderedEvent>& rendered) {
        const RenderedEvent& e = *rendered;
        if (!filter.Matches(e)) {
            if (!full) page.next = seq;
            return;
        }
        ++page.count;
        if (full) return;
        if (maxBytes > 0 && !page.events.empty() && page.bytes + e.json.size() > maxBytes) {
            full = true;
            return;
        }
        page.events.push_back(rendered);
        page.bytes += e.json.size();
        page.next = seq;
        full = limit > 0 && page.events.size() >= limit;
    });
    return page;
}

std::vector<std::shared_ptr<const RenderedEvent>> JournalRing::Snapshot() {
    std::lock_guard renderLock(renderMu_);
    std::uint64_t upTo = 0;
    {
        std::lock_guard lock(mu_);
        upTo = nextSeq_ - 1;
    }
    renderUpTo(upTo);
    std::vector<std::shared_ptr<const RenderedEvent>> out;
    walk(1, upTo, [&](std::uint64_t, const std::shared_ptr<const RenderedEvent>& rendered) {
        out.push_back(rendered);
    });
    return out;
}

void JournalRing::walk(
    std::uint64_t from, std::uint64_t upTo,
    const std::function<void(std::uint64_t, const std::shared_ptr<const RenderedEvent>&)>& fn) {
    // A recorder waits while the lock is held: the lock is taken for a few
    // hundred slots at a time, and the events are looked at outside it (they
    // are immutable once rendered).
    constexpr std::uint64_t kSlotsPerLock = 256;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const RenderedEvent>>> chunk;
    chunk.reserve(kSlotsPerLock);
    for (std::uint64_t seq = from; seq <= upTo;) {
        chunk.clear();
        bool unrendered = false;
        {
            std::lock_guard lock(mu_);
            const std::uint64_t last = nextSeq_ - 1;
            const std::uint64_t oldest = last >= slots_.size() ? last - slots_.size() + 1 : 1;
            seq = std::max(seq, oldest);
            for (const std::uint64_t end = std::min(upTo, seq + kSlotsPerLock - 1); seq <= end; ++seq) {
                const Slot& slot = slots_[seq % slots_.size()];
                if (slot.seq != seq) continue;  // cleared by a reset, or dropped for the budget
                if (!slot.rendered) {
                    unrendered = true;  // recorded after the read began: the next read has it
                    break;
                }
                chunk.emplace_back(seq, slot.rendered);
            }
        }
        for (const auto& [s, rendered] : chunk) fn(s, rendered);
        if (unrendered) return;
    }
}

std::uint64_t JournalRing::LastSeq() const {
    std::lock_guard lock(mu_);
    return nextSeq_ - 1;
}

std::size_t JournalRing::Clear() {
    std::lock_guard renderLock(renderMu_);
    std::lock_guard lock(mu_);
    std::size_t dropped = 0;
    for (auto& slot : slots_) {
        if (slot.seq != 0) ++dropped;
        slot.seq = 0;
        slot.shared.reset();
        slot.sharedBody.reset();
        slot.rendered.reset();
        slot.diagnosis.reset();
    }
    bodies_.Clear();
    texts_.Clear();
    released_ = Released{};
    renderer_->Forget();
    return dropped;
}

std::shared_ptr<void> JournalRing::Subscribe(std::function<void()> fn) {
    auto owned = std::make_shared<std::function<void()>>(std::move(fn));
    std::lock_guard lock(mu_);
    std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
    watchers_.push_back(owned);
    watched_ = true;
    return owned;
}

Journal::Journal(std::size_t capacity, std::shared_ptr<Renderer> renderer, MemoryBudget* budget)
    : ring_(std::make_unique<JournalRing>(capacity, std::move(renderer), budget)) {}

Journal::~Journal() = default;

void Journal::Record(const ExchangeView& exchange) {
    ring_->Record(exchange);
}

Journal::Rendered Journal::Collect(std::uint64_t since, const Filter& filter, std::size_t limit,
                                   std::size_t maxBytes) {
    return ring_->Collect(since, filter, limit, maxBytes);
}

std::vector<std::shared_ptr<const RenderedEvent>> Journal::Snapshot() {
    return ring_->Snapshot();
}

std::int64_t Journal::Bytes() const {
    return ring_->Bytes();
}

std::uint64_t Journal::LastSeq() const {
    return ring_->LastSeq();
}

std::size_t Journal::Clear() {
    return ring_->Clear();
}

std::shared_ptr<void> Journal::Subscribe(std::function<void()> fn) {
    return ring_->Subscribe(std::move(fn));
}

std::size_t Journal::Capacity() const {
    return ring_->Capacity();
}

}  // namespace mno::console
