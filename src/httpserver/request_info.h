// What an inbound request says about its caller: address, scheme and origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "httpserver/message.h"

namespace mno::httpserver {

// The caller's IP address in canonical text, from the first non-empty header
// of X-Forwarded-For, X-Original-Forwarded-For and X-Real-Ip, else from the
// peer address. The chosen value must be exactly one address: a list, or any
// other text, gives nullopt without trying the next source.
std::optional<std::string> GetRequestIP(const Request& req);

// "https" or "http" from X-Scheme, else X-Forwarded-Proto (exact, case-sensitive
// values), else the scheme of the listener that received the request.
std::string GetRequestScheme(const Request& req);

// GetRequestScheme, "://" and the Host header as received.
std::string GetRequestHost(const Request& req);

// Parses one IPv4 (dotted decimal, no leading zeros) or IPv6 address, without
// a zone, and returns its canonical text: IPv4 and IPv4-mapped IPv6 addresses
// in dotted form, other IPv6 addresses with the longest run of two or more
// zero groups written "::". nullopt when text is not exactly one address.
std::optional<std::string> CanonicalIP(std::string_view text);

}  // namespace mno::httpserver
