// Base64 (RFC 4648) in the forms the service reads and writes.
//
// JOSE objects use the URL-safe alphabet without padding; HTTP Basic
// credentials use the standard alphabet with padding. Decoders reject any
// character outside their alphabet; an error names the offending input byte.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace mno::crypt {

// URL-safe alphabet, no "=" padding (JOSE's base64url).
std::string Base64UrlEncode(std::string_view data);
// URL-safe alphabet; "=" padding may be present (then it must be complete) or
// absent. Line breaks are not skipped.
[[nodiscard]] Result<std::string> Base64UrlDecode(std::string_view text);
// URL-safe alphabet with the padding required; "\r" and "\n" are skipped.
[[nodiscard]] Result<std::string> Base64UrlDecodePadded(std::string_view text);

// Standard alphabet with padding.
std::string Base64StdEncode(std::string_view data);
// Standard alphabet with the padding required; "\r" and "\n" are skipped and
// unused trailing bits are not checked.
[[nodiscard]] Result<std::string> Base64StdDecode(std::string_view text);

}  // namespace mno::crypt
