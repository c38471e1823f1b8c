// The premium-info endpoint: the subscriber's claims for an access token's
// scope, once per token.
#include "common/text.h"
#include "httphelper/request_info.h"
#include "httpserver/handler/base_handler.h"
#include "httpserver/handler/personal_data.h"
#include "mcerror/mcerror.h"
#include "personaldata/service.h"

namespace mno::handler {

namespace http = boost::beast::http;

namespace {

Result<std::string> getRequestPremiumInfo(const Request& req) {
    auto token = ReadBearerToken(req);
    if (!token) return Fail(mcerror::NewInvalidTokenError("invalid token"));
    return std::move(*token);
}

}  // namespace

boost::asio::awaitable<void> BaseHandler::handlePremiumInfo(const Request& req, Response& res) const {
    if (req.Method() != "GET" && req.Method() != "POST") {
        httpserver::PlainError(res, http::status::method_not_allowed, "Method Not Allowed");
        co_return;
    }
    auto accessToken = getRequestPremiumInfo(req);
    if (!accessToken) {
        sendErrorAndLog(req, res, accessToken.error(), "handlePremiumInfo, h.getRequestPremiumInfo");
        co_return;
    }
    // The cache holds Auth records only, so the entry needs no type check.
    const std::shared_ptr<mcrequest::Auth> auth = CachePremiumInfo->Get(*accessToken);
    if (!auth) {
        sendErrorAndLog(req, res, mcerror::NewInvalidTokenError("invalid token"), "handlePremiumInfo, h.CachePremiumInfo.Get");
        co_return;
    }
    const std::string jwksURI = httphelper::GetRequestHost(req) + "/oidc/jwks";
    auto data = co_await PersonalDataService->GetPremiumInfo(auth->Scope, jwksURI);
    if (!data) {
        sendErrorAndLog(req, res, data.error(), "handlePremiumInfo, h.PersonalDataService.GetPremiumInfo");
        co_return;
    }
    // The connection writes the reply after the handler returns; a failed
    // write ends the connection and cannot be answered any more.
    res.set("X-Claims", data->XClaims);
    httpserver::Reply(res, http::status::ok, PersonalDataContentType(EnvConfig->UserinfoDataFormat),
                      std::move(data->Body));
    CachePremiumInfo->Delete(*accessToken);
    Logger->Infof("handlePremiumInfo, for accessToken: {}, sent premiumInfo: {}", text::Mask(*accessToken),
                  res.body());
}

}  // namespace mno::handler
