// Classification of requested scopes.
#pragma once

#include <string_view>

namespace mno::mchelper {

// Scope values the service gives a meaning of its own.
inline constexpr std::string_view kScopeOpenID = "openid";
inline constexpr std::string_view kOpenIDPrefix =
    "openid ";  // what a scope string starts with, space included
inline constexpr std::string_view kScopeKYCPlain = "mc_kyc_plain";
inline constexpr std::string_view kScopeAuthn = "mc_authn";
inline constexpr std::string_view kScopeAuthz = "openid mc_authz";  // a whole scope string
inline constexpr std::string_view kScopeIdentityFull = "mc_identity_full";
inline constexpr std::string_view kScopeTaxIDRus = "mc_taxid_rus";

// True when a whole scope string (space-separated values, as a request carries
// it) asks for personal data: any KYC scope, or any identity scope other than
// the phone number. The tests are case-sensitive substring tests on the whole
// string, so "mc_identity_phonenumber" alone is not personal data. Pure.
bool IsPersonalDataScope(std::string_view scope);

}  // namespace mno::mchelper
