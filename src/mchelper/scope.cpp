#include "mchelper/scope.h"

#include <cstddef>

namespace mno::mchelper {
namespace {

constexpr std::string_view kKYC = "mc_kyc";
constexpr std::string_view kIdentity = "mc_identity_";
constexpr std::string_view kPhoneNumber = "mc_identity_phonenumber";

// Non-overlapping occurrences of needle (not empty) in s.
std::size_t Count(std::string_view s, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t pos = s.find(needle); pos != std::string_view::npos;
         pos = s.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

}  // namespace

bool IsPersonalDataScope(std::string_view scope) {
    if (scope.find(kKYC) != std::string_view::npos) return true;
    const std::size_t identities = Count(scope, kIdentity);
    const std::size_t phoneNumbers = Count(scope, kPhoneNumber);
    // The phone number scope, requested once, together with another identity scope.
    if (identities > 1 && phoneNumbers == 1) return true;
    return identities > 0 && phoneNumbers == 0;
}

}  // namespace mno::mchelper
