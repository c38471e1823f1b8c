// HTTP/1.1 listeners: the service's plain and TLS listeners and the metrics listener.
//
// A listener accepts connections on the I/O threads; each connection is a
// coroutine on its own strand. Every wait of a connection has a deadline: the
// TLS handshake, the header block (header timeout), the whole request from its
// first byte (request read timeout), the reply (write timeout) and the wait for
// the next request on a kept-alive connection (idle timeout); a connection cut
// by one of them is closed. The header block must stay within the header size
// limit (431 otherwise); malformed requests, a Transfer-Encoding other than
// exactly "chunked" (or any on HTTP/1.0) and a missing or repeated Host get 400,
// and the connection closes after the reply has been sent. Bodies are read up
// to the body limit; a larger body is cut, marked on the request, and the
// connection closes after the reply. While the handler runs, a peer that hangs
// up cancels it (its cancellation slot), so outbound calls made for the
// request end too, and the reply is dropped. Run and Shutdown are called from
// the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "config/config.h"
#include "httpserver/message.h"
#include "logger/logger.h"

namespace mno::httpserver {

// Serves one request: answers in a plain call, or gives the coroutine that
// answers (see Answer).
using Handler = std::function<Answer(Request&, Response&)>;
// Sees a request and the reply its handler made, with the time the handler took;
// runs on the connection's strand before the reply is written.
using Observer = std::function<void(const Request&, const Response&, std::chrono::steady_clock::duration)>;

struct ListenerConfig {
    std::string name;                 // log prefix: "httpServer", "httpsServer", "prometheusServer"
    std::string shutdownText;         // e.g. "httpServer, shutdown..."
    std::string listen;               // ":" + port, or "host:port"
    config::ListenerSettings limits;  // header and body limits, timeouts (see there)
    bool tls = false;
    std::string certFile;  // PEM certificate chain (TLS only)
    std::string keyFile;   // PEM private key (TLS only)
    std::chrono::seconds shutdownDeadline{10};
    // Connections served at once; past it new ones wait in the listen backlog
    // until one closes. 0 or less: no limit.
    std::int64_t maxConnections = 0;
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
    // Graceful stop: no new connections; idle connections and those still
    // reading a request are closed; requests being handled finish and get their
    // reply; at most the shutdown deadline. Logs the shutdown lines.
    void Shutdown();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The two service listeners.
struct Config {
    std::string HTTPListen;
    std::string HTTPSListen;
    config::ListenerSettings limits;
    std::int64_t MaxConnections = 0;  // per listener; 0 or less: no limit
};

class Server {
  public:
    // One handler serves both; a request's scheme ("http", "https") is its listener's.
    Server(boost::asio::io_context& ioc, const Config& config, std::shared_ptr<logger::Logger> logger,
           Handler handler);

    void RunHTTP() { http_->Run(); }
    void RunHTTPS() { https_->Run(); }
    void ShutdownHTTP() { http_->Shutdown(); }
    void ShutdownHTTPS() { https_->Shutdown(); }

  private:
    std::unique_ptr<Listener> http_;
    std::unique_ptr<Listener> https_;
};

}  // namespace mno::httpserver
