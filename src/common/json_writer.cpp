/*
 * Builds JSON text by appending to one string. AppendString and AppendNumber format single scalars
 * and know nothing of structure; Writer adds the punctuation around them. Its state is a stack
 * with one flag per open container, plus a flag for a key that awaits its value, and BeforeValue
 * derives each comma from these two. Writer does not check the order of calls: inside an object,
 * Key must come before each value, and each Begin needs its matching End. Value walks a parsed
 * tree through the same methods.
 */
#include "common/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <boost/json/value.hpp>

#include "common/utf8.h"

namespace mno::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, char32_t code) {
    out += "\\u";
    out += kHex[(code >> 12) & 0xF];
    out += kHex[(code >> 8) & 0xF];
    out += kHex[(code >> 4) & 0xF];
    out += kHex[code & 0xF];
}

// Printable ASCII that is written as it is, as a table: strings of a kilobyte
// (tokens) are scanned once per reply and per journal event.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    // Bytes from 0x80 up stay false, which sends them through UTF-8 decoding in AppendString.
    for (unsigned c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
}();

constexpr bool IsPlain(unsigned char c) {
    return kPlain[c];
}

// The length of the run of plain characters at the start of s: sixteen bytes at
// a time where the processor has SSE2 (every x86-64), then byte by byte.
std::size_t PlainRun(std::string_view s) {
    std::size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i less = _mm_set1_epi8('<');
    const __m128i greater = _mm_set1_epi8('>');
    const __m128i amp = _mm_set1_epi8('&');
    // Runs only while a full block remains, so the load does not read past s; the tail is left to
    // the loop below.
    for (; i + 16 <= s.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        // Signed: bytes from 0x80 up are negative, so "below 0x20" also finds them.
        __m128i special = _mm_cmplt_epi8(v, space);
        // These comparisons must flag each byte that kPlain rejects. One left out here would be
        // skipped over in a full block and written unescaped.
        special = _mm_or_si128(special, _mm_cmpeq_epi8(v, quote));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(v, backslash));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(v, less));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(v, greater));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(v, amp));
        // Leaves i at the start of the block, and the byte loop then finds the exact place: with a
        // quote at offset 21, this stops at 16 and the loop below moves on to 21.
        if (_mm_movemask_epi8(special) != 0) break;
    }
#endif
    while (i < s.size() && IsPlain(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

}  // namespace

// Alternates between copying a plain run and handling the one character that ended it, so each
// turn of the loop moves i forward.
void AppendString(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Runs of plain characters are copied at once.
        const std::size_t plain = i + PlainRun(s.substr(i));
        if (plain > i) {
            out.append(s.data() + i, plain - i);
            i = plain;
            if (i == s.size()) break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        // An ASCII byte that ended a run, so one that needs an escape.
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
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
                case '<':
                case '>':
                case '&':
                    AppendUnicodeEscape(out, c);
                    break;
                default:
                    if (c < 0x20) {
                        AppendUnicodeEscape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        char32_t code = 0;
        const std::size_t len = utf8::Decode(s, i, code);
        // Only one byte is skipped, so decoding is tried again at the next one, and a valid
        // character after a bad byte is kept.
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // JSON allows these two line separators unescaped, but older JavaScript does not accept
        // them in string literals.
        if (code == 0x2028 || code == 0x2029) {
            AppendUnicodeEscape(out, code);
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out += '"';
}

void AppendNumber(std::string& out, double v) {
    if (!std::isfinite(v)) {  // JSON has no such numbers; never produced by a parser
        out += "null";
        return;
    }
    // Enough for both forms: fixed notation is used only below 1e21, so at most 21 digits stand
    // before the point, and small values start no lower than 1e-6.
    char buf[64];
    const double a = std::fabs(v);
    // Zero is excluded because it is below 1e-6 and would otherwise be written with an exponent.
    const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    auto res = std::to_chars(buf, buf + sizeof buf, v,
                             exp ? std::chars_format::scientific : std::chars_format::fixed);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    if (exp) {
        // to_chars pads the exponent to two digits ("1e-07"); write it without padding.
        const auto e = text.find('e');
        // For "1e-07" the 'e' is at 1, so "1e-" is copied here, the digits "07" lose their zero,
        // and the result is "1e-7". "1e+21" comes through unchanged.
        out.append(text.substr(0, e + 2));  // mantissa, 'e' and the sign
        auto digits = text.substr(e + 2);
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        out.append(digits);
        return;
    }
    out.append(text);
}

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    AppendString(out, s);
    return out;
}

// Writes the comma due before a key or value. After a key there is none, since Key has already
// dealt with it. For {"a":1,"b":2}: "a" finds the flag true and clears it, 1 only resets
// afterKey_, and "b" finds the flag false and writes ','. At top level nothing is written, so two
// values there would run together.
void Writer::BeforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

Writer& Writer::BeginObject() {
    // Must come before the push: the comma belongs to the enclosing container, whose flag is still
    // on top.
    BeforeValue();
    out_ += '{';
    first_.push_back(true);
    return *this;
}

Writer& Writer::EndObject() {
    out_ += '}';
    // Needs an open container, since pop_back on an empty stack is undefined. The parent's flag
    // was cleared at the matching Begin, so the next sibling gets its comma.
    first_.pop_back();
    return *this;
}

Writer& Writer::BeginArray() {
    BeforeValue();
    out_ += '[';
    first_.push_back(true);
    return *this;
}

Writer& Writer::EndArray() {
    out_ += ']';
    first_.pop_back();
    return *this;
}

Writer& Writer::Key(std::string_view key) {
    BeforeValue();
    AppendString(out_, key);
    out_ += ':';
    // Set only after BeforeValue has run; set earlier, it would suppress the comma before this
    // key.
    afterKey_ = true;
    return *this;
}

Writer& Writer::String(std::string_view v) {
    BeforeValue();
    AppendString(out_, v);
    return *this;
}

Writer& Writer::Int(std::int64_t v) {
    BeforeValue();
    // The longest value, the minimum of int64, takes 20 characters with its sign.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
    return *this;
}

Writer& Writer::Double(double v) {
    BeforeValue();
    AppendNumber(out_, v);
    return *this;
}

Writer& Writer::Bool(bool v) {
    BeforeValue();
    out_ += v ? "true" : "false";
    return *this;
}

Writer& Writer::Null() {
    BeforeValue();
    out_ += "null";
    return *this;
}

// The text is neither checked nor escaped. It must be one complete value, as an empty string would
// leave a comma or colon with nothing after it.
Writer& Writer::Raw(std::string_view json) {
    BeforeValue();
    out_.append(json);
    return *this;
}

// Recurses once per level of nesting, so stack use grows with the depth of v.
Writer& Writer::Value(const boost::json::value& v, bool sortKeys) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return Null();
        case boost::json::kind::bool_:
            return Bool(v.get_bool());
        case boost::json::kind::int64:
            // Integers take the double path too, so beyond 2^53 they may be rounded:
            // 9007199254740993 is written as 9007199254740992. Int writes all digits.
            return Double(static_cast<double>(v.get_int64()));
        case boost::json::kind::uint64:
            return Double(static_cast<double>(v.get_uint64()));
        case boost::json::kind::double_:
            return Double(v.get_double());
        case boost::json::kind::string: {
            const auto& s = v.get_string();
            return String(std::string_view(s.data(), s.size()));
        }
        case boost::json::kind::array:
            BeginArray();
            for (const auto& e : v.get_array()) Value(e, sortKeys);
            return EndArray();
        case boost::json::kind::object: {
            const auto& obj = v.get_object();
            // Pointers are sorted in place of the members, so v is untouched; without sortKeys
            // they keep the object's own order.
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(obj.size());
            for (const auto& kv : obj) members.push_back(&kv);
            if (sortKeys) {
                std::stable_sort(members.begin(), members.end(),
                                 [](const auto* a, const auto* b) { return a->key() < b->key(); });
            }
            BeginObject();
            for (const auto* kv : members) {
                Key(std::string_view(kv->key().data(), kv->key().size()));
                Value(kv->value(), sortKeys);
            }
            return EndObject();
        }
    }
    return *this;
}

std::string Encode(const boost::json::value& v, bool sortKeys) {
    Writer w;
    w.Value(v, sortKeys);
    return w.Take();
}

}  // namespace mno::json
