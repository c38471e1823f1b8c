#include <memory>
#include <string>

#include "common/json_writer.h"
#include "httphelper/request_info.h"
#include "httpserver/handler/base_handler.h"
#include "personaldata/service.h"

namespace mno::handler {

namespace http = boost::beast::http;

namespace {

// The document for one origin. The scopes are loaded at start-up and do not
// change, so each I/O thread keeps the text it made last and answers requests
// from the same origin (the usual case: one client) with it. The weak pointer
// names the data set the text was made from without keeping it alive.
struct CachedDocument {
    std::weak_ptr<personaldata::Service> source;
    std::string base;
    std::string body;
};

bool SameOwner(const std::weak_ptr<personaldata::Service>& a, const std::shared_ptr<personaldata::Service>& b) {
    return !a.expired() && !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

void BaseHandler::handleOpenID(const Request& req, Response& res) const {
    if (req.msg.method() != http::verb::get) {
        httpserver::PlainError(res, http::status::method_not_allowed, "Method Not Allowed");
        return;
    }
    std::string base = httphelper::GetRequestHost(req);
    thread_local CachedDocument cached;
    if (cached.base != base || !SameOwner(cached.source, PersonalDataService)) {
        cached.body = openIDDocument(base);
        cached.base = std::move(base);
        cached.source = PersonalDataService;
    }
    httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", std::string(cached.body));
}

std::string BaseHandler::openIDDocument(const std::string& base) const {
    const auto scopes = PersonalDataService->GetSupportedScopes();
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
    return body;
}

}  // namespace mno::handler
