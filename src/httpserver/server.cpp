#include "httpserver/server.h"

#include <utility>

namespace mno::httpserver {

Server::Server(boost::asio::io_context& ioc, const Config& config, std::shared_ptr<logger::Logger> logger,
               Handler handler) {
    ListenerConfig http;
    http.name = "httpServer";
    http.shutdownText = "httpServer, shutdown...";
    http.listen = config.HTTPListen;
    http.limits = config.limits;
    http.maxConnections = config.MaxConnections;
    ListenerConfig https = http;
    https.name = "httpsServer";
    https.shutdownText = "httpsServer, shutdown...";
    https.listen = config.HTTPSListen;
    https.tls = true;
    https.certFile = "./data/cert/server.crt";
    https.keyFile = "./data/cert/server.key";
    http_ = std::make_unique<Listener>(ioc, logger, std::move(http), handler);
    https_ = std::make_unique<Listener>(ioc, std::move(logger), std::move(https), std::move(handler));
}

}  // namespace mno::httpserver
