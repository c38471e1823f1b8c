// Comparing secrets without telling, by the time taken, where they differ.
#pragma once

#include <string_view>

namespace mno::crypt {

// Constant-time equality of two texts (the time depends on the lengths only).
[[nodiscard]] bool SecureEquals(std::string_view a, std::string_view b);

}  // namespace mno::crypt
