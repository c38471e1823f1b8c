// The ID token: header, claims and signature.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <boost/json.hpp>

#include "common/time_source.h"
#include "crypt/base64.h"
#include "crypt/jws.h"
#include "idtoken/idtoken.h"

using namespace mno;

namespace {

crypt::KeyHandle NewRSAKey() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    return crypt::AdoptKey(key);
}

boost::json::object Part(const std::string& token, int index) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
    const auto end = token.find('.', start);
    return boost::json::parse(*crypt::Base64UrlDecode(token.substr(start, end - start))).as_object();
}

}  // namespace

TEST(IDToken, ClaimsAndHeader) {
    const auto key = NewRSAKey();
    const auto authTime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    // The issue time is wall time: an advance of the clock's offset does not move it.
    ManualTimeSource clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000100)));
    clock.Advance(std::chrono::hours(5));
    idtoken::Params p{"n-1",    "testClient", "", "https://op:1", "access-token", "pcr-1",
                      "SIM_OK", authTime,     900};
    auto token = idtoken::Get(p, key, clock);
    ASSERT_TRUE(token) << token.error().Message();

    const auto header = Part(*token, 0);
    EXPECT_EQ(boost::json::serialize(header), R"({"alg":"RS256","kid":"sigKey","typ":"JWT"})");
    const auto claims = Part(*token, 1);
    EXPECT_EQ(claims.at("iss"), "https://op:1");
    EXPECT_EQ(claims.at("auth_time"), 1700000000);
    EXPECT_EQ(claims.at("iat"), 1700000100);
    EXPECT_EQ(claims.at("exp"), 1700001000);
    EXPECT_EQ(claims.at("aud"), boost::json::array({"testClient"}));
    EXPECT_EQ(claims.at("amr"), boost::json::array({"SIM_OK"}));
    EXPECT_EQ(claims.at("azp"), "testClient");
    EXPECT_EQ(claims.at("nonce"), "n-1");
    EXPECT_EQ(claims.at("acr"), "2");
    EXPECT_EQ(claims.at("jku"), "https://op:1/oidc/jwks");
    EXPECT_EQ(claims.at("at_hash").as_string(), idtoken::AtHash("access-token"));
    EXPECT_EQ(claims.at("at_hash").as_string().size(), 22u);
    EXPECT_FALSE(claims.contains("hashed_login_hint")) << "an empty login hint gives no claim";

    auto jws = crypt::ParseCompactJWS(*token);
    ASSERT_TRUE(jws);
    EXPECT_TRUE(crypt::VerifyJWS(*jws, key));
}

TEST(IDToken, HashedLoginHintIsLowerHexSha256OfTheWholeHint) {
    idtoken::Params p{"", "c", "MSISDN:79001234567", "http://h", "t", "", "SMS_OTP", {}, 1};
    auto token = idtoken::Get(p, NewRSAKey(), SystemTimeSource());
    ASSERT_TRUE(token);
    // sha256("MSISDN:79001234567")
    unsigned char d[32];
    unsigned int n = 0;
    const std::string hint = "MSISDN:79001234567";
    EVP_Digest(hint.data(), hint.size(), d, &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
    EXPECT_EQ(Part(*token, 1).at("hashed_login_hint").as_string(), hex);
    EXPECT_EQ(Part(*token, 1).at("nonce"), "") << "the nonce is written also when empty";
}

// Without an auth_req_id the claims are exactly those of every flow before
// the backchannel existed; with one, the claim comes last and nothing else moves.
TEST(IDToken, AuthReqIDClaimOnlyWhenSet) {
    const auto key = NewRSAKey();
    ManualTimeSource clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000100)));
    idtoken::Params p{"n-1",
                      "testClient",
                      "MSISDN:79001234567",
                      "https://op:1",
                      "access-token",
                      "pcr-1",
                      "SIM_OK",
                      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
                      900};
    const auto payload = [](const std::string& token) {
        const auto a = token.find('.') + 1;
        return *crypt::Base64UrlDecode(token.substr(a, token.find('.', a) - a));
    };
    const std::string hint = "MSISDN:79001234567";
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(hint.data(), hint.size(), d, &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
    const std::string today =
        R"({"iss":"https://op:1","auth_time":1700000000,"iat":1700000100,"exp":1700001000,"sub":"pcr-1",)"
        R"("aud":["testClient"],"azp":"testClient","nonce":"n-1","acr":"2","amr":["SIM_OK"],)"
        R"("at_hash":")" +
        idtoken::AtHash("access-token") +
        R"(","jku":"https://op:1/oidc/jwks","displayed_data":"Test Service Provider, Confirm",)"
        R"("hashed_login_hint":")" +
        hex + R"("})";
    auto plain = idtoken::Get(p, key, clock);
    ASSERT_TRUE(plain);
    const std::string plainPayload = payload(*plain);
    EXPECT_EQ(plainPayload, today);

    p.AuthReqID = "r-1";
    auto ciba = idtoken::Get(p, key, clock);
    ASSERT_TRUE(ciba);
    EXPECT_EQ(payload(*ciba), plainPayload.substr(0, plainPayload.size() - 1) +
                                  R"(,"urn:openid:params:jwt:claim:auth_req_id":"r-1"})");
    // The header and the signing are the same: RS256 over the same input signs the same bytes.
    p.AuthReqID.clear();
    EXPECT_EQ(*idtoken::Get(p, key, clock), *plain);
}

TEST(IDToken, FailsWithoutAKey) {
    auto token = idtoken::Get({}, nullptr, SystemTimeSource());
    ASSERT_FALSE(token);
    EXPECT_TRUE(token.error().Message().starts_with("idtoken, Get, sign token, err: "));
}
