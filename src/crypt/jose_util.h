// Helpers shared by the JWS and JWE code of the crypt component.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "common/error.h"

namespace mno::crypt::jose {

// True when text is exactly one well-formed JSON value, with only JSON white
// space (space, tab, CR, LF) around it.
bool IsJsonText(std::string_view text);

// A base64url-encoded JSON object (a JOSE header).
[[nodiscard]] Result<boost::json::object> DecodeHeader(std::string_view b64);

// The string member name of obj: nullptr when absent, an error when it is not a string.
[[nodiscard]] Result<const boost::json::string*> StringMember(const boost::json::object& obj,
                                                              std::string_view name);

// text without leading and trailing space, tab, CR and LF.
std::string_view TrimJsonSpace(std::string_view text);
// text without any space, tab, CR or LF (for compact serialisations).
std::string StripSpace(std::string_view text);

// HMAC of data under key with the named digest ("SHA256", ...).
[[nodiscard]] Result<std::string> Hmac(std::string_view digest, std::string_view key, std::string_view data);

}  // namespace mno::crypt::jose
