// Reading HTTP Basic client credentials (RFC 7617) from a request; the key-set
// and token endpoints check them against the client (repository/client.h).
#pragma once

#include <optional>

#include "httpserver/message.h"
#include "repository/client.h"

namespace mno::endpoints {

// The credentials of the "Authorization" header: scheme "Basic" in any letter
// case, standard base64 of "user:password". Absent when missing or malformed.
std::optional<repository::BasicCredentials> ReadBasicAuth(const httpserver::Request& req);

}  // namespace mno::endpoints
