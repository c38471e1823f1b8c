// The service's one JSON writer.
//
// Output is compact. Strings escape '"', '\\', control characters, '<', '>',
// '&' (as \u003c, \u003e, \u0026), U+2028 and U+2029; invalid UTF-8 becomes
// U+FFFD. Numbers read from data files are doubles and are written in the
// shortest form that reads back to the same value, without a needless exponent
// or ".0" (100 -> 100, 1.5 -> 1.5, 1e21 -> 1e+21). Records write their members
// in declaration order; personal data writes object keys sorted by bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace mno::json {

void AppendString(std::string& out, std::string_view s);
void AppendNumber(std::string& out, double v);
std::string Quote(std::string_view s);  // the JSON string literal of s

class Writer {
  public:
    Writer& BeginObject();
    Writer& EndObject();
    Writer& BeginArray();
    Writer& EndArray();
    Writer& Key(std::string_view key);
    Writer& String(std::string_view v);
    Writer& Int(std::int64_t v);
    Writer& Double(double v);
    Writer& Bool(bool v);
    Writer& Null();
    // A value already encoded as JSON text.
    Writer& Raw(std::string_view json);
    // A parsed value; object keys sorted by bytes when sortKeys, recursively.
    Writer& Value(const boost::json::value& v, bool sortKeys = true);

    // Member shorthands: Key(k) then the value.
    Writer& Member(std::string_view k, std::string_view v) { return Key(k).String(v); }
    Writer& Member(std::string_view k, const char* v) { return Key(k).String(v); }
    Writer& Member(std::string_view k, std::int64_t v) { return Key(k).Int(v); }
    Writer& Member(std::string_view k, int v) { return Key(k).Int(v); }
    Writer& Member(std::string_view k, bool v) { return Key(k).Bool(v); }
    Writer& Member(std::string_view k, double v) { return Key(k).Double(v); }

    const std::string& str() const { return out_; }
    std::string Take() { return std::move(out_); }

  private:
    void BeforeValue();

    std::string out_;
    // One entry per open container: true until its first element is written.
    std::vector<bool> first_;
    bool afterKey_ = false;
};

// Encodes a parsed value (keys sorted by bytes, recursively).
std::string Encode(const boost::json::value& v, bool sortKeys = true);

}  // namespace mno::json
