/*
 * Draws 16 random bytes, forces the version and variant bits, then writes them as hyphenated hex.
 */
#include "helpers/uuid.h"

#include <array>

#include "helpers/random.h"

namespace mno::helpers {

Result<std::string> GetUUIDv4() {
    std::array<unsigned char, 16> b{};
    if (auto st = ReadRandom(b); !st) return FailWrap("helpers, GetUUIDv4, RAND_bytes, err: ", st.error());
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    // Keeps the low six bits: 0xFF becomes 0xBF, so this byte's first digit is 8, 9, a or b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant

    constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

}  // namespace mno::helpers
