/*
 * Encodes and decodes query text and keeps it as an ordered list of key/value pairs. Both unescape
 * functions run one decoder, which differs only in how it treats '+'. Parse cuts the raw text at
 * its separators first and decodes each half afterwards, so an encoded '&' or '=' stays inside its
 * key or value. Encode goes the other way, escaping both halves before it joins them. Replacing a
 * URI's query is left to Boost.URL and expects text that is already encoded.
 */
#include "common/form.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

namespace mno::form {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Copies the text between escapes in runs and decodes one escape per pass. Without plusIsSpace,
// '+' is not in the search set and is copied as an ordinary byte.
Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    const std::string_view special = plusIsSpace ? std::string_view("%+") : std::string_view("%");
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Runs without escapes are copied at once.
        const std::size_t next = std::min(s.find_first_of(special, i), s.size());
        out.append(s.data() + i, next - i);
        i = next;
        // No further escape was found: next was clamped from npos to the size, so s[i] below would
        // read past the end.
        if (i == s.size()) break;
        const char c = s[i];
        if (c == '%') {
            // Both digits must lie inside s: "%4" has size 2, so 0 + 2 >= 2 fails it before s[i +
            // 2] is read. "%41" passes and gives 4 * 16 + 1 = 65, 'A'.
            if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
                std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
                return Fail("invalid URL escape \"" + std::string(bad) + "\"");
            }
            out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            // Skips the two digits; the loop's own ++i steps over the last byte of the escape.
            i += 2;
        } else {
            out += ' ';  // a '+' where it stands for a space
        }
    }
    return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 2);
    for (const char ch : s) {
        // Needed where char is signed: a byte such as 0xE9 would be negative and c >> 4 would
        // index before the table. As unsigned it gives 14 and 9, so "%E9".
        const auto c = static_cast<unsigned char>(ch);
        if (Unreserved(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kUpperHex[c >> 4];
            out += kUpperHex[c & 0xF];
        }
    }
    return out;
}

Result<std::string> QueryUnescape(std::string_view s) {
    return Unescape(s, true);
}
Result<std::string> PathUnescape(std::string_view s) {
    return Unescape(s, false);
}

// The new pair goes to the end, so a replaced key loses its old place in Pairs().
void Values::Set(std::string key, std::string value) {
    std::erase_if(pairs_, [&](const auto& p) { return p.first == key; });
    Add(std::move(key), std::move(value));
}

// The view points into the stored pair and is good only until the list changes. A missing key and
// an empty value both give an empty view; Has tells them apart.
std::string_view Values::Get(std::string_view key) const {
    for (const auto& [k, v] : pairs_) {
        if (k == key) return v;
    }
    return {};
}

bool Values::Has(std::string_view key) const {
    return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

std::string Values::Encode() const {
    // Sorts pointers, so no string is copied and pairs_ keeps its own order.
    std::vector<const std::pair<std::string, std::string>*> sorted;
    sorted.reserve(pairs_.size());
    for (const auto& p : pairs_) sorted.push_back(&p);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    std::string out;
    for (const auto* p : sorted) {
        // Each pair writes at least its '=', so out is empty only before the first one, even when
        // key and value are both empty.
        if (!out.empty()) out += '&';
        out += QueryEscape(p->first);
        out += '=';
        out += QueryEscape(p->second);
    }
    return out;
}

ParseResult Parse(std::string_view query) {
    ParseResult result;
    // Room for the pairs up front (at most 32: a body of separators reserves no more).
    result.values.Reserve(
        std::min<std::size_t>(static_cast<std::size_t>(std::ranges::count(query, '&')) + 1, 32));
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Tested on the raw text, so a semicolon written as %3B is accepted.
        if (pair.find(';') != std::string_view::npos) {
            if (!result.firstError) result.firstError = Error::New("invalid semicolon separator in query");
            continue;
        }
        // Empty pieces, as in "a=1&&b=2" or after a trailing '&', are not errors.
        if (pair.empty()) continue;
        // Only the first '=' splits: "a=b=c" is key "a" with value "b=c". Without one, the whole
        // piece is the key and the value is empty.
        const auto eq = pair.find('=');
        const std::string_view rawKey = pair.substr(0, eq);
        const std::string_view rawValue =
            eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        auto key = QueryUnescape(rawKey);
        if (!key) {
            if (!result.firstError) result.firstError = key.error();
            continue;
        }
        auto value = QueryUnescape(rawValue);
        if (!value) {
            if (!result.firstError) result.firstError = value.error();
            continue;
        }
        result.values.Add(std::move(*key), std::move(*value));
    }
    return result;
}

Result<std::string> ReplaceQuery(std::string_view uri, std::string_view encodedQuery) {
    const auto parsed = boost::urls::parse_uri_reference(uri);
    if (!parsed) return Fail("parse " + std::string(uri) + ": " + parsed.error().message());
    // The parse result is only a view into uri, so it is copied into an owning url before the
    // query is changed.
    boost::urls::url out(*parsed);
    out.set_encoded_query(encodedQuery);
    return std::string(out.buffer());
}

bool IsURIReference(std::string_view uri) {
    return boost::urls::parse_uri_reference(uri).has_value();
}

}  // namespace mno::form
