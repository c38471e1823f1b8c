// What the two personal-data endpoints (premium info, KYC match) share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "httpserver/message.h"

namespace mno::endpoints {

// The token of the "Authorization" header: the header must hold "Bearer"
// (case-sensitive) exactly once; the token is what follows it, with white
// space trimmed, and whatever precedes it is ignored. "Bearer" alone gives the
// empty token. Absent when the header is missing or holds "Bearer" zero or
// several times.
std::optional<std::string> ReadBearerToken(const httpserver::Request& req);

// The catalogue's "invalid token" for a request whose bearer could not be
// read, with why: no Authorization header, or a scheme other than "Bearer".
[[nodiscard]] Error BearerUnreadable(const httpserver::Request& req);

}  // namespace mno::endpoints
