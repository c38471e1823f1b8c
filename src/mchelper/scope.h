// Classification of requested scopes.
#pragma once

#include <string_view>

namespace mno::mchelper {

// True when a whole scope string (space-separated values, as a request carries
// it) asks for personal data: any KYC scope, or any identity scope other than
// the phone number. The tests are case-sensitive substring tests on the whole
// string, so "mc_identity_phonenumber" alone is not personal data. Pure.
bool IsPersonalDataScope(std::string_view scope);

}  // namespace mno::mchelper
