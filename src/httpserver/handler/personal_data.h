// What the two personal-data endpoints (premium info, KYC match) share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/modes.h"
#include "httpserver/message.h"
#include "state/stores.h"

namespace mno::handler {

// The token of the "Authorization" header: the header must hold "Bearer"
// (case-sensitive) exactly once; the token is what follows it, with white
// space trimmed, and whatever precedes it is ignored. "Bearer" alone gives the
// empty token. Absent when the header is missing or holds "Bearer" zero or
// several times.
std::optional<std::string> ReadBearerToken(const httpserver::Request& req);

// The catalogue's "invalid token" for a request whose bearer could not be
// read, with why: no Authorization header, or a scheme other than "Bearer".
[[nodiscard]] Error BearerUnreadable(const httpserver::Request& req);

// The catalogue's "invalid token" for a token the stores did not hand out for
// use, with why: an ID token sent instead, never issued, expired, used up, or
// granted for a scope without personal data.
[[nodiscard]] Error TokenRefused(const state::Stores& stores, state::GrantUse use, std::string_view token);

// The Content-Type of a personal-data reply: "application/jwt" for the
// formats jwe and nested_jwt (also when the body stays plain JSON because
// the scope asks for no personal data), else JSON.
std::string_view PersonalDataContentType(config::DataFormat format);

}  // namespace mno::handler
