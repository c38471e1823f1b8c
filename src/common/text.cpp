/*
 * Turns raw text into forms fit for logs, HTML and comparison, and time points into RFC 3339 text.
 * Quote walks its input with utf8::Decode, copies printable characters and writes the rest as
 * escapes. Both time formatters go through FormatLocal, which joins an optional fraction to a date
 * and zone that FormatSecond keeps in a per-thread cache. The case, trimming and HTML helpers work
 * byte by byte and keep no state between calls.
 */
#include "common/text.h"

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <limits>

#include "common/utf8.h"

namespace mno::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable as Go's strconv.IsPrint approximates it for the texts we quote.
bool Printable(char32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r >= 0x80 && r < 0xA0) return false;
    if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
    if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
    return true;
}

// The date, time of day and zone of the second t falls in, in local time.
struct SecondText {
    // Starts at the smallest value so that a thread's first call finds no match and formats.
    std::time_t second = std::numeric_limits<std::time_t>::min();
    std::string head;  // "2006-01-02T15:04:05"
    std::string zone;  // "Z" or "+01:00"
};

void FormatSecond(std::time_t tt, SecondText& out) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &tt);
    long offset = 0;
    {
        std::tm gm{};
        gmtime_s(&gm, &tt);
        // mktime reads both structures as local time; with the same daylight-saving flag their
        // difference is the zone offset. At UTC+1, 13:00 minus 12:00 gives 3600.
        gm.tm_isdst = tm.tm_isdst;
        offset = static_cast<long>(std::difftime(std::mktime(&tm), std::mktime(&gm)));
    }
#else
    localtime_r(&tt, &tm);
    const long offset = tm.tm_gmtoff;
#endif
    out.head = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (offset == 0) {
        out.zone.assign(1, 'Z');
    } else {
        // The sign is taken off first so that the divisions work on a positive number: -12600
        // gives a = 12600 and "-03:30".
        const long a = offset < 0 ? -offset : offset;
        out.zone = fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    }
    out.second = tt;
}

std::string FormatLocal(std::chrono::system_clock::time_point t, bool nanos) {
    using namespace std::chrono;
    // floor rounds towards the past, also before 1970, so frac stays within 0 to 999999999 and the
    // unsigned cast below is valid.
    const auto secs = floor<seconds>(t);
    const auto frac = duration_cast<nanoseconds>(t - secs).count();
    const std::time_t tt = system_clock::to_time_t(secs);
    // Every reply of /health and every log line asks for the time: each thread
    // keeps the text of the last second it formatted (the local-time lookup and
    // the formatting cost more than the rest of a health reply).
    thread_local SecondText last;
    if (last.second != tt) FormatSecond(tt, last);
    std::string out;
    // Ten is the dot and nine digits.
    out.reserve(last.head.size() + 10 + last.zone.size());
    out += last.head;
    if (nanos) {
        char digits[10] = {'.'};
        auto n = static_cast<std::uint64_t>(frac);
        // Filled from the right, which keeps leading zeros: 5000000 ns becomes ".005000000".
        for (int i = 9; i >= 1; --i, n /= 10) digits[i] = static_cast<char>('0' + n % 10);
        out.append(digits, sizeof digits);
    }
    out += last.zone;
    return out;
}

}  // namespace

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t r = 0;
        const std::size_t len = utf8::Decode(s, i, r);
        // A byte that starts no valid sequence is escaped alone and the next byte is tried as a
        // new start: C3 28 gives \xc3 and then "(".
        if (len == 0) {
            const auto b = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
            ++i;
            continue;
        }
        switch (r) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (Printable(r)) {
                    out.append(s.substr(i, len));
                } else if (r < 0x80) {
                    out += "\\x";
                    out += kHex[(r >> 4) & 0xF];
                    out += kHex[r & 0xF];
                } else if (r < 0x10000) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
                } else {
                    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string Mask(std::string_view secret) {
    std::string out = "***";
    // The size test keeps size() - 4 from wrapping round; "abcdefgh" gives "***efgh".
    out.append(secret.size() > 4 ? secret.substr(secret.size() - 4) : secret);
    return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char above 0x7F may have,
               // hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return false;
    // An empty needle matches at i = 0, even in an empty haystack.
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        if (EqualsIgnoreCase(haystack.substr(i, needle.size()), needle)) return true;
    }
    return false;
}

std::string ToLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the caller's bytes and must not outlive them.
std::string_view TrimSpace(std::string_view s) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
    return FormatLocal(t, true);
}
std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
    return FormatLocal(t, false);
}

std::string HtmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // One pass over the input, so the "&" of an inserted reference is not escaped again.
    for (const char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '"':
                out += "&#34;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace mno::text
