// The redirect flow's endpoints: authorization and token.
#include "common/json_writer.h"
#include "httpserver/handler/basic_auth.h"
#include "httpserver/handler/body.h"
#include "httpserver/handler/endpoints.h"
#include "httpserver/request_info.h"
#include "redirectflow/redirect_flow.h"

namespace mno::handler {

// The returned handler shares ownership of the flow, so the flow lives as long as the endpoint
// does. Flow errors go back to the caller as the Outcome, with nothing written to res here; a
// success ends in a redirect or an HTML page.
Endpoint AuthorizeEndpoint(std::shared_ptr<const redirectflow::Flow> flow) {
    return [flow = std::move(flow)](const Request& req, Response& res) -> Outcome<void> {
        const form::Values query = form::Parse(req.rawQuery).values;
        // The answer of a test subscriber's handset page.
        if (const auto handset = query.Get("handset"); !handset.empty() && query.Has("decision")) {
            // Only the exact text "approve" approves: decision=deny and decision=Approve both pass
            // false.
            auto decided = flow->Decide(handset, query.Get("decision") == "approve");
            if (!decided) return std::unexpected(decided.error());
            req.diagnosis = std::move(decided->diagnosis);
            httpserver::Redirect(req, res, decided->location);
            return {};
        }
        // A query with a handset but no decision also lands here and is treated as an ordinary
        // authorization request.
        auto reply = flow->Authorize(query, httpserver::GetRequestHost(req));
        if (!reply) return std::unexpected(reply.error());
        // A non-empty page takes precedence over the redirect: it is sent with status 200, and
        // location and diagnosis are not used.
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

Endpoint TokenEndpoint(std::shared_ptr<const redirectflow::Flow> flow) {
    return [flow = std::move(flow)](const Request& req, Response& res) -> Outcome<void> {
        mcrequest::Token t;
        // Each entry points into t, so the body is read straight into it; t must stay in place
        // until that read is done.
        const json::StringField fields[] = {
            {"correlation_id", &t.CorrelationID}, {"code", &t.AuthCode},
            {"grant_type", &t.GrantType},         {"redirect_uri", &t.RedirectURI},
            {"client_id", &t.ClientID},           {"code_verifier", &t.CodeVerifier},
        };
        if (auto read = ReadBodyRecord(req, fields, "handler, BaseHandler.getRequestToken, "); !read) {
            return FailAt("handleToken, h.getRequestToken", read.error());
        }
        const std::string mnoHost = httpserver::GetRequestHost(req);
        // t is moved from here on, so the reply below takes its correlation ID from the flow's
        // result.
        auto reply = flow->Token(std::move(t), ReadBasicAuth(req), mnoHost);
        if (!reply) return std::unexpected(reply.error());

        json::Writer w;
        w.BeginObject()
            .Member("access_token", reply->accessToken)
            .Member("id_token", reply->idToken)
            .Member("token_type", "Bearer")
            .Member("expires_in", reply->expiresIn);
        // Empty optional values are left out rather than written as "", and must be added before
        // EndObject.
        if (!reply->correlationID.empty()) w.Member("correlation_id", reply->correlationID);
        if (!reply->jwksURI.empty()) w.Member("jwks_uri", reply->jwksURI);
        w.EndObject();
        std::string body = w.Take();
        body += '\n';
        httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", std::move(body));
        return {};
    };
}

}  // namespace mno::handler
