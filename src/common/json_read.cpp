/*
 * Turns JSON text into Boost.JSON values and copies string members out of them into caller-owned
 * strings. The two parse functions differ in what they allow after the first value.
 * ReadStringFields walks the object once, lets MatchField pick the target of each member and stops
 * at the first wrong type. The remaining functions serve stricter readers, which build their own
 * error text per member.
 */
#include "common/json_read.h"

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "common/text.h"

namespace mno::json {
namespace {

std::string_view KindName(boost::json::kind k) {
    switch (k) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "bool";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return "number";
        case boost::json::kind::string:
            return "string";
        case boost::json::kind::array:
            return "array";
        case boost::json::kind::object:
            return "object";
    }
    return "value";
}

}  // namespace

Result<boost::json::value> ParseFirst(std::string_view text) {
    // write_some stops at the end of the first complete value.
    boost::json::stream_parser p;
    boost::system::error_code ec;
    p.write_some(text.data(), text.size(), ec);
    // A top-level number such as "12" could still go on, so the parser is not done until finish
    // tells it that no more input follows.
    if (!ec && !p.done()) p.finish(ec);
    if (!ec && !p.done()) ec = boost::json::error::incomplete;
    if (ec) {
        // Text that breaks off, such as an object without its closing brace, is reported like
        // empty text and not as a syntax error.
        if (text.empty() || ec == boost::json::error::incomplete) return Fail("unexpected EOF");
        return Fail("invalid JSON: " + ec.message());
    }
    return p.release();
}

Result<boost::json::value> ParseWhole(std::string_view text) {
    boost::system::error_code ec;
    // Unlike write_some, parse fails on anything but white space after the value.
    boost::json::value v = boost::json::parse(text, ec);
    if (ec) {
        if (text.empty()) return Fail("unexpected end of JSON input");
        return Fail("invalid JSON: " + ec.message());
    }
    return v;
}

// Two passes, so that an exact match anywhere beats an earlier one that differs in case. With
// names {"ID", "id"}, the member "id" gives 1; a single pass ignoring case would stop at 0.
int MatchField(std::string_view member, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == member) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (text::EqualsIgnoreCase(names[i], member)) return static_cast<int>(i);
    }
    return -1;
}

// Targets are written as members are met, so after a failure the fields matched earlier already
// hold their new values.
Status ReadStringFields(const boost::json::value& v, std::span<const StringField> fields) {
    if (v.is_null()) return {};
    if (!v.is_object())
        return Fail("cannot unmarshal " + std::string(KindName(v.kind())) + " into an object");
    // Kept parallel to fields: the index MatchField returns is used on fields directly.
    std::vector<std::string_view> names;
    names.reserve(fields.size());
    for (const auto& f : fields) names.push_back(f.name);
    for (const auto& kv : v.get_object()) {
        const std::string_view key(kv.key().data(), kv.key().size());
        const int idx = MatchField(key, names);
        if (idx < 0) continue;
        const auto& mv = kv.value();
        // A null does not clear what an earlier spelling of the name stored: {"a":"x","A":null}
        // leaves "x" in field "a".
        if (mv.is_null()) continue;
        if (!mv.is_string()) {
            return Fail("cannot unmarshal " + std::string(KindName(mv.kind())) + " into field " +
                        std::string(fields[static_cast<std::size_t>(idx)].name) + " of type string");
        }
        const auto& s = mv.get_string();
        fields[static_cast<std::size_t>(idx)].target->assign(s.data(), s.size());
    }
    return {};
}

std::string KindInWords(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "a boolean";
        case boost::json::kind::string:
            return "a string";
        case boost::json::kind::array:
            return "an array";
        case boost::json::kind::object:
            return "an object";
        // Covers the three number kinds: int64, uint64 and double.
        default:
            return "a number";
    }
}

Error BadMember(std::string_view member, std::string_view why) {
    return Error::New(fmt::format("member {}: {}", text::Quote(member), why));
}

// Returns a copy, so the result does not depend on v staying alive. Only zero length counts as
// empty; a string of blanks passes.
Result<std::string> NonEmptyString(const boost::json::value& v, std::string_view member) {
    if (!v.is_string()) return Fail(BadMember(member, "must be a string, not " + KindInWords(v)));
    if (v.get_string().empty()) return Fail(BadMember(member, "must not be empty"));
    return std::string(v.get_string());
}

}  // namespace mno::json
