// JSON record reading: both parsers and the field reader on any text.
#include <array>
#include <string>

#include <boost/json/value.hpp>

#include "common/json_read.h"
#include "common/json_writer.h"
#include "fuzz_util.h"

using namespace mno;

namespace {

std::string Written(const boost::json::value& v) {
    json::Writer w;
    w.Value(v, false);
    return w.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::AsText(data, size);

    auto whole = json::ParseWhole(in);
    auto first = json::ParseFirst(in);
    // A text that is exactly one value is also a text that starts with one. The
    // values are compared as the service writes them: a number like 0e3002 parses
    // as NaN, which equals nothing, and is written as null.
    if (whole) fuzz::Check(first && Written(*first) == Written(*whole), "ParseFirst agrees with ParseWhole");
    if (!first) return 0;

    std::string iss, clientID, scope, nonce;
    const std::array<json::StringField, 4> fields{
        {{"iss", &iss}, {"client_id", &clientID}, {"scope", &scope}, {"nonce", &nonce}}};
    auto read = json::ReadStringFields(*first, fields);
    if (read) {
        // The same value written by the service's writer (members in their order) and
        // read again gives the same fields. Numbers beyond double range parse as
        // infinities, which the writer writes as null.
        auto reparsed = json::ParseWhole(Written(*first));
        fuzz::Check(reparsed.has_value(), "a written value parses");
        std::string iss2, clientID2, scope2, nonce2;
        const std::array<json::StringField, 4> fields2{
            {{"iss", &iss2}, {"client_id", &clientID2}, {"scope", &scope2}, {"nonce", &nonce2}}};
        fuzz::Check(json::ReadStringFields(*reparsed, fields2).has_value(), "a re-read record reads");
        fuzz::Check(iss == iss2 && clientID == clientID2 && scope == scope2 && nonce == nonce2,
                    "a re-read record has the same fields");
    }
    if (first->is_object()) {
        static constexpr std::array<std::string_view, 3> kNames{"scope", "Scope", "client_id"};
        for (const auto& member : first->get_object()) {
            const int i = json::MatchField(member.key(), kNames);
            fuzz::Check(i >= -1 && i < static_cast<int>(kNames.size()), "MatchField gives a valid index");
        }
    }
    return 0;
}
