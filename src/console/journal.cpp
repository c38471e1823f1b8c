#include "console/journal.h"

#include <algorithm>
#include <utility>

#include "console/render.h"

namespace mno::console {
namespace {

// Copies at most kBodyLimit bytes of body into out, reusing out's buffer.
bool CopyBody(std::string& out, std::string_view body) {
    const bool cut = body.size() > kBodyLimit;
    out.assign(body.data(), cut ? kBodyLimit : body.size());
    return cut;
}

// Longest header block an event keeps (the request header limit is of the
// same order); later headers are dropped.
constexpr std::size_t kHeadersLimit = 16 * 1024;

void CopyHeaders(std::string& out, const HeaderVisitor& visit) {
    out.clear();
    if (!visit) return;
    visit([&out](std::string_view name, std::string_view value) {
        if (out.size() + name.size() + value.size() + 2 > kHeadersLimit) return;
        out.append(name).push_back('\0');
        out.append(value).push_back('\0');
    });
}

}  // namespace

Journal::Journal(std::size_t capacity, std::shared_ptr<Renderer> renderer)
    : renderer_(std::move(renderer)), slots_(std::max<std::size_t>(capacity, 1)) {}

Journal::~Journal() = default;

void Journal::Record(const ExchangeView& x) {
    {
        std::lock_guard lock(mu_);
        const std::uint64_t seq = nextSeq_++;
        Slot& slot = slots_[seq % slots_.size()];
        RawEvent& e = slot.raw;
        e.seq = seq;
        e.kind = x.kind;
        e.listener.assign(x.listener);
        e.method.assign(x.method);
        if (x.target.empty()) {
            e.url.assign(x.url);
        } else {
            e.url.assign(x.listener).append("://").append(x.host).append(x.target);
        }
        e.status = x.status;
        e.error.assign(x.error);
        e.fault.assign(x.fault);
        e.durationMs = x.durationMs;
        e.time = x.time;
        CopyHeaders(e.requestHeaders, x.requestHeaders);
        e.requestTruncated = CopyBody(e.requestBody, x.requestBody);
        CopyHeaders(e.responseHeaders, x.responseHeaders);
        e.responseTruncated = CopyBody(e.responseBody, x.responseBody);
        slot.rendered.reset();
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

Journal::Page Journal::Read(std::uint64_t since, std::string_view flow, std::size_t limit) {
    // Rendering keeps state across events (which access token belongs to which
    // flow), so it runs in seq order, one reader at a time, outside mu_.
    std::lock_guard renderLock(renderMu_);
    std::vector<std::shared_ptr<const RenderedEvent>> ready;
    std::vector<RawEvent> pending;
    {
        std::lock_guard lock(mu_);
        const std::uint64_t last = nextSeq_ - 1;
        const std::uint64_t oldest = last >= slots_.size() ? last - slots_.size() + 1 : 1;
        for (std::uint64_t seq = std::max(oldest, std::uint64_t{1}); seq <= last; ++seq) {
            const Slot& slot = slots_[seq % slots_.size()];
            if (slot.raw.seq != seq) continue;  // cleared
            if (!slot.rendered) pending.push_back(slot.raw);
        }
    }
    std::vector<std::shared_ptr<const RenderedEvent>> rendered;
    rendered.reserve(pending.size());
    for (const auto& raw : pending)
        rendered.push_back(std::make_shared<const RenderedEvent>(renderer_->Render(raw)));

    Page page;
    page.next = since;
    std::lock_guard lock(mu_);
    for (const auto& r : rendered) {
        Slot& slot = slots_[r->seq % slots_.size()];
        if (slot.raw.seq == r->seq) slot.rendered = r;
    }
    const std::uint64_t last = nextSeq_ - 1;
    const std::uint64_t oldest = last >= slots_.size() ? last - slots_.size() + 1 : 1;
    for (std::uint64_t seq = std::max(oldest, since + 1); seq <= last; ++seq) {
        const Slot& slot = slots_[seq % slots_.size()];
        if (slot.raw.seq != seq) continue;  // cleared by a reset
        // An event recorded after the rendering above waits for the next read.
        if (!slot.rendered) break;
        const RenderedEvent& e = *slot.rendered;
        if (!flow.empty() && std::find(e.flow.begin(), e.flow.end(), flow) == e.flow.end()) {
            page.next = seq;
            continue;
        }
        page.events.push_back(e.json);
        page.seqs.push_back(seq);
        page.next = seq;
        if (limit > 0 && page.events.size() >= limit) break;
    }
    return page;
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
        if (slot.raw.seq != 0) ++dropped;
        slot.raw.seq = 0;
        slot.rendered.reset();
    }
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
