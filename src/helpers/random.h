// Draws from the system's cryptographically secure random source (OpenSSL's RAND_bytes).
#pragma once

#include <cstddef>
#include <span>

#include "common/error.h"

namespace mno::helpers {

// Fills out with random bytes; fails with the OpenSSL error text when the
// source cannot deliver. Safe to call from any thread.
[[nodiscard]] Status ReadRandom(std::span<unsigned char> out);

// A uniform draw from [0, n) for n > 0, without modulo bias (rejection
// sampling over 32-bit draws). Fails when n is 0 or the source fails.
[[nodiscard]] Result<std::size_t> RandomIndex(std::size_t n);

}  // namespace mno::helpers
