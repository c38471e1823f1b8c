/*
 * Builds the service's route table and the router that answers from it. ServiceRoutes starts from
 * a fixed list and appends the optional paths whose settings and dependencies are present, so a
 * path left out is answered like an unknown one. ServiceRouter adds the callbacks for a request's
 * arrival, an unknown path, a refused method and a failed endpoint. Endpoints return their
 * failures, and the last callback passes them with their error point to SendErrorAndLog, which
 * writes the reply.
 */
#include "endpoints/routes.h"

#include "diagnosis/checks.h"
#include "endpoints/errors.h"

namespace mno::endpoints {

// Writes the reply alone; a caller that has the request records the diagnosis itself, as
// ServiceRouter does.
void NotFound(Response& res) {
    httpserver::PlainError(res, http::status::not_found, "404 page not found");
}

// An empty header counts as no request id.
bool HasRequestID(const Request& req) {
    return !req.Header("X-Request-Id").empty();
}

std::vector<Route> ServiceRoutes(const ServiceDeps& d) {
    using enum http::verb;
    using M = Route::Match;
    const config::EnvConfig& cfg = *d.config;
    // Optional dependencies are passed on even when null, and the endpoints choose their fallback:
    // without keys KeySetEndpoint serves the service key, and without clients TokenEndpoint treats
    // requests as the configured client's.
    std::vector<Route> routes = {
        {"/health", M::Exact, {get}, HealthEndpoint(d.time)},
        {"/.well-known/openid-configuration",
         M::Exact,
         {get},
         DiscoveryEndpoint(*d.dataStore, d.clients, !cfg.RegistrationToken.empty())},
        {"/oidc/jwks", M::Exact, {get, post}, KeySetEndpoint(d.serviceKey, d.client, d.keys)},
        {"/oidc/authorize", M::Exact, {get}, AuthorizeEndpoint(d.redirectFlow)},
        {"/oidc/token",
         M::Exact,
         {post},
         TokenEndpoint({d.redirectFlow, d.clients, d.authenticator, d.cibaFlow})},
        {"/oidc/premiuminfo", M::Exact, {get, post}, PremiumInfoEndpoint(d.personalDataFlow)},
        {"/oidc/kyc-match-split", M::Exact, {post}, KYCMatchEndpoint(d.personalDataFlow)},
        {"/oidc/si-authorize", M::Exact, {post}, SIAuthorizeEndpoint(d.siFlow)},
        {"/version", M::Exact, {get}, VersionEndpoint(cfg.Version, d.time)},
        {"/debug", M::Exact, {}, DebugEndpoint(d.logger)},
    };
    // The endpoint needs all three, so if one is null the path is not added and answers 404
    // instead of failing on use.
    if (d.cibaFlow && d.clients && d.authenticator) {
        routes.push_back({"/oidc/bc-authorize",
                          M::Exact,
                          {post},
                          BackchannelEndpoint({d.cibaFlow, d.clients, d.authenticator})});
    }
    // Registration exists only with a registration token: without one the path stays unknown (404).
    if (!cfg.RegistrationToken.empty() && d.registry && d.keys) {
        routes.push_back({"/oidc/register",
                          M::Exact,
                          {post},
                          RegisterEndpoint({cfg.RegistrationToken, d.registry, d.keys, d.time, d.logger})});
    }
    // The confirmation endpoint exists only when SMS OTP is the authentication method.
    if (cfg.Authentication == config::AuthenticationMethod::SMSOTP) {
        // Matched as a prefix because the session id follows in the path: "/verify/abc" reaches
        // this endpoint, which reads "abc" from it.
        routes.push_back({"/verify/", M::Prefix, {post}, VerifyEndpoint(d.siFlow, cfg.Variant)});
    }
    return routes;
}

std::shared_ptr<const router::Router> ServiceRouter(const ServiceDeps& d) {
    router::Answers answers;
    // The callbacks hold their own shared pointer to the logger, so they do not depend on d after
    // this function returns.
    answers.guard = [logger = d.logger](Request& req, Response&) {
        // Tested first so that the arguments of the log line are not gathered when debug logging
        // is off.
        if (logger->Enabled(logger::Level::Debug)) {
            logger->Debugf("income request: {} {} {}://{}{}", req.remoteAddr, req.Method(), req.scheme,
                           req.Header("Host"), req.Target());
        }
        // The guard is here for its log line: it returns the same value for each request and
        // leaves the response alone.
        return false;
    };
    answers.notFound = [](Request& req, Response& res) {
        NotFound(res);
        req.diagnosis = diagnosis::Make(diagnosis::checks::kPath, std::nullopt, req.path,
                                        "no endpoint has the path " + req.path);
    };
    answers.methodNotAllowed = [](Request& req, Response& res, const Route& route) {
        httpserver::PlainError(res, http::status::method_not_allowed, "Method Not Allowed");
        // Records the methods the matched route takes as the expected value and the request's
        // method as the received one. A DELETE to "/version" gets the reason "/version does not
        // take DELETE".
        req.diagnosis =
            diagnosis::Make(diagnosis::checks::kMethod, route.methods.Names(), std::string(req.Method()),
                            req.path + " does not take " + std::string(req.Method()));
    };
    answers.failure = [logger = d.logger](Request& req, Response& res, const Failure& failure) {
        SendErrorAndLog(*logger, req, res, failure.err, failure.point);
    };
    return std::make_shared<const router::Router>(ServiceRoutes(d), std::move(answers));
}

}  // namespace mno::endpoints
