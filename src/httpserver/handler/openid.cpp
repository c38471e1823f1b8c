#include "common/json_writer.h"
#include "httphelper/request_info.h"
#include "httpserver/handler/base_handler.h"
#include "personaldata/service.h"

namespace mno::handler {

namespace http = boost::beast::http;

void BaseHandler::handleOpenID(const Request& req, Response& res) const {
    if (req.msg.method() != http::verb::get) {
        httpserver::PlainError(res, http::status::method_not_allowed, "Method Not Allowed");
        return;
    }
    const auto scopes = PersonalDataService->GetSupportedScopes();
    const std::string base = httphelper::GetRequestHost(req);
    const auto list = [](json::Writer& w, const std::vector<std::string>& values) {
        w.BeginArray();
        for (const auto& v : values) w.String(v);
        w.EndArray();
    };
    json::Writer w;
    w.BeginObject()
        .Member("issuer", base)
        .Member("jwks_uri", base + "/oidc/jwks")
        .Member("authorization_endpoint", base + "/oidc/authorize")
        .Member("si_authorization_endpoint", base + "/oidc/si-authorize")
        .Member("token_endpoint", base + "/oidc/token")
        .Member("premiuminfo_endpoint", base + "/oidc/premiuminfo")
        .Member("mc_kyc_endpoint", base + "/oidc/kyc-match-split");
    w.Key("id_token_signing_alg_values_supported").BeginArray().String("RS256").EndArray();
    w.Key("mc_version").BeginArray().String("mc_v1.1").String("mc_di_r2_v2").String("mc_si_r2_v1.0").EndArray();
    w.Key("scopes_supported");
    list(w, scopes.scopes);
    w.Key("mc_di_scopes_supported");
    list(w, scopes.diScopes);
    w.Key("mc_si_scopes_supported");
    list(w, scopes.siScopes);
    w.EndObject();
    std::string body = w.Take();
    body += '\n';
    httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", std::move(body));
}

}  // namespace mno::handler
