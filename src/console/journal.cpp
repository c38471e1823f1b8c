#include "console/journal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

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

}  // namespace

void Journal::SpinLock::Wait() const noexcept {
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

Journal::Journal(std::size_t capacity, std::shared_ptr<Renderer> renderer)
    : renderer_(std::move(renderer)), slots_(std::max<std::size_t>(capacity, 1)) {}

Journal::~Journal() = default;

void Journal::Pieces::Assign(const Pieces& o) {
    std::memcpy(ends, o.ends, sizeof ends);
    joinURL = o.joinURL;
    hostBegin = o.hostBegin;
    hostSize = o.hostSize;
    Reserve(data, o.Size());
    if (o.Size() > 0) std::memcpy(data.data(), o.data.data(), o.Size());
}

RawEvent Journal::Slot::Unpack() const {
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

void Journal::Record(const ExchangeView& x) {
    {
        std::lock_guard lock(mu_);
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

void Journal::renderPending() {
    // Rendering keeps state across events (which access token belongs to which
    // flow), so it runs in seq order, one reader at a time, outside mu_.
    std::vector<RawEvent> pending;
    {
        std::lock_guard lock(mu_);
        const std::uint64_t last = nextSeq_ - 1;
        const std::uint64_t oldest = last >= slots_.size() ? last - slots_.size() + 1 : 1;
        for (std::uint64_t seq = std::max(oldest, std::uint64_t{1}); seq <= last; ++seq) {
            const Slot& slot = slots_[seq % slots_.size()];
            if (slot.seq != seq) continue;  // cleared
            if (!slot.rendered) pending.push_back(slot.Unpack());
        }
    }
    std::vector<std::shared_ptr<const RenderedEvent>> rendered;
    rendered.reserve(pending.size());
    for (const auto& raw : pending)
        rendered.push_back(std::make_shared<const RenderedEvent>(renderer_->Render(raw)));
    std::lock_guard lock(mu_);
    for (const auto& r : rendered) {
        Slot& slot = slots_[r->seq % slots_.size()];
        if (slot.seq == r->seq) slot.rendered = r;
    }
}

Journal::Page Journal::Read(std::uint64_t since, const Filter& filter, std::size_t limit) {
    std::lock_guard renderLock(renderMu_);
    renderPending();
    Page page;
    page.next = since;
    std::lock_guard lock(mu_);
    const std::uint64_t last = nextSeq_ - 1;
    const std::uint64_t oldest = last >= slots_.size() ? last - slots_.size() + 1 : 1;
    bool full = false;
    for (std::uint64_t seq = std::max(oldest, since + 1); seq <= last; ++seq) {
        const Slot& slot = slots_[seq % slots_.size()];
        if (slot.seq != seq) continue;  // cleared by a reset
        // An event recorded after the rendering above waits for the next read.
        if (!slot.rendered) break;
        const RenderedEvent& e = *slot.rendered;
        if (!filter.Matches(e)) {
            if (!full) page.next = seq;
            continue;
        }
        ++page.count;
        if (full) continue;
        page.events.push_back(e.json);
        page.seqs.push_back(seq);
        page.next = seq;
        full = limit > 0 && page.events.size() >= limit;
    }
    return page;
}

std::vector<std::shared_ptr<const RenderedEvent>> Journal::Snapshot() {
    std::lock_guard renderLock(renderMu_);
    renderPending();
    std::vector<std::shared_ptr<const RenderedEvent>> out;
    std::lock_guard lock(mu_);
    const std::uint64_t last = nextSeq_ - 1;
    const std::uint64_t oldest = last >= slots_.size() ? last - slots_.size() + 1 : 1;
    for (std::uint64_t seq = std::max(oldest, std::uint64_t{1}); seq <= last; ++seq) {
        const Slot& slot = slots_[seq % slots_.size()];
        if (slot.seq != seq || !slot.rendered) continue;
        out.push_back(slot.rendered);
    }
    return out;
}

std::uint64_t Journal::LastSeq() const {
    std::lock_guard lock(mu_);
    return nextSeq_ - 1;
}

std::size_t Journal::Clear() {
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

std::shared_ptr<void> Journal::Subscribe(std::function<void()> fn) {
    auto owned = std::make_shared<std::function<void()>>(std::move(fn));
    std::lock_guard lock(mu_);
    std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
    watchers_.push_back(owned);
    watched_ = true;
    return owned;
}

}  // namespace mno::console
