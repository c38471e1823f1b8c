// The libcurl implementation of the outbound client, with its settings exposed
// for tests (a short overall timeout).
#pragma once

#include <chrono>
#include <memory>

#include "httphelper/client.h"

namespace mno::httphelper {

inline constexpr std::chrono::milliseconds kDefaultClientTimeout{30000};

struct ClientOptions {
    bool secure = true;  // verify the peer's certificate chain and host name
    std::chrono::milliseconds timeout = kDefaultClientTimeout;  // whole call, redirects included
};

// Proxies are read from the environment once, here: HTTP_PROXY or http_proxy
// for http URLs, HTTPS_PROXY or https_proxy for https URLs (upper case first),
// NO_PROXY or no_proxy for exceptions; loopback hosts never use a proxy.
std::shared_ptr<Client> NewClientWithOptions(const ClientOptions& options);

}  // namespace mno::httphelper
