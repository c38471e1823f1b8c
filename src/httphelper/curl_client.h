// The libcurl implementation of the outbound client: libcurl's multi interface
// driven by Asio. libcurl's sockets are Asio sockets on the client's strand
// (opened through CURLOPT_OPENSOCKETFUNCTION), its timer is an Asio timer, and
// every libcurl call happens on that strand, so no thread is ever blocked and
// there is no pool: any number of calls run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "httphelper/client.h"

namespace mno::httphelper {

inline constexpr std::chrono::milliseconds kDefaultClientTimeout{30000};
inline constexpr std::size_t kDefaultMaxReplyBytes = 1 << 20;

struct ClientOptions {
    bool secure = true;  // verify the peer's certificate chain and host name
    std::chrono::milliseconds timeout = kDefaultClientTimeout;  // whole call, redirects included
    std::size_t maxReplyBytes = kDefaultMaxReplyBytes;          // reply body after decompression
};

// Proxies are read from the environment once, at construction: HTTP_PROXY or
// http_proxy for http URLs, HTTPS_PROXY or https_proxy for https URLs (upper
// case first), NO_PROXY or no_proxy for exceptions; loopback hosts never use a
// proxy.
//
// Do is safe from any thread. Stop aborts every call still running (each
// fails with "client is stopped"), closes the cached connections and makes
// later calls fail at once; call it from outside the I/O threads while the
// executor's context still runs (it waits for the client's strand). A client
// that was never stopped releases everything in its destructor, which then
// must run when no thread runs the context any more.
class CurlClient final : public Client {
  public:
    CurlClient(boost::asio::any_io_executor executor, ClientOptions options);
    ~CurlClient() override;
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    boost::asio::awaitable<Result<OutboundResponse>> Do(OutboundRequest request) override;
    void Stop();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// The service's client: certificates verified when secure (CLIENT_VERIFY_SSL).
std::shared_ptr<CurlClient> NewClient(boost::asio::any_io_executor executor, bool secure);

}  // namespace mno::httphelper
