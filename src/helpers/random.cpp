#include "helpers/random.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace mno::helpers {
namespace {

// The text of the OpenSSL error queue's oldest entry; the queue is cleared.
std::string TakeOpenSSLError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "random source failed";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    return buf;
}

}  // namespace

Status ReadRandom(std::span<unsigned char> out) {
    // Codes, tokens and ids draw 16 to 32 bytes at a time: RAND_bytes costs as much
    // per call as for a few hundred bytes, so each thread draws a block and hands it
    // out in pieces. Bytes handed out are wiped from the block.
    constexpr std::size_t kBlock = 512;
    constexpr std::size_t kSmall = 64;
    thread_local std::array<unsigned char, kBlock> block{};
    thread_local std::size_t left = 0;
    if (out.size() <= kSmall) {
        if (left < out.size()) {
            if (RAND_bytes(block.data(), static_cast<int>(block.size())) != 1) {
                left = 0;
                return Fail(TakeOpenSSLError());
            }
            left = block.size();
        }
        unsigned char* piece = block.data() + (left - out.size());
        std::memcpy(out.data(), piece, out.size());
        OPENSSL_cleanse(piece, out.size());
        left -= out.size();
        return {};
    }
    // RAND_bytes takes an int length; callers draw a few bytes at a time.
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t chunk = std::min<std::size_t>(out.size() - done, 1 << 20);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) return Fail(TakeOpenSSLError());
        done += chunk;
    }
    return {};
}

Result<std::size_t> RandomIndex(std::size_t n) {
    if (n == 0) return Fail("helpers, RandomIndex, empty range");
    if (n > std::numeric_limits<std::uint32_t>::max()) return Fail("helpers, RandomIndex, range too large");
    const std::uint64_t range = std::uint64_t{1} << 32;
    // Accept only draws below the largest multiple of n, so every index is equally likely.
    const std::uint64_t limit = range - range % n;
    for (;;) {
        unsigned char bytes[4];
        MNO_TRY_STATUS(ReadRandom(bytes));
        std::uint32_t v;
        std::memcpy(&v, bytes, sizeof(v));
        if (v < limit) return static_cast<std::size_t>(v % n);
    }
}

}  // namespace mno::helpers
