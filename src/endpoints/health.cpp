// The health probe.
#include "common/json_writer.h"
#include "common/text.h"
#include "endpoints/endpoints.h"

namespace mno::endpoints {

Endpoint HealthEndpoint(const TimeSource& time) {
    // The clock is captured by reference, so it must outlive the endpoint.
    return [&time](const Request& req, Response& res) -> Outcome<void> {
        res.result(http::status::ok);
        // A request with a non-empty X-Request-Id gets the bare 200 set above, with no body; the
        // others get the JSON status with the current time.
        if (HasRequestID(req)) return {};
        json::Writer w;
        w.BeginObject()
            .Member("status", "OK")
            .Member("description", "OK")
            .Member("time", text::FormatRFC3339Nano(time.Wall()))
            .EndObject();
        std::string body = w.Take();
        body += '\n';
        httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", std::move(body));
        return {};
    };
}

}  // namespace mno::endpoints
