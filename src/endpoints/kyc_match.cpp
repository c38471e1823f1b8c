// The KYC-match endpoint: per claim, whether the value a client asserts matches
// the value on record, once per token.
#include "endpoints/bearer.h"
#include "endpoints/endpoints.h"
#include "httpserver/request_info.h"
#include "personaldataflow/personal_data_flow.h"

namespace mno::endpoints {

AsyncEndpoint KYCMatchEndpoint(std::shared_ptr<const personaldataflow::Flow> flow) {
    return
        [flow = std::move(flow)](const Request& req, Response& res) -> boost::asio::awaitable<Outcome<void>> {
            auto accessToken = ReadBearerToken(req);
            if (!accessToken) co_return FailAt("handleKYCMatch, h.getKYCMatchRequest", BearerUnreadable(req));
            // Named first: GCC 12 mishandles temporaries made inside a co_await expression.
            const personaldataflow::KYCBody body{req.Header("Content-Type"), req.Body()};
            std::string jwksURI = httpserver::GetRequestHost(req) + "/oidc/jwks";
            auto reply = co_await flow->KYCMatch(std::move(*accessToken), body, std::move(jwksURI));
            if (!reply) co_return std::unexpected(reply.error());
            // The connection writes the reply after the endpoint returns; a failed
            // write ends the connection and cannot be answered any more.
            res.set("X-Claims", reply->xClaims);
            httpserver::Reply(res, http::status::ok, reply->contentType, std::move(reply->body));
            co_return Outcome<void>{};
        };
}

}  // namespace mno::endpoints
