// Membership tests on lists of texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mno::helpers {

// True when some element of list equals needle exactly (case-sensitive).
bool InSliceString(std::string_view needle, const std::vector<std::string>& list);

// True when some element of a equals some element of b exactly; false when either is empty.
bool SliceStingMatch(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace mno::helpers
