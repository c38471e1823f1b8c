// The service's one fatal exit.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.h"

namespace mno::helpers {

// When err is present: writes "YYYY/MM/DD hh:mm:ss <message>: <err>" (local
// time) and a line break to standard error and ends the process with status 1.
void FailOnError(const std::optional<Error>& err, std::string_view message);

// The same, unconditionally.
[[noreturn]] void Fatal(const Error& err, std::string_view message);

}  // namespace mno::helpers
