// The service listeners' route table: every path, its methods and its endpoint.
#pragma once

#include <memory>
#include <vector>

#include "router/router.h"

#include "config/config.h"
#include "endpoints/endpoints.h"

namespace mno::endpoints {

// What the endpoints are made from; every member outlives the table.
struct ServiceDeps {
    std::shared_ptr<const config::EnvConfig> config;
    std::shared_ptr<logger::Logger> logger;
    const TimeSource& time;
    crypt::KeyHandle serviceKey;  // public half: the key set
    repository::Client client;
    std::shared_ptr<const personaldata::Store> dataStore;
    std::shared_ptr<const redirectflow::Flow> redirectFlow;
    std::shared_ptr<const siflow::Flow> siFlow;
    std::shared_ptr<const personaldataflow::Flow> personalDataFlow;
    // The clients table and what authenticates its clients (null: the configured client alone).
    std::shared_ptr<const clients::Registry> clients = nullptr;
    std::shared_ptr<const clientauth::Authenticator> authenticator = nullptr;
    // The service's signing keys: the key set (null: the service key as "sigKey" and "encKey").
    std::shared_ptr<signing::KeyRing> keys = nullptr;
    // The backchannel flow (null: no backchannel endpoint, no backchannel grant).
    std::shared_ptr<const cibaflow::Flow> cibaFlow = nullptr;
    // The clients table that dynamic registration adds to (with keys and a
    // REGISTRATION_TOKEN; else /oidc/register does not exist).
    std::shared_ptr<clients::Registry> registry = nullptr;
};

// Every path of the service listeners with its methods and its endpoint.
[[nodiscard]] std::vector<Route> ServiceRoutes(const ServiceDeps& deps);

// The router of both service listeners: an unknown path is the plain 404, a
// method a route does not take the plain 405, an endpoint's failure goes to
// the one error sender; each with its diagnosis for the console.
[[nodiscard]] std::shared_ptr<const router::Router> ServiceRouter(const ServiceDeps& deps);

}  // namespace mno::endpoints
