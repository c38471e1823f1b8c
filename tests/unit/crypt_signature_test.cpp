// Compact signing in RS256, PS256, ES256 and HS256; P-256 keys in PEM and JWK.
#include "crypt/signature.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <boost/json/parse.hpp>

#include "crypt/base64.h"
#include "crypt/ec_keys.h"
#include "crypt/jwk.h"
#include "crypt/jws.h"
#include "support/test_keys.h"

namespace mno::crypt {
namespace {

using testsupport::TestKeys;

KeyHandle HmacKey(std::string_view secret) {
    return AdoptKey(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_HMAC, nullptr, reinterpret_cast<const unsigned char*>(secret.data()), secret.size()));
}

// The public half alone, as a peer's key set gives it.
KeyHandle PublicOnly(const KeyHandle& key) {
    const std::string pem = testsupport::PublicPem(key);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    KeyHandle out = AdoptKey(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return out;
}

CompactJWS Parse(const std::string& compact) {
    auto jws = ParseCompactJWS(compact);
    EXPECT_TRUE(jws) << jws.error().Message();
    return *jws;
}

// Flips one bit of the decoded signature.
std::string FlipSignatureBit(const std::string& compact) {
    const auto dot = compact.rfind('.');
    std::string sig = *Base64UrlDecode(compact.substr(dot + 1));
    sig[sig.size() / 2] ^= 0x01;
    return compact.substr(0, dot + 1) + Base64UrlEncode(sig);
}

TEST(SignCompactTest, EachAlgorithmSignsAndVerifiesWithItsKeyOnly) {
    const auto& k = TestKeys();
    const KeyHandle hmac = HmacKey("a shared secret of 32 bytes long!");
    struct Case {
        std::string alg;
        KeyHandle signKey;
        KeyHandle verifyKey;
    };
    const std::vector<Case> cases = {
        {"RS256", k.a, PublicOnly(k.a)},
        {"PS256", k.a, PublicOnly(k.a)},
        {"ES256", k.ec, PublicOnly(k.ec)},
        {"HS256", hmac, hmac},
    };
    boost::json::object header{{"kid", "k1"}, {"typ", "JWT"}};
    const std::string payload = R"({"iss":"client","n":1})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alg);
        const auto signed_ = SignCompact(header, payload, c.alg, c.signKey);
        ASSERT_TRUE(signed_) << signed_.error().Message();
        const CompactJWS jws = Parse(*signed_);
        // "alg" first, then the caller's members in order.
        EXPECT_EQ(*Base64UrlDecode(signed_->substr(0, signed_->find('.'))),
                  R"({"alg":")" + c.alg + R"(","kid":"k1","typ":"JWT"})");
        EXPECT_EQ(jws.payload, payload);
        EXPECT_TRUE(VerifyCompact(jws, c.verifyKey));
        if (c.alg == "ES256") {
            EXPECT_EQ(jws.signature.size(), 64u);  // R || S, not DER
        }
        if (c.alg == "PS256") {
            // PSS is randomised: two signatures differ, both verify.
            const auto again = SignCompact(header, payload, c.alg, c.signKey);
            EXPECT_NE(*again, *signed_);
        }

        EXPECT_FALSE(VerifyCompact(Parse(FlipSignatureBit(*signed_)), c.verifyKey));
        // Another key of the right type fails; so does every key of another type.
        const KeyHandle other = c.alg == "ES256"   ? GenerateP256Key().value()
                                : c.alg == "HS256" ? HmacKey("another shared secret, 32 bytes.")
                                                   : k.b;
        EXPECT_FALSE(VerifyCompact(jws, other));
        for (const KeyHandle& wrongType : {k.a, k.ec, hmac}) {
            if (wrongType == c.signKey || wrongType == c.verifyKey) continue;
            EXPECT_FALSE(VerifyCompact(jws, wrongType));
            EXPECT_FALSE(SignCompact(header, payload, c.alg, wrongType));
        }
    }
}

// The header's alg decides, and the key must be of its type: an RSA public
// key's bytes used as an HMAC secret, an HS256 header with an RSA key, or a
// secret for an RS256 token all fail; "none" and unsupported names too.
TEST(SignCompactTest, RefusesAlgorithmConfusionAndNone) {
    const auto& k = TestKeys();
    const std::string payload = R"({"sub":"x"})";
    const std::string rsaPublicPem = testsupport::PublicPem(k.a);

    // Someone signs HS256 with the service's public key text as the secret.
    const auto forged = SignCompact({}, payload, "HS256", std::string_view(rsaPublicPem));
    ASSERT_TRUE(forged);
    EXPECT_FALSE(VerifyCompact(Parse(*forged), k.a));
    EXPECT_FALSE(VerifyCompact(Parse(*forged), PublicOnly(k.a)));

    // An RS256 token checked with a secret.
    const auto rs = SignCompact({}, payload, "RS256", k.a);
    ASSERT_TRUE(rs);
    const auto bySecret = VerifyCompact(Parse(*rs), std::string_view("secret"));
    ASSERT_FALSE(bySecret);
    EXPECT_EQ(bySecret.error().Message(), "a secret verifies HS256 only, not RS256");

    const std::string none = Base64UrlEncode(R"({"alg":"none"})") + "." + Base64UrlEncode(payload) + ".";
    EXPECT_FALSE(VerifyCompact(Parse(none), k.a));
    EXPECT_FALSE(VerifyCompact(Parse(none), std::string_view("secret")));
    for (const char* alg : {"none", "RS384", "ES512", "hs256", ""}) {
        SCOPED_TRACE(alg);
        EXPECT_FALSE(SignCompact({}, payload, alg, k.a));
        EXPECT_FALSE(ParseSigAlg(alg));
    }
    // A header that disagrees with the algorithm is not signed.
    EXPECT_FALSE(SignCompact({{"alg", "RS256"}}, payload, "PS256", k.a));
    // An empty secret is no secret.
    EXPECT_FALSE(SignCompact({}, payload, "HS256", std::string_view()));
    EXPECT_FALSE(
        VerifyCompact(Parse(*SignCompact({}, payload, "HS256", std::string_view("s"))), std::string_view()));
    // "crit" is refused: no extension is understood.
    const auto crit = SignCompact({{"crit", boost::json::array{"exp"}}, {"exp", 1}}, payload, "ES256", k.ec);
    EXPECT_FALSE(VerifyCompact(Parse(*crit), k.ec));
}

// RS256 and PS256 over one input are different signatures, and each verifies
// only as itself.
TEST(SignCompactTest, RsaPaddingsDoNotCross) {
    const auto& k = TestKeys();
    const auto rs = SignInput(SigAlg::RS256, k.a, "input");
    const auto ps = SignInput(SigAlg::PS256, k.a, "input");
    ASSERT_TRUE(rs && ps);
    EXPECT_TRUE(VerifyInput(SigAlg::RS256, k.a, "input", *rs));
    EXPECT_TRUE(VerifyInput(SigAlg::PS256, k.a, "input", *ps));
    EXPECT_FALSE(VerifyInput(SigAlg::PS256, k.a, "input", *rs));
    EXPECT_FALSE(VerifyInput(SigAlg::RS256, k.a, "input", *ps));
}

// Each thread keeps signing contexts for its last few keys: with more keys in
// turn than it keeps, every signature is still made with the key and algorithm
// asked for, also when a key's context was dropped and is made again.
TEST(SignCompactTest, SigningContextsFollowTheKeyAndAlgorithmAcrossManyKeys) {
    const auto& k = TestKeys();
    std::vector<std::pair<SigAlg, KeyHandle>> signers = {{SigAlg::RS256, k.a}, {SigAlg::PS256, k.a}};
    for (int i = 0; i < 5; ++i) signers.emplace_back(SigAlg::ES256, GenerateP256Key().value());
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < signers.size(); ++i) {
            const auto& [alg, key] = signers[i];
            const auto& [otherAlg, other] = signers[(i + 1) % signers.size()];
            const std::string input = "input " + std::to_string(round * 10 + i);
            const auto sig = SignInput(alg, key, input);
            ASSERT_TRUE(sig) << sig.error().Message();
            EXPECT_TRUE(VerifyInput(alg, key, input, *sig)) << "signer " << i << " round " << round;
            if (otherAlg == alg) {
                EXPECT_FALSE(VerifyInput(alg, other, input, *sig)) << "signer " << i;
            }
            EXPECT_FALSE(VerifyInput(alg, key, input + ".", *sig)) << "signer " << i;
        }
    }
}

TEST(EcdsaFormTest, DerAndJoseFormsRoundTripAndRefuseBadLengths) {
    const auto& k = TestKeys();
    const auto sig = SignInput(SigAlg::ES256, k.ec, "input");
    ASSERT_TRUE(sig);
    const auto der = EcdsaJoseToDer(*sig, 32);
    ASSERT_TRUE(der);
    EXPECT_EQ(der->at(0), 0x30);  // a DER SEQUENCE
    EXPECT_EQ(*EcdsaDerToJose(*der, 32), *sig);
    // A small R keeps its leading zero octets in the JOSE form.
    const std::string smallR = std::string(31, '\0') + "\x01" + sig->substr(32);
    EXPECT_EQ(*EcdsaDerToJose(*EcdsaJoseToDer(smallR, 32), 32), smallR);

    EXPECT_FALSE(EcdsaJoseToDer(sig->substr(1), 32));
    EXPECT_FALSE(EcdsaJoseToDer(*sig + "x", 32));
    EXPECT_FALSE(EcdsaDerToJose("not der", 32));
    EXPECT_FALSE(EcdsaDerToJose(*der + "x", 32));  // trailing bytes
    // A DER signature is not accepted where the JOSE form is due.
    EXPECT_FALSE(VerifyInput(SigAlg::ES256, k.ec, "input", *der));
    // Truncated or extended JOSE signatures fail.
    EXPECT_FALSE(VerifyInput(SigAlg::ES256, k.ec, "input", sig->substr(0, 63)));
}

TEST(EcKeysTest, PemRoundTripAndJwkMembers) {
    const auto key = GenerateP256Key();
    ASSERT_TRUE(key);
    const auto pem = PrivateKeyToPem(*key);
    ASSERT_TRUE(pem);
    EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----"));
    const auto back = GetECPrivateKeyFromString(*pem);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(EVP_PKEY_eq(back->get(), key->get()), 1);
    const auto pub = GetECPublicKeyFromString(*PublicKeyToPem(*key));
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_eq(pub->get(), key->get()), 1);

    // The JWK members read back as the same key (through the key-set reader).
    const auto m = EcJwkMembers(*key);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Crv, "P-256");
    EXPECT_EQ(m->X.size(), 43u);
    EXPECT_EQ(m->Y.size(), 43u);
    const auto set = ParseKeySet(R"({"kty":"EC","crv":"P-256","x":")" + m->X + R"(","y":")" + m->Y + R"("})");
    ASSERT_TRUE(set);
    EXPECT_EQ(EVP_PKEY_eq(set->front().ToKey()->get(), key->get()), 1);
}

TEST(EcKeysTest, RefusesWhatIsNotAP256Pkcs8Key) {
    const auto& k = TestKeys();
    const std::string p384 = *PrivateKeyToPem(AdoptKey(EVP_EC_gen("P-384")));
    struct Case {
        const char* name;
        std::string pem;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"no PEM", "not a key",
         "crypt, GetECPrivateKeyFromString, pem decode found no PEM block, err: no PEM block"},
        {"RSA key", testsupport::Pkcs8Pem(k.a),
         "crypt, GetECPrivateKeyFromString, key is not a P-256 key, err: fail type assert"},
        {"P-384", p384,
         "crypt, GetECPrivateKeyFromString, key is not a P-256 key, err: the key is not on the curve P-256"},
        {"SEC 1 form", testsupport::Pkcs1Pem(k.ec),
         "crypt, GetECPrivateKeyFromString, pem decode, err: expected a \"PRIVATE KEY\" block, found \"EC "
         "PRIVATE KEY\""},
        {"public key", testsupport::PublicPem(k.ec),
         "crypt, GetECPrivateKeyFromString, pem decode, err: expected a \"PRIVATE KEY\" block, found "
         "\"PUBLIC "
         "KEY\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = GetECPrivateKeyFromString(c.pem);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.want);
    }
    EXPECT_FALSE(EcJwkMembers(k.a));
}

// RFC 7638 §3.1's example key and thumbprint.
TEST(JwkThumbprintTest, MatchesTheRfcExample) {
    const auto set = ParseKeySet(
        R"({"kty":"RSA","n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw","e":"AQAB","alg":"RS256","kid":"2011-04-29"})");
    ASSERT_TRUE(set);
    EXPECT_EQ(*JwkThumbprint(*set->front().ToKey()), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
    EXPECT_EQ(JwkThumbprint(TestKeys().ec)->size(), 43u);
}

}  // namespace
}  // namespace mno::crypt
