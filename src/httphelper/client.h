// The outbound HTTP client: one shared instance serves every outbound call.
//
// Calls run on a small thread pool of their own, never on the I/O threads; the
// awaiting coroutine resumes on its own executor. Cancelling the awaiting
// coroutine (its cancellation slot) aborts a call in progress, which then fails.
// Every call has an overall limit of 30 seconds covering connection, redirects
// and reading the reply; redirects are followed; connections are reused;
// proxies come from http_proxy, https_proxy, no_proxy and their upper-case
// forms; certificates are verified against the system's authorities unless the
// client was made insecure.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace mno::httphelper {

struct OutboundRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct OutboundResponse {
    int status = 0;
    std::string body;
};

class Client {
public:
    virtual ~Client() = default;
    // Performs one request; a transport failure (connection, TLS, timeout,
    // cancellation) is an error, any HTTP status is a response.
    [[nodiscard]] virtual boost::asio::awaitable<Result<OutboundResponse>> Do(OutboundRequest request) = 0;
};

// secure: verify the peer's certificate and host name (NewSecureClient);
// otherwise accept any certificate (NewInsecureClient).
std::shared_ptr<Client> NewClient(bool secure);
std::shared_ptr<Client> NewSecureClient();
std::shared_ptr<Client> NewInsecureClient();

// Stops the client's worker threads after the calls in progress end; called once at exit.
void ShutdownClients();

}  // namespace mno::httphelper
