// Query and form codec.
//
// Encoding: letters, digits and "-_.~" stay; a space becomes "+"; every other
// byte becomes %XX in upper case; pairs are sorted by key (bytes). Parsing
// splits at "&"; a pair with ";" or a bad escape is malformed: query parsing
// skips it, body form parsing reports the first such error after reading all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace mno::form {

std::string QueryEscape(std::string_view s);
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view s);
// Decodes "%XX" only ("+" stays), as for a URL path.
[[nodiscard]] Result<std::string> PathUnescape(std::string_view s);

// An ordered multimap of form values; Get returns the first value of a key.
class Values {
  public:
    void Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }
    void Reserve(std::size_t pairs) { pairs_.reserve(pairs); }
    // Replaces every value of key by value.
    void Set(std::string key, std::string value);
    std::string_view Get(std::string_view key) const;
    bool Has(std::string_view key) const;
    bool Empty() const { return pairs_.empty(); }
    std::size_t Size() const { return pairs_.size(); }
    const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }
    // key=value pairs joined by "&", sorted by key (values of a key keep their order).
    std::string Encode() const;

  private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

struct ParseResult {
    Values values;
    std::optional<Error> firstError;  // the first malformed pair, if any
};

// Parses "a=1&b=2"; malformed pairs are skipped and the first one is reported.
[[nodiscard]] ParseResult Parse(std::string_view query);

// uri with its whole query replaced by encodedQuery (scheme, authority, path
// and fragment kept); fails when uri is not a URI reference.
[[nodiscard]] Result<std::string> ReplaceQuery(std::string_view uri, std::string_view encodedQuery);

// True when uri parses as a URI reference.
[[nodiscard]] bool IsURIReference(std::string_view uri);

}  // namespace mno::form
