// Random identifiers: every code, token and request id of the service.
#pragma once

#include <string>

#include "common/error.h"

namespace mno::helpers {

// A new random UUID (version 4, RFC 4122 variant) as 36 characters of lower-case
// hexadecimal in groups 8-4-4-4-12. Fails only when the random source fails.
[[nodiscard]] Result<std::string> GetUUIDv4();

}  // namespace mno::helpers
