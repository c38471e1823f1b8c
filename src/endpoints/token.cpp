// The token endpoint: a code of the redirect flow redeemed for an access
// token and a signed ID token.
#include "common/json_writer.h"
#include "endpoints/basic_auth.h"
#include "endpoints/body.h"
#include "endpoints/endpoints.h"
#include "httpserver/request_info.h"
#include "redirectflow/redirect_flow.h"

namespace mno::endpoints {

Endpoint TokenEndpoint(std::shared_ptr<const redirectflow::Flow> flow) {
    return [flow = std::move(flow)](const Request& req, Response& res) -> Outcome<void> {
        mcrequest::Token t;
        const json::StringField fields[] = {
            {"correlation_id", &t.CorrelationID}, {"code", &t.AuthCode},
            {"grant_type", &t.GrantType},         {"redirect_uri", &t.RedirectURI},
            {"client_id", &t.ClientID},           {"code_verifier", &t.CodeVerifier},
        };
        if (auto read = ReadBodyRecord(req, fields, "handler, BaseHandler.getRequestToken, "); !read) {
            return FailAt("handleToken, h.getRequestToken", read.error());
        }
        const std::string mnoHost = httpserver::GetRequestHost(req);
        auto reply = flow->Token(std::move(t), ReadBasicAuth(req), mnoHost);
        if (!reply) return std::unexpected(reply.error());

        json::Writer w;
        w.BeginObject()
            .Member("access_token", reply->accessToken)
            .Member("id_token", reply->idToken)
            .Member("token_type", "Bearer")
            .Member("expires_in", reply->expiresIn);
        if (!reply->correlationID.empty()) w.Member("correlation_id", reply->correlationID);
        if (!reply->jwksURI.empty()) w.Member("jwks_uri", reply->jwksURI);
        w.EndObject();
        std::string body = w.Take();
        body += '\n';
        httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", std::move(body));
        return {};
    };
}

}  // namespace mno::endpoints
