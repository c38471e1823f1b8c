/*
 * Turns a request path into one endpoint call and holds the small helpers that the endpoints
 * share. ServeHTTP stamps the request with this record's scheme, sets the server header, then
 * dispatches on the route found by Match. Handlers take the request as const, so whatever must be
 * written into it is written before dispatch. Tokens issued elsewhere reach the premium-info and
 * KYC caches through storeGrant.
 */
#include "httpserver/handler/base_handler.h"

#include "httpserver/handler/errors.h"
#include "mchelper/scope.h"

namespace mno::handler {

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be private to one translation unit.
const Error ErrFailTypeAssert = Error::New("fail type assert");

namespace {

enum class Route {
    Health,
    Version,
    Authorize,
    SiAuthorize,
    Token,
    PremiumInfo,
    KYCMatch,
    JWKS,
    OpenID,
    Verify,
    Debug,
    NotFound,
};

// Comparison is exact and case-sensitive, so "/health/" is NotFound. Only the verify route is a
// prefix: "/verify/abc" matches, while "/verify" without the final slash does not.
Route Match(std::string_view path) {
    if (path == "/health") return Route::Health;
    if (path == "/version") return Route::Version;
    if (path == "/oidc/authorize") return Route::Authorize;
    if (path == "/oidc/si-authorize") return Route::SiAuthorize;
    if (path == "/oidc/token") return Route::Token;
    if (path == "/oidc/premiuminfo") return Route::PremiumInfo;
    if (path == "/oidc/kyc-match-split") return Route::KYCMatch;
    if (path == "/oidc/jwks") return Route::JWKS;
    if (path == "/.well-known/openid-configuration") return Route::OpenID;
    if (path.starts_with("/verify/")) return Route::Verify;
    if (path == "/debug") return Route::Debug;
    return Route::NotFound;
}

}  // namespace

bool HasRequestID(const Request& req) { return !req.Header("X-Request-Id").empty(); }

boost::asio::awaitable<void> BaseHandler::ServeHTTP(Request& req, Response& res) const {
    req.scheme = Scheme;
    // The level is tested first so that the arguments, header lookup included, are not evaluated
    // when debug logging is off.
    if (Logger->Enabled(logger::Level::Debug)) {
        Logger->Debugf("income request: {} {} {}://{}{}", req.remoteAddr, req.Method(), req.scheme,
                       req.Header("Host"), req.Target());
    }
    res.set(boost::beast::http::field::server, "Test Mobile Network Operator");
    // The last four routes are coroutines and run only when awaited; without co_await their bodies
    // would never start. The caller must keep req and res alive until this coroutine finishes,
    // since both are held by reference.
    switch (Match(req.path)) {
        case Route::Health: handleHealth(req, res); break;
        case Route::Version: handleVersion(req, res); break;
        case Route::JWKS: handleJWKS(req, res); break;
        case Route::OpenID: handleOpenID(req, res); break;
        case Route::Debug: handleDebug(req, res); break;
        case Route::Authorize: handleAuthorize(req, res); break;
        case Route::Token: handleToken(req, res); break;
        case Route::PremiumInfo: co_await handlePremiumInfo(req, res); break;
        case Route::KYCMatch: co_await handleKYCMatch(req, res); break;
        case Route::SiAuthorize: co_await handleSiAuthorize(req, res); break;
        case Route::Verify: co_await handleVerify(req, res); break;
        default: handleNotFound(req, res); break;
    }
    co_return;
}

void BaseHandler::handleNotFound(const Request&, Response& res) const {
    httpserver::PlainError(res, boost::beast::http::status::not_found, "404 page not found");
}

void BaseHandler::sendErrorAndLog(const Request& req, Response& res, const Error& err,
                                  std::string_view errorPoint) const {
    SendErrorAndLog(*Logger, req, res, err, errorPoint);
}

// Both caches hold the same read-only record: premium info for every grant, KYC
// match only for a personal-data scope.
void BaseHandler::storeGrant(const std::string& accessToken, const std::string& scope,
                             const std::string& correlationID) const {
    // One allocation serves both caches, so the KYC entry must copy the pointer before the last
    // line moves it away.
    auto grant = std::make_shared<mcrequest::Auth>(mcrequest::Auth{scope, correlationID});
    if (mchelper::IsPersonalDataScope(scope)) CacheKYCMatch->Set(accessToken, grant);
    CachePremiumInfo->Set(accessToken, std::move(grant));
}

}  // namespace mno::handler
