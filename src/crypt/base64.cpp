#include "crypt/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace mno::crypt {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable MakeTable(std::string_view alphabet) {
    DecodeTable t{};
    for (auto& v : t) v = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);
constexpr DecodeTable kUrlTable = MakeTable(kUrlAlphabet);

enum class Padding { Required, Optional };

std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
    const std::size_t whole = data.size() / 3;
    const std::size_t rest = data.size() % 3;
    const std::size_t size = whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
    std::string out;
    // Written through a pointer: a push_back per character costs more than the encoding.
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
        const auto* in = reinterpret_cast<const unsigned char*>(data.data());
        const char* a = alphabet.data();
        for (std::size_t g = 0; g < whole; ++g, in += 3, p += 4) {
            const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
            p[0] = a[v >> 18 & 63];
            p[1] = a[v >> 12 & 63];
            p[2] = a[v >> 6 & 63];
            p[3] = a[v & 63];
        }
        if (rest != 0) {
            std::uint32_t v = std::uint32_t{in[0]} << 16;
            if (rest == 2) v |= std::uint32_t{in[1]} << 8;
            *p++ = a[v >> 18 & 63];
            *p++ = a[v >> 12 & 63];
            if (rest == 2) *p++ = a[v >> 6 & 63];
            if (pad) {
                *p++ = '=';
                if (rest == 1) *p++ = '=';
            }
        }
        return size;
    });
    return out;
}

std::unexpected<Error> Illegal(std::size_t at) {
    return Fail(fmt::format("illegal base64 data at input byte {}", at));
}

Result<std::string> Decode(std::string_view input, const DecodeTable& table, Padding padding,
                           bool skipLineBreaks) {
    std::string filtered;
    if (skipLineBreaks && input.find_first_of("\r\n") != std::string_view::npos) {
        filtered.reserve(input.size());
        for (char c : input) {
            if (c != '\r' && c != '\n') filtered.push_back(c);
        }
        input = filtered;
    }

    std::size_t dataLen = input.size();
    if (const std::size_t eq = input.find('='); eq != std::string_view::npos) {
        // Padding completes the last quantum: "xx==" or "xxx=", and nothing follows it.
        const std::size_t posInQuantum = eq % 4;
        if (posInQuantum < 2) return Illegal(eq);
        if (input.size() != eq - posInQuantum + 4)
            return Illegal(std::min(input.size(), eq - posInQuantum + 4));
        for (std::size_t k = eq; k < input.size(); ++k) {
            if (input[k] != '=') return Illegal(k);
        }
        dataLen = eq;
    } else if (padding == Padding::Required && input.size() % 4 != 0) {
        return Illegal(input.size() - input.size() % 4);
    }
    if (dataLen % 4 == 1) return Illegal(dataLen - 1);

    std::string out;
    out.reserve(dataLen / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t k = 0; k < dataLen; ++k) {
        const std::int8_t v = table[static_cast<unsigned char>(input[k])];
        if (v < 0) return Illegal(k);
        acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(acc >> bits & 0xFF));
        }
    }
    return out;
}

}  // namespace

std::string Base64UrlEncode(std::string_view data) {
    return Encode(data, kUrlAlphabet, false);
}

Result<std::string> Base64UrlDecode(std::string_view text) {
    return Decode(text, kUrlTable, Padding::Optional, false);
}

Result<std::string> Base64UrlDecodePadded(std::string_view text) {
    return Decode(text, kUrlTable, Padding::Required, true);
}

std::string Base64StdEncode(std::string_view data) {
    return Encode(data, kStdAlphabet, true);
}

Result<std::string> Base64StdDecode(std::string_view text) {
    return Decode(text, kStdTable, Padding::Required, true);
}

}  // namespace mno::crypt
