/*
 * Works out the client's IP address, the request's scheme and its base URL, preferring forwarding
 * headers over what the connection itself shows. GetRequestIP hands a header value, or the host
 * part of remoteAddr, to CanonicalIP, which lets inet_pton judge the text and then prints the
 * bytes in one spelling, so that equal addresses give equal strings. GetRequestHost builds on
 * GetRequestScheme.
 */
#include "httpserver/request_info.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cstdint>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace mno::httpserver {
namespace {

std::string FormatIPv4(const unsigned char* b) {
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string FormatIPv6(const std::array<unsigned char, 16>& b) {
    std::array<unsigned, 8> groups{};
    // Each group is two bytes, high byte first: 0x20 and 0x01 make 0x2001.
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];

    // The first longest run of at least two zero groups becomes "::" (RFC 5952).
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 prints
        // as "2001:db8::1:0:0:1".
        if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
        i = j;
    }

    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            // Stops on the run's last group, since the loop's own ++i steps past it.
            i += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", groups[i]);
    }
    return out;
}

// The first value of the first of these headers that is non-empty decides.
std::optional<std::string> IPFromHeader(const Request& req, std::string_view name, bool& decided) {
    const std::string_view value = req.Header(name);
    if (value.empty()) return std::nullopt;
    // Tells a malformed value from an absent one, as both return nullopt.
    decided = true;
    return CanonicalIP(value);
}

// Splits "host:port" or "[host]:port"; nullopt when the text is not of that form.
std::optional<std::string_view> SplitHost(std::string_view hostport) {
    if (!hostport.empty() && hostport.front() == '[') {
        const auto close = hostport.find(']');
        // The size test guards the index after it; "[::1]" has nothing behind its bracket and is
        // refused.
        if (close == std::string_view::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':') {
            return std::nullopt;
        }
        const std::string_view host = hostport.substr(1, close - 1);
        const std::string_view port = hostport.substr(close + 2);
        if (host.find_first_of("[]") != std::string_view::npos ||
            port.find_first_of("[]:") != std::string_view::npos) {
            return std::nullopt;
        }
        return host;
    }
    const auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = hostport.substr(0, colon);
    // A bare IPv6 address such as "::1" fails here, because its last colon cannot be told from a
    // port separator.
    if (host.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
    if (hostport.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return host;
}

}  // namespace

std::optional<std::string> CanonicalIP(std::string_view text) {
    // inet_pton wants a terminated string; an embedded NUL would cut the text short.
    if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string s(text);
    unsigned char v4[4];
    if (inet_pton(AF_INET, s.c_str(), v4) == 1) return FormatIPv4(v4);
    std::array<unsigned char, 16> v6{};
    if (inet_pton(AF_INET6, s.c_str(), v6.data()) != 1) return std::nullopt;
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), v6.begin()))
        return FormatIPv4(v6.data() + 12);
    return FormatIPv6(v6);
}

std::optional<std::string> GetRequestIP(const Request& req) {
    for (const std::string_view name : {"X-Forwarded-For", "X-Original-Forwarded-For", "X-Real-Ip"}) {
        bool decided = false;
        auto ip = IPFromHeader(req, name, decided);
        // May return nullopt: a malformed value ends the search and does not fall back to the next
        // header or the peer address.
        if (decided) return ip;
    }
    const auto host = SplitHost(req.remoteAddr);
    if (!host || host->empty()) return std::nullopt;
    return CanonicalIP(*host);
}

std::string GetRequestScheme(const Request& req) {
    for (const std::string_view name : {"X-Scheme", "X-Forwarded-Proto"}) {
        const std::string_view value = req.Header(name);
        // The match is exact, so "HTTPS" or a list is passed over and the next header, then the
        // listener's scheme, is tried.
        if (value == "https" || value == "http") return std::string(value);
    }
    return req.scheme;
}

std::string GetRequestHost(const Request& req) {
    const std::string_view host = req.Header("Host");
    std::string out = GetRequestScheme(req);
    out.reserve(out.size() + 3 + host.size());
    out += "://";
    out += host;
    return out;
}

}  // namespace mno::httpserver
