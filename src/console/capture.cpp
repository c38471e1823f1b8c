/*
 * Records traffic in both directions in the journal: requests the service answers, through an
 * observer called with the finished response, and calls it sends out, through a client that wraps
 * another client. Both paths fill an ExchangeView and pass it to Journal::Record. The view points
 * at header adapters that live in the local scope, so Record has to run before that scope ends.
 * Observer and client share ownership of the journal but keep only a reference to the time source,
 * which must outlive them.
 */
#include "console/capture.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "diagnosis/checks.h"

namespace mno::console {
namespace {

// A call out that got no good answer explains itself: a notification needs 200
// or 204, a key set 200. Otherwise the call keeps what it carried.
std::shared_ptr<const diagnosis::Diagnosis> DiagnosisOf(EventKind kind, const std::string& url,
                                                        const Result<httphelper::OutboundResponse>& reply,
                                                        std::shared_ptr<const diagnosis::Diagnosis> carried) {
    const bool notification = kind == EventKind::Notification;
    // With no reply the status is 0, which fails both tests below. A 204 passes for a
    // notification, but for a key set it leads to a diagnosis.
    const int status = reply ? reply->status : 0;
    const bool good = notification ? status == 200 || status == 204 : status == 200;
    if (good) return carried;
    const auto& check =
        notification ? diagnosis::checks::kNotificationDelivery : diagnosis::checks::kKeyFetch;
    // The error may be read only when there is no reply, so both texts branch on it.
    std::string received = reply ? fmt::format("status {}", status) : reply.error().Message();
    std::string reason = reply ? fmt::format("{} answered status {}", url, status)
                               : fmt::format("no answer from {}: {}", url, reply.error().Message());
    // The new diagnosis takes the place of the carried one, which is dropped here.
    return diagnosis::Make(check, notification ? "status 200 or 204" : "status 200 with a JWK set",
                           std::move(received), std::move(reason));
}

// Fractions are kept: 1500 microseconds give 1.5. The steady clock keeps the result right when the
// wall clock is adjusted during a call.
double MillisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The fields of a message as the journal reads them.
template <class Fields>
class FieldHeaders final : public HeaderSource {
  public:
    // Keeps a reference, not a copy, so the fields must outlive the adapter.
    explicit FieldHeaders(const Fields& fields) : fields_(fields) {}
    void Each(HeaderBlock& block) const override {
        for (const auto& f : fields_) block.Add(f.name_string(), f.value());
    }

  private:
    const Fields& fields_;
};

// The kind is fixed per client and also decides which statuses count as good, so notifications and
// key fetches need separate wrappers.
class journaledClient final : public httphelper::Client {
  public:
    journaledClient(std::shared_ptr<httphelper::Client> inner, std::shared_ptr<Journal> journal,
                    EventKind kind, const TimeSource& time)
        : inner_(std::move(inner)), journal_(std::move(journal)), kind_(kind), time_(time) {}

    boost::asio::awaitable<Result<httphelper::OutboundResponse>> Do(
        httphelper::OutboundRequest request) override {
        // Read before the wait, so that the entry carries the time the call began, not the time it
        // ended.
        const auto wall = time_.Wall();
        const auto start = std::chrono::steady_clock::now();
        // The request goes to inner; the journal keeps what was sent.
        const std::string method = request.method;
        // These copies have to be made before the request is moved into inner. They live in the
        // coroutine's frame and so survive the suspension.
        const std::string url = request.url;
        const std::string body = request.body;
        const auto headers = request.headers;
        const std::string fault = request.fault;
        // Moved out first, so inner receives the request without its diagnosis.
        auto carried = std::move(request.diagnosis);
        auto reply = co_await inner_->Do(std::move(request));

        ExchangeView x;
        x.kind = kind_;
        x.method = method;
        x.url = url;
        x.time = wall;
        x.durationMs = MillisSince(start);
        const PairHeaders requestHeaders(headers);
        x.requestHeaders = &requestHeaders;
        x.requestBody = body;
        x.fault = fault;
        x.diagnosis = DiagnosisOf(kind_, url, reply, std::move(carried));
        // Declared outside the branch so that the text still exists when Record runs.
        std::string error;
        if (reply) {
            x.status = reply->status;
            x.responseBody = reply->body;
        } else {
            error = reply.error().Message();
            x.error = error;
        }
        // Reached with or without a reply; the caller then gets inner's result unchanged.
        journal_->Record(x);
        co_return reply;
    }

  private:
    const std::shared_ptr<httphelper::Client> inner_;
    const std::shared_ptr<Journal> journal_;
    const EventKind kind_;
    const TimeSource& time_;
};

}  // namespace

httpserver::Observer JournalObserver(std::shared_ptr<Journal> journal, const TimeSource& time) {
    return
        [journal = std::move(journal), &time](const httpserver::Request& req, const httpserver::Response& res,
                                              std::chrono::steady_clock::duration took) {
            // Exact matches only: "/health/" would still be recorded.
            if (req.path == "/health" || req.path == "/version") return;

            ExchangeView x;
            x.kind = EventKind::Request;
            x.listener = req.scheme;
            x.method = req.Method();
            x.target = req.Target();
            x.status = static_cast<int>(res.result_int());
            x.durationMs = std::chrono::duration<double, std::milli>(took).count();
            // When the request came in: now, less the time its handler took.
            x.time = time.Wall() - std::chrono::duration_cast<TimeSource::WallTime::duration>(took);
            const FieldHeaders requestHeaders(req.msg);
            x.requestHeaders = &requestHeaders;
            x.requestBody = req.msg.body();
            const FieldHeaders responseHeaders(res);
            x.responseHeaders = &responseHeaders;
            x.responseBody = res.body();
            // Taken as the request holds it, whatever the status; DiagnosisOf serves outgoing
            // calls only.
            x.diagnosis = req.diagnosis;
            journal->Record(x);
        };
}

std::shared_ptr<httphelper::Client> JournaledClient(std::shared_ptr<httphelper::Client> inner,
                                                    std::shared_ptr<Journal> journal, EventKind kind,
                                                    const TimeSource& time) {
    return std::make_shared<journaledClient>(std::move(inner), std::move(journal), kind, time);
}

}  // namespace mno::console
