// Reading JSON into records.
//
// Members are matched to fields by exact name first, else without regard to
// ASCII letter case; members no field names are ignored; when a name occurs
// twice the later member wins. A listed member of the wrong JSON type fails the
// read; null leaves the field as it is.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "common/error.h"

namespace mno::json {

// The first JSON value of text; anything after it is ignored (a stream decoder).
[[nodiscard]] Result<boost::json::value> ParseFirst(std::string_view text);
// Exactly one JSON value, with only white space around it.
[[nodiscard]] Result<boost::json::value> ParseWhole(std::string_view text);

struct StringField {
    std::string_view name;
    std::string* target;
};

// Fills text fields from a JSON object (null is accepted and fills nothing).
[[nodiscard]] Status ReadStringFields(const boost::json::value& v, std::span<const StringField> fields);

// The index of the field that a member name selects, or -1.
int MatchField(std::string_view member, std::span<const std::string_view> names);

// For tables read strictly from JSON (clients, test subscribers): what a
// value is in words ("null", "a boolean", "a string", "an array", "an
// object", "a number"), the error of one member (`member "name": why`), and a
// member that must be a non-empty string.
[[nodiscard]] std::string KindInWords(const boost::json::value& v);
[[nodiscard]] Error BadMember(std::string_view member, std::string_view why);
[[nodiscard]] Result<std::string> NonEmptyString(const boost::json::value& v, std::string_view member);

}  // namespace mno::json
