// Small text helpers shared by every component.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace mno::text {

// Go's %q: a double-quoted literal with \", \\, \n, \t, \xNN and \uNNNN escapes.
std::string Quote(std::string_view s);

// A bearer credential as it may appear in logs: "***" and its last four characters.
std::string Mask(std::string_view secret);

// s as HTML text or attribute value: & < > " ' as character references.
std::string HtmlEscape(std::string_view s);

bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);
std::string_view TrimSpace(std::string_view s);

// Local time in RFC 3339 with exactly nine fractional digits ("Z" for UTC).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
// Local time in RFC 3339 with whole seconds ("Z" for UTC).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

}  // namespace mno::text
