#include "mchelper/scope.h"

#include <gtest/gtest.h>

#include <string_view>

namespace mno::mchelper {
namespace {

TEST(IsPersonalDataScope, ClassifiesWholeScopeStrings) {
    struct Case {
        std::string_view scope;
        bool want;
    };
    const Case cases[] = {
        {"openid mc_kyc_plain", true},
        {"openid mc_kyc_hashed", true},
        {"mc_kyc", true},
        {"openid mc_identity_phonenumber", false},
        {"openid mc_identity_phonenumber mc_identity_address", true},
        {"openid mc_identity_address mc_identity_phonenumber", true},
        {"openid mc_identity_address", true},
        {"openid mc_identity_basic mc_identity_full", true},
        {"openid mc_authz", false},
        {"openid mc_authn", false},
        {"openid", false},
        {"", false},
        // The phone number twice: more than one identity scope, but not the phone number exactly once.
        {"openid mc_identity_phonenumber mc_identity_phonenumber", false},
        {"openid mc_identity_phonenumber mc_identity_phonenumber mc_identity_address", false},
        // KYC wins whatever else the string holds.
        {"openid mc_identity_phonenumber mc_identity_phonenumber mc_kyc_plain", true},
        // Substring tests on the whole string, case-sensitive.
        {"openid xmc_identity_addressx", true},
        {"openid MC_KYC_PLAIN", false},
        {"openid Mc_Identity_Address", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope);
        EXPECT_EQ(IsPersonalDataScope(c.scope), c.want);
    }
}

}  // namespace
}  // namespace mno::mchelper
