// The authorization endpoint: the first leg of the redirect flow, and the
// answer of a test subscriber's handset page.
#include "endpoints/endpoints.h"
#include "httpserver/request_info.h"
#include "redirectflow/redirect_flow.h"

namespace mno::endpoints {

Endpoint AuthorizeEndpoint(std::shared_ptr<const redirectflow::Flow> flow) {
    return [flow = std::move(flow)](const Request& req, Response& res) -> Outcome<void> {
        const form::Values query = form::Parse(req.rawQuery).values;
        // The answer of a test subscriber's handset page.
        if (const auto handset = query.Get("handset"); !handset.empty() && query.Has("decision")) {
            auto decided = flow->Decide(handset, query.Get("decision") == "approve");
            if (!decided) return std::unexpected(decided.error());
            req.diagnosis = std::move(decided->diagnosis);
            httpserver::Redirect(req, res, decided->location);
            return {};
        }
        auto reply = flow->Authorize(query, httpserver::GetRequestHost(req));
        if (!reply) return std::unexpected(reply.error());
        if (!reply->handsetPage.empty()) {
            httpserver::Reply(res, http::status::ok, "text/html; charset=utf-8",
                              std::move(reply->handsetPage));
            return {};
        }
        req.diagnosis = std::move(reply->diagnosis);
        httpserver::Redirect(req, res, reply->location);
        return {};
    };
}

}  // namespace mno::endpoints
