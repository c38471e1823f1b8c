// The service's signing keys: what the key set publishes, rotation with its
// grace period and publish delay, interval rotation on the time source.
#include "signing/key_ring.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "common/json_writer.h"
#include "crypt/ec_keys.h"
#include "crypt/jwk.h"
#include "crypt/jws.h"
#include "support/test_keys.h"

namespace mno::signing {
namespace {

using namespace std::chrono_literals;
using testsupport::TestKeys;

// The key set as the key-set endpoint has always encoded it
// (src/endpoints/jwks.cpp): sigKey then encKey, members in this order.
std::string ReferenceKeySet(const crypt::KeyHandle& key) {
    const auto m = crypt::RsaJwkMembers(key).value();
    json::Writer w;
    w.BeginObject().Key("keys").BeginArray();
    for (const auto& [kid, alg, use] :
         {std::tuple{"sigKey", "RS256", "sig"}, std::tuple{"encKey", "RSA-OAEP-256", "enc"}}) {
        w.BeginObject()
            .Member("kty", "RSA")
            .Member("e", m.E)
            .Member("kid", kid)
            .Member("alg", alg)
            .Member("n", m.N)
            .Member("use", use)
            .EndObject();
    }
    w.EndArray().EndObject();
    return w.Take() + "\n";
}

std::unique_ptr<KeyRing> MakeRing(const TimeSource& time, std::chrono::seconds interval = 0s) {
    auto ring = KeyRing::Make(Options{TestKeys().a, "", 100s, interval}, time);
    EXPECT_TRUE(ring) << ring.error().Message();
    return std::move(*ring);
}

std::vector<std::string> Kids(const std::string& keySet) {
    std::vector<std::string> out;
    const boost::json::value set = boost::json::parse(keySet);
    for (const auto& k : set.as_object().at("keys").as_array())
        out.emplace_back(k.as_object().at("kid").as_string());
    return out;
}

// Signs a token with the ring's current key for alg, as an ID token would be.
std::string SignToken(const KeyRing& ring, SigAlg alg) {
    const Signer s = ring.SignerFor(alg);
    return crypt::SignCompact({{"kid", s.kid}, {"typ", "JWT"}}, R"({"sub":"x"})", crypt::SigAlgName(alg),
                              s.key)
        .value();
}

// Whether a client holding keySet verifies token: the key by the token's kid,
// used only for the alg the JWK names.
bool Verifies(const std::string& keySet, const std::string& token) {
    const auto jws = crypt::ParseCompactJWS(token).value();
    const std::string kid(jws.header.at("kid").as_string());
    const std::string alg(jws.header.at("alg").as_string());
    const auto set = crypt::ParseKeySet(keySet).value();
    for (const auto& jwk : set) {
        if (jwk.Kid == kid && jwk.Alg == alg)
            return crypt::VerifyCompact(jws, jwk.ToKey().value()).has_value();
    }
    return false;
}

TEST(KeyRingTest, WithRS256AloneTheKeySetIsTheOneAlwaysPublished) {
    ManualTimeSource time;
    auto ring = MakeRing(time);
    EXPECT_EQ(*ring->PublishedKeySet(), ReferenceKeySet(TestKeys().a));
    const Signer rs = ring->SignerFor(SigAlg::RS256);
    EXPECT_EQ(rs.kid, "sigKey");
    EXPECT_EQ(rs.key, TestKeys().a);
    EXPECT_EQ(ring->EncryptionKey(), TestKeys().a);
    // Handed out, not rebuilt: the same text object while nothing changes.
    EXPECT_EQ(ring->PublishedKeySet().get(), ring->PublishedKeySet().get());
    time.Advance(10h);
    EXPECT_EQ(*ring->PublishedKeySet(), ReferenceKeySet(TestKeys().a));
}

TEST(KeyRingTest, EachAlgorithmInUseIsPublishedUnderItsOwnKidAndAlg) {
    ManualTimeSource time;
    auto ring = MakeRing(time);
    ring->SetAlgorithmsInUse({SigAlg::ES256, SigAlg::PS256});
    const std::string set = *ring->PublishedKeySet();
    EXPECT_EQ(Kids(set), (std::vector<std::string>{"sigKey", "sigKey-ps256", "sigKey-es256", "encKey"}));
    for (const SigAlg alg : {SigAlg::RS256, SigAlg::PS256, SigAlg::ES256}) {
        SCOPED_TRACE(crypt::SigAlgName(alg));
        EXPECT_TRUE(Verifies(set, SignToken(*ring, alg)));
    }
    // PS256 shares the RSA key at start, but under its own JWK: a PS256
    // token relabelled with the RS256 kid finds an RS256 JWK and fails.
    EXPECT_EQ(ring->SignerFor(SigAlg::PS256).key, TestKeys().a);
    auto ps = crypt::SignCompact({{"kid", "sigKey"}}, "{}", "PS256", TestKeys().a).value();
    EXPECT_FALSE(Verifies(set, ps));
    const auto ec = crypt::EcJwkMembers(ring->SignerFor(SigAlg::ES256).key).value();
    EXPECT_NE(set.find(R"({"kty":"EC","crv":"P-256","x":")" + ec.X + R"(","y":")" + ec.Y +
                       R"(","kid":"sigKey-es256","alg":"ES256","use":"sig"})"),
              std::string::npos);

    // No client uses PS256 and ES256 any more: their keys stay for the grace period (100 s), so
    // that tokens signed with them still verify, then leave.
    const std::string es = SignToken(*ring, SigAlg::ES256);
    ring->SetAlgorithmsInUse({});
    EXPECT_EQ(*ring->PublishedKeySet(), set);
    EXPECT_TRUE(Verifies(*ring->PublishedKeySet(), es));
    time.Advance(99s);
    EXPECT_EQ(*ring->PublishedKeySet(), set);
    time.Advance(1s);
    EXPECT_EQ(*ring->PublishedKeySet(), ReferenceKeySet(TestKeys().a));
    // Used again, an algorithm is published at once.
    ring->SetAlgorithmsInUse({SigAlg::ES256});
    EXPECT_EQ(Kids(*ring->PublishedKeySet()), (std::vector<std::string>{"sigKey", "sigKey-es256", "encKey"}));
}

TEST(KeyRingTest, TheGivenECKeySignsES256) {
    ManualTimeSource time;
    const std::string pem = crypt::PrivateKeyToPem(TestKeys().ec).value();
    auto ring = KeyRing::Make(Options{TestKeys().a, pem, 100s, 0s}, time);
    ASSERT_TRUE(ring);
    EXPECT_EQ(EVP_PKEY_eq((*ring)->SignerFor(SigAlg::ES256).key.get(), TestKeys().ec.get()), 1);

    const auto bad =
        KeyRing::Make(Options{TestKeys().a, testsupport::Pkcs8Pem(TestKeys().b), 100s, 0s}, time);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(
        bad.error().Message().starts_with("signing, EC_PRIVATE_KEY, err: crypt, GetECPrivateKeyFromString"))
        << bad.error().Message();
    EXPECT_FALSE(KeyRing::Make(Options{nullptr, "", 100s, 0s}, time));
    EXPECT_FALSE(KeyRing::Make(Options{TestKeys().a, "", -1s, 0s}, time));
}

// Tokens signed before and after a rotation verify against the published key
// set until the grace period ends; then only the new key is there.
TEST(KeyRingTest, RotationKeepsTheRetiredKeyForTheGracePeriod) {
    ManualTimeSource time;
    auto ring = MakeRing(time);
    ring->SetAlgorithmsInUse({SigAlg::ES256});
    const std::string before = SignToken(*ring, SigAlg::RS256);
    const std::string beforeEc = SignToken(*ring, SigAlg::ES256);
    const auto oldSet = ring->PublishedKeySet();

    ASSERT_TRUE(ring->Rotate());
    const Signer rs = ring->SignerFor(SigAlg::RS256);
    EXPECT_TRUE(rs.kid.starts_with("sigKey-")) << rs.kid;
    EXPECT_EQ(rs.kid.size(), std::string("sigKey-").size() + 16);
    EXPECT_NE(rs.key, TestKeys().a);
    EXPECT_TRUE(ring->SignerFor(SigAlg::ES256).kid.starts_with("sigKey-es256-"));
    // PS256 was not in use: it keeps its key.
    EXPECT_EQ(ring->SignerFor(SigAlg::PS256).kid, "sigKey-ps256");
    // encKey never rotates.
    EXPECT_EQ(ring->EncryptionKey(), TestKeys().a);

    const std::string after = SignToken(*ring, SigAlg::RS256);
    const std::string set = *ring->PublishedKeySet();
    EXPECT_NE(set, *oldSet);
    for (const auto& token : {before, beforeEc, after, SignToken(*ring, SigAlg::ES256)})
        EXPECT_TRUE(Verifies(set, token));
    EXPECT_EQ(Kids(set).back(), "encKey");

    time.Advance(99s);
    EXPECT_TRUE(Verifies(*ring->PublishedKeySet(), before));
    time.Advance(1s);  // the grace period (100 s) has ended
    const std::string later = *ring->PublishedKeySet();
    EXPECT_FALSE(Verifies(later, before));
    EXPECT_FALSE(Verifies(later, beforeEc));
    EXPECT_TRUE(Verifies(later, after));
    EXPECT_EQ(Kids(later), (std::vector<std::string>{rs.kid, ring->SignerFor(SigAlg::ES256).kid, "encKey"}));
}

// With a publish delay the new key signs at once but is not in the key set:
// a client with the old set fails on the unknown kid until it refetches
// after the delay.
TEST(KeyRingTest, PublishDelayKeepsTheNewKeyOutOfTheKeySet) {
    ManualTimeSource time;
    auto ring = MakeRing(time);
    ASSERT_TRUE(ring->Rotate(30s));
    const std::string token = SignToken(*ring, SigAlg::RS256);
    const std::string newKid = ring->SignerFor(SigAlg::RS256).kid;
    EXPECT_FALSE(Verifies(*ring->PublishedKeySet(), token));
    EXPECT_EQ(Kids(*ring->PublishedKeySet()), (std::vector<std::string>{"sigKey", "encKey"}));

    auto keys = ring->Keys();
    ASSERT_EQ(keys.size(), 5u);  // two RS256, PS256, ES256, encKey
    EXPECT_EQ(keys[0].kid, newKid);
    EXPECT_EQ(keys[0].state, KeyState::Unpublished);
    EXPECT_FALSE(keys[0].published);
    EXPECT_EQ(*keys[0].publishesAt, time.Wall() + 30s);
    EXPECT_EQ(keys[1].kid, "sigKey");
    EXPECT_EQ(keys[1].state, KeyState::Retired);
    EXPECT_EQ(*keys[1].retiresAt, time.Wall() + 100s);
    EXPECT_EQ(keys[2].kid, "sigKey-ps256");
    EXPECT_FALSE(keys[2].published);  // not in use
    EXPECT_EQ(keys[4].kid, "encKey");

    EXPECT_EQ(*ring->NextDue(), time.Now() + 30s);
    time.Advance(30s);
    EXPECT_TRUE(Verifies(*ring->PublishedKeySet(), token));
    EXPECT_EQ(ring->Keys()[0].state, KeyState::Current);
    const auto listed = boost::json::parse(ring->KeysJSON());
    const auto& json = listed.at("keys").as_array();
    EXPECT_EQ(json[0].at("state"), "current");
    EXPECT_EQ(json[1].at("state"), "retired");
    EXPECT_TRUE(json[1].as_object().contains("retires_at"));
}

TEST(KeyRingTest, IntervalRotationRunsFromTick) {
    ManualTimeSource time;
    auto ring = MakeRing(time, 60s);
    EXPECT_EQ(*ring->NextDue(), time.Now() + 60s);
    ASSERT_TRUE(ring->Tick());
    EXPECT_EQ(ring->SignerFor(SigAlg::RS256).kid, "sigKey");
    time.Advance(60s);
    ASSERT_TRUE(ring->Tick());
    const std::string first = ring->SignerFor(SigAlg::RS256).kid;
    EXPECT_NE(first, "sigKey");
    // The next rotation is an interval later; the retired key leaves at 100 s.
    EXPECT_EQ(*ring->NextDue(), time.Now() + 60s);
    time.Advance(60s);
    ASSERT_TRUE(ring->Tick());
    const std::string second = ring->SignerFor(SigAlg::RS256).kid;
    EXPECT_NE(second, first);
    EXPECT_EQ(Kids(*ring->PublishedKeySet()), (std::vector<std::string>{second, first, "sigKey", "encKey"}));
    time.Advance(40s);  // sigKey retired 100 s ago
    EXPECT_EQ(Kids(*ring->PublishedKeySet()), (std::vector<std::string>{second, first, "encKey"}));
}

// Every rotation's key stays for the grace period, so an algorithm's keys are
// bounded; a refused interval rotation is tried again an interval later, not
// at once (a timer set to NextDue would otherwise spin).
TEST(KeyRingTest, AFullRingRefusesRotationsUntilRetiredKeysLeave) {
    ManualTimeSource time;
    auto ring = MakeRing(time, 1s);  // grace 100 s
    for (std::size_t keys = 1; keys < kMaxKeysPerAlgorithm; ++keys) {
        time.Advance(1s);
        ASSERT_TRUE(ring->Tick()) << keys;
    }
    const std::string newest = ring->SignerFor(SigAlg::RS256).kid;
    EXPECT_TRUE(ring->Rotate().error().Is(ErrTooManyKeys));
    time.Advance(1s);
    const auto refused = ring->Tick();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrTooManyKeys));
    EXPECT_EQ(ring->SignerFor(SigAlg::RS256).kid, newest);
    EXPECT_EQ(Kids(*ring->PublishedKeySet()).size(), kMaxKeysPerAlgorithm + 1);  // and encKey
    EXPECT_EQ(*ring->NextDue(), time.Now() + 1s);

    // sigKey, retired by the first rotation, leaves 100 s after it.
    time.Advance(100s - 15s);
    ASSERT_TRUE(ring->Tick());
    EXPECT_NE(ring->SignerFor(SigAlg::RS256).kid, newest);
}

}  // namespace
}  // namespace mno::signing
