// HTTP/1.1 listeners: the service's plain and TLS listeners and the metrics listener.
//
// A listener accepts connections on the I/O threads; each connection is a
// coroutine on its own strand. The header block must arrive within the header
// timeout and within the header size limit (431 otherwise); malformed requests
// get 400 and the connection closes. Bodies are read up to the body limit; a
// larger body is cut, marked on the request, and the connection closes after
// the reply. Run and Shutdown are called from the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "httpserver/message.h"
#include "logger/logger.h"

namespace mno::httpserver {

using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

struct ListenerConfig {
    std::string name;          // log prefix: "httpServer", "httpsServer", "prometheusServer"
    std::string shutdownText;  // e.g. "httpServer, shutdown..."
    std::string listen;        // ":" + port, or "host:port"
    std::int64_t headerLimit = 0;  // bytes; 0 or less means 1 MiB
    std::int64_t bodyLimit = -1;   // bytes; negative means no limit
    std::chrono::milliseconds headerTimeout{0};  // 0 or less means none
    bool tls = false;
    std::string certFile;  // PEM certificate chain (TLS only)
    std::string keyFile;   // PEM private key (TLS only)
    std::chrono::seconds shutdownDeadline{10};
};

class Listener {
public:
    Listener(boost::asio::io_context& ioc, std::shared_ptr<logger::Logger> logger, ListenerConfig config,
             Handler handler);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Logs the start line, opens the socket (fatal exit when that fails) and
    // starts serving; for TLS the certificate files are read here (fatal exit
    // with "<name>, fail start" when they cannot be used).
    void Run();
    // Graceful stop: no new connections, idle ones closed, requests in progress
    // finish; at most the shutdown deadline. Logs the shutdown lines.
    void Shutdown();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The two service listeners.
struct Config {
    std::string HTTPListen;
    std::string HTTPSListen;
    std::int64_t RequestHeaderMaxBytes = 0;
    std::int64_t ReadHeaderTimeoutMilliseconds = 0;
    std::int64_t RequestBodyMaxBytes = 0;
};

class Server {
public:
    Server(boost::asio::io_context& ioc, const Config& config, std::shared_ptr<logger::Logger> logger,
           Handler httpHandler, Handler httpsHandler);

    void RunHTTP() { http_->Run(); }
    void RunHTTPS() { https_->Run(); }
    void ShutdownHTTP() { http_->Shutdown(); }
    void ShutdownHTTPS() { https_->Shutdown(); }

private:
    std::unique_ptr<Listener> http_;
    std::unique_ptr<Listener> https_;
};

}  // namespace mno::httpserver
