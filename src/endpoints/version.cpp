// The version endpoint: the version text and time.
#include "common/json_writer.h"
#include "common/text.h"
#include "endpoints/endpoints.h"

namespace mno::endpoints {

// The handler owns its copy of version but holds only a reference to time, so the TimeSource must
// outlive the endpoint.
Endpoint VersionEndpoint(std::string version, const TimeSource& time) {
    return [version = std::move(version), &time](const Request& req, Response& res) -> Outcome<void> {
        if (HasRequestID(req)) {
            NotFound(res);
            return {};
        }
        json::Writer w;
        // The clock is read on every request that gets this far; version stays as given at
        // construction.
        w.BeginObject()
            .Member("version", version)
            .Member("time", text::FormatRFC3339Nano(time.Wall()))
            .EndObject();
        std::string body = w.Take();
        body += '\n';
        httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", std::move(body));
        return {};
    };
}

}  // namespace mno::endpoints
