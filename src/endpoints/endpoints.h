// The endpoints of the service listeners, each made with only what it uses.
// routes.h puts them into the route table.
#pragma once

#include <memory>
#include <string>

#include "common/time_source.h"
#include "config/modes.h"
#include "crypt/key.h"
#include "logger/logger.h"
#include "repository/client.h"
#include "router/router.h"

namespace mno::clients {
class Registry;
}
namespace mno::signing {
class KeyRing;
}
namespace mno::clientauth {
class Authenticator;
}
namespace mno::personaldata {
class Store;
}  // namespace mno::personaldata
namespace mno::personaldataflow {
class Flow;
}
namespace mno::redirectflow {
class Flow;
}
namespace mno::siflow {
class Flow;
}
namespace mno::cibaflow {
class Flow;
}

namespace mno::endpoints {

using router::AsyncEndpoint;
using router::Endpoint;
using router::Request;
using router::Response;
using router::Route;
namespace http = httpserver::http;

// The plain 404 of an unknown path ("404 page not found").
void NotFound(Response& res);

// True when the request carries a non-empty "X-Request-Id" header, which hides
// the service endpoints.
bool HasRequestID(const Request& req);

// GET /health: status, description and time; with X-Request-Id an empty 200.
Endpoint HealthEndpoint(const TimeSource& time);
// GET /version: the version text and time; hidden (404) with X-Request-Id.
Endpoint VersionEndpoint(std::string version, const TimeSource& time);
// Any method on /debug: what the request looked like.
Endpoint DebugEndpoint(std::shared_ptr<logger::Logger> logger);
// GET /.well-known/openid-configuration: the discovery document for the
// caller's origin, from a template made here, at start-up, and again after
// a change of the clients table. registration: REGISTRATION_TOKEN is set.
Endpoint DiscoveryEndpoint(const personaldata::Store& store,
                           std::shared_ptr<const clients::Registry> clients = nullptr,
                           bool registration = false);
// GET /oidc/jwks: the service's key set (encoded here, at start-up); POST with
// the client's credentials: the client's own enc-MSISDN key.
// With the key ring (keys) its published set instead, which follows rotations.
Endpoint KeySetEndpoint(const crypt::KeyHandle& serviceKey, repository::Client client,
                        std::shared_ptr<signing::KeyRing> keys = nullptr);
Endpoint AuthorizeEndpoint(std::shared_ptr<const redirectflow::Flow> flow);
// POST /oidc/token: the configured client as always; a client of the
// clients table authenticated by its registered method.
struct TokenDeps {
    std::shared_ptr<const redirectflow::Flow> flow;
    std::shared_ptr<const clients::Registry> clients;  // may be null: the configured client alone
    std::shared_ptr<const clientauth::Authenticator> authenticator;  // with clients
    std::shared_ptr<const cibaflow::Flow> ciba;                      // with clients: the backchannel grant
};
AsyncEndpoint TokenEndpoint(TokenDeps deps);
// POST /oidc/bc-authorize: while some client names a delivery mode.
struct BackchannelDeps {
    std::shared_ptr<const cibaflow::Flow> flow;
    std::shared_ptr<const clients::Registry> clients;
    std::shared_ptr<const clientauth::Authenticator> authenticator;
};
AsyncEndpoint BackchannelEndpoint(BackchannelDeps deps);
AsyncEndpoint SIAuthorizeEndpoint(std::shared_ptr<const siflow::Flow> flow);
AsyncEndpoint VerifyEndpoint(std::shared_ptr<const siflow::Flow> flow, config::OperatorVariant variant);
// POST /oidc/register: dynamic client registration with the registration
// token; the new client goes into the clients table, and its ID-token
// algorithm into the key set.
struct RegisterDeps {
    std::string token;  // REGISTRATION_TOKEN, not empty
    std::shared_ptr<clients::Registry> clients;
    std::shared_ptr<signing::KeyRing> keys;
    const TimeSource& time;
    std::shared_ptr<logger::Logger> logger;
};
Endpoint RegisterEndpoint(RegisterDeps deps);
// The two personal-data endpoints: the bearer token read here, the steps in the flow.
AsyncEndpoint PremiumInfoEndpoint(std::shared_ptr<const personaldataflow::Flow> flow);
AsyncEndpoint KYCMatchEndpoint(std::shared_ptr<const personaldataflow::Flow> flow);

}  // namespace mno::endpoints
