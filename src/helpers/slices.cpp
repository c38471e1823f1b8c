/*
 * Linear searches that stop at the first match; comparing two lists searches b once per element of
 * a, at worst a.size() * b.size() comparisons.
 */
#include "helpers/slices.h"

#include <algorithm>

namespace mno::helpers {

bool InSliceString(std::string_view needle, const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return s == needle; });
}

bool SliceStingMatch(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::any_of(a.begin(), a.end(), [&](const std::string& s) { return InSliceString(s, b); });
}

}  // namespace mno::helpers
