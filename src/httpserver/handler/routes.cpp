/*
 * Builds the table that the router searches, pairing each path and its methods with an endpoint
 * made from just the services it needs. The result is moved into a shared const vector, so routes
 * can be added only inside this function.
 */
#include "httpserver/handler/routes.h"

namespace mno::handler {

std::shared_ptr<const std::vector<Route>> ServiceRoutes(const ServiceDeps& d) {
    using enum http::verb;
    using M = Route::Match;
    const config::EnvConfig& cfg = *d.config;
    // The empty method set of "/debug" means that every method is accepted there.
    std::vector<Route> routes = {
        {"/health", M::Exact, {get}, HealthEndpoint(d.time)},
        {"/.well-known/openid-configuration", M::Exact, {get}, DiscoveryEndpoint(*d.dataStore)},
        {"/oidc/jwks", M::Exact, {get, post}, KeySetEndpoint(d.serviceKey, d.client)},
        {"/oidc/authorize", M::Exact, {get}, AuthorizeEndpoint(d.redirectFlow)},
        {"/oidc/token", M::Exact, {post}, TokenEndpoint(d.redirectFlow)},
        {"/oidc/premiuminfo", M::Exact, {get, post}, PremiumInfoEndpoint(d.personalDataFlow)},
        {"/oidc/kyc-match-split", M::Exact, {post}, KYCMatchEndpoint(d.personalDataFlow)},
        {"/oidc/si-authorize", M::Exact, {post}, SIAuthorizeEndpoint(d.siFlow)},
        {"/version", M::Exact, {get}, VersionEndpoint(cfg.Version, d.time)},
        {"/debug", M::Exact, {}, DebugEndpoint(d.logger)},
    };
    // The confirmation endpoint exists only when SMS OTP is the authentication method.
    if (cfg.Authentication == config::AuthenticationMethod::SMSOTP) {
        // The trailing slash belongs to the prefix: "/verify/abc" matches, "/verify" does not.
        // Without this row such paths get the router's 404.
        routes.push_back({"/verify/", M::Prefix, {post}, VerifyEndpoint(d.siFlow, cfg.Variant)});
    }
    return std::make_shared<const std::vector<Route>>(std::move(routes));
}

}  // namespace mno::handler
