// What the two personal-data endpoints (premium info, KYC match) share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/modes.h"
#include "httpserver/message.h"

namespace mno::handler {

// The token of the "Authorization" header: the header must hold "Bearer"
// (case-sensitive) exactly once; the token is what follows it, with white
// space trimmed, and whatever precedes it is ignored. "Bearer" alone gives the
// empty token. Absent when the header is missing or holds "Bearer" zero or
// several times.
std::optional<std::string> ReadBearerToken(const httpserver::Request& req);

// The Content-Type of a personal-data reply: "application/jwt" for the
// formats jwe and nested_jwt (also when the body stays plain JSON because
// the scope asks for no personal data), else JSON.
std::string_view PersonalDataContentType(config::DataFormat format);

}  // namespace mno::handler
