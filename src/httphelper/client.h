// The outbound HTTP client interface: one instance, owned by start-up, serves
// every outbound call (key-set fetches, notifications).
//
// A call never blocks the calling thread; the awaiting coroutine resumes on its
// own executor. Cancelling the awaiting coroutine (its cancellation slot)
// aborts a call in progress, which then fails with "context canceled". Every
// call has an overall limit of 30 seconds covering connection, redirects and
// reading the reply; the reply body is capped (1 MiB after decompression);
// redirects are followed unless the request says otherwise; connections are
// reused; proxies come from http_proxy, https_proxy, no_proxy and their
// upper-case forms; certificates are verified against the system's
// authorities unless the client was made insecure.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace mno::diagnosis {
struct Diagnosis;
}

namespace mno::httphelper {

struct OutboundRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Follow 3xx replies (at most 10); when false a 3xx is returned as the reply.
    bool followRedirects = true;
    // Never sent: the faults a test subscriber asked for ("bearer wrong", ...),
    // for the console's journal.
    std::string fault;
    // Never sent: why this call carries a failure on purpose (an error
    // notification, a damaged one), for the console's journal.
    std::shared_ptr<const diagnosis::Diagnosis> diagnosis;
    // Whether the peer's TLS certificate is checked; unset: as the client was made.
    std::optional<bool> verifyTLS;
};

struct OutboundResponse {
    int status = 0;
    std::string body;
};

class Client {
  public:
    virtual ~Client() = default;
    // Performs one request; a transport failure (connection, TLS, timeout,
    // cancellation, a reply body over the cap) is an error in Go's url.Error
    // form (`Post "url": reason`); any HTTP status is a response.
    [[nodiscard]] virtual boost::asio::awaitable<Result<OutboundResponse>> Do(OutboundRequest request) = 0;
};

}  // namespace mno::httphelper
