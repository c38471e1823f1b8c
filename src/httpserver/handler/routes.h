// The service listeners' route table: every path, its methods and its endpoint.
#pragma once

#include <memory>
#include <vector>

#include "config/config.h"
#include "httpserver/handler/endpoints.h"

namespace mno::handler {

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
};

[[nodiscard]] std::shared_ptr<const std::vector<Route>> ServiceRoutes(const ServiceDeps& deps);

}  // namespace mno::handler
