// Query and form parsing: Parse never fails hard, and what it reads survives
// an encode/parse round trip; the escapes invert each other.
#include <algorithm>

#include "common/form.h"
#include "fuzz_util.h"

using namespace mno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::AsText(data, size);

    const form::ParseResult parsed = form::Parse(in);
    auto sorted = parsed.values.Pairs();
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const form::ParseResult again = form::Parse(parsed.values.Encode());
    fuzz::Check(!again.firstError, "an encoded form parses without error");
    fuzz::Check(again.values.Pairs() == sorted, "an encoded form parses back to its sorted pairs");

    auto unescaped = form::QueryUnescape(form::QueryEscape(in));
    fuzz::Check(unescaped && *unescaped == in, "QueryUnescape inverts QueryEscape");
    (void)form::PathUnescape(in);
    if (auto q = form::QueryUnescape(in)) fuzz::Check(q->size() <= in.size(), "unescaping never grows");
    return 0;
}
