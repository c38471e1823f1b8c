// Premium info, KYC match and the protection of personal-data replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/time_source.h"
#include "crypt/base64.h"
#include "crypt/errors.h"
#include "crypt/jwe.h"
#include "crypt/jwk.h"
#include "crypt/jws.h"
#include "keyset/fetcher.h"
#include "personaldata/disclosure.h"
#include "support/await.h"
#include "support/fake_http_client.h"
#include "support/log_capture.h"
#include "support/test_keys.h"

namespace mno::personaldata {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// ---- fixtures ------------------------------------------------------------------------------

using testsupport::FakeHttpClient;
using testsupport::KeySet;
using testsupport::RsaJwk;

// The service's key and the client's.
struct Keys {
    // Both handles come from the shared test key set, so a default-constructed value is complete.
    // The service key signs replies and opens incoming requests, and the client key is the one
    // replies are encrypted to.
    crypt::KeyHandle service = testsupport::TestKeys().a;
    crypt::KeyHandle client = testsupport::TestKeys().b;
};
// The static is built on the first call, so the key set is not touched during static
// initialisation, and later calls return the same handles.
const Keys& TestKeys() {
    static const Keys keys;
    return keys;
}

// Decodes the part before the first dot, which in compact JWS and JWE form is the protected
// header. The result is dereferenced unchecked, so the input must start with valid base64url.
std::string Header(std::string_view compact) {
    return *crypt::Base64UrlDecode(compact.substr(0, compact.find('.')));
}

// The names of an X-Claims list.
std::vector<std::string> Names(std::string_view xClaims) {
    // The parsed value is held in a named variable because the loop iterates over an array inside
    // it. Text that is not a JSON array makes parse or as_array throw, which fails the test.
    // Duplicates and order are kept.
    const boost::json::value list = boost::json::parse(xClaims);
    std::vector<std::string> out;
    for (const auto& v : list.as_array()) out.emplace_back(v.as_string());
    return out;
}

// The first URL is configured as the place to fetch the client's keys and shows up in the fake
// client's record. The second is passed with each reply request as the service's own key set.
constexpr std::string_view kClientJWKS = "https://client.example/jwks";
constexpr std::string_view kOwnJWKS = "https://mno.example/oidc/jwks";

// A store over its own data directory, its protection with a fake client and
// a key cache whose clock the test moves, and the disclosure over both.
class ProtectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        // Two random draws keep parallel runs apart. create_directory returns false if the path
        // already exists, so the assertion stops the test instead of letting it load another run's
        // files.
        dir_ = fs::temp_directory_path() / ("pd_protect_test_" + std::to_string(rd()) + std::to_string(rd()));
        ASSERT_TRUE(fs::create_directory(dir_));
        client_ = std::make_shared<FakeHttpClient>();
        // The default reply publishes the client's key for encryption. Tests that need another key
        // set or a failure replace this field before making their request.
        client_->reply =
            httphelper::OutboundResponse{200, KeySet({RsaJwk(TestKeys().client, R"(,"use":"enc")")})};
        // Entries live for 600 seconds of clock_ time, which moves when a test calls Elapse, so
        // expiry can be tested without waiting.
        cache_ = std::make_shared<KeyCache>(clock_, std::chrono::seconds(600), std::chrono::seconds(0));
        fetcher_ = std::make_shared<keyset::Fetcher>(io_.get_executor(), client_);
    }
    void TearDown() override {
        // The error_code overload reports a failed removal through ec, so a cleanup problem does
        // not throw out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void WriteFile(const std::string& name, std::string_view content) {
        // The temporary stream is closed at the end of this statement, so the content is flushed
        // before Make loads the directory. Call this before Make. Binary mode keeps the bytes as
        // given.
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }

    // Builds a new store, protection and disclosure on each call, but the cache, fetcher and log
    // sink belong to the fixture. A client key cached through one service is therefore seen by the
    // next one made in the same test.
    std::shared_ptr<Disclosure> Make(config::DataFormat format, std::string sigAlg = "RS256") {
        auto logger = std::make_shared<logger::Logger>(logger::Level::Debug, sink_);
        auto store = std::make_shared<Store>(logger);
        // The loader is given the directory with a trailing slash, which dir_.string() lacks. The
        // check below is an EXPECT because ASSERT macros need a function returning void.
        const auto loaded = store->TryLoadPremiumInfo(dir_.string() + "/");
        EXPECT_TRUE(loaded.has_value());
        // Tests vary the format and the signature algorithm; the key set URL, content encryption
        // and service key stay fixed. The sigAlg default, RS256, fits the RSA service key.
        ProtectionConfig cfg{std::string(kClientJWKS), "A128GCM", std::move(sigAlg), format,
                             TestKeys().service};
        auto protection = std::make_shared<Protection>(logger, cfg, cache_, fetcher_);
        return std::make_shared<Disclosure>(logger, store, protection);
    }

    // Drives the coroutine on io_ and hands back its result. The fetcher was built on the same
    // context's executor, so its work proceeds during this call.
    template <class T>
    T Await(boost::asio::awaitable<T> op) {
        return testsupport::AwaitOn(io_, std::move(op));
    }

    std::vector<std::string> Messages() const { return sink_->Messages(); }

    fs::path dir_;
    // Created with the fixture, before SetUp, and shared by the loggers Make builds, so messages
    // from several services in one test accumulate in one sequence.
    std::shared_ptr<testsupport::CaptureSink> sink_ = std::make_shared<testsupport::CaptureSink>();
    std::shared_ptr<FakeHttpClient> client_;
    // Declared before cache_, which is built on it. Members are destroyed in reverse order, so the
    // fixture lets go of the cache and the fetcher before the clock and io_ go away.
    ManualTimeSource clock_;
    asio::io_context io_;
    std::shared_ptr<keyset::Fetcher> fetcher_;
    std::shared_ptr<KeyCache> cache_;
};

// ---- premium info --------------------------------------------------------------------------

TEST_F(ProtectTest, PremiumInfoSelectsClaimsByScope) {
    // A file's name without .json is the scope value that selects it. The contents are chosen to
    // disagree: "shared" is in two files, the nested keys are out of order, and "html" holds
    // characters the serialiser must escape.
    WriteFile("mc_a.json", R"({"z":1,"shared":"from a","nested":{"b":2,"a":[{"y":1,"x":0}]}})");
    WriteFile("mc_b.json", R"({"shared":"from b","html":"<a&b>"})");
    WriteFile("openid.json", R"({"o":true})");
    const auto service = Make(config::DataFormat::JSON);

    struct Case {
        std::string scope;
        std::string body;
        std::vector<std::string> claims;
    };
    // For "openid mc_a mc_b" the prefix is dropped, mc_a gives z, nested and shared "from a", then
    // mc_b adds html and replaces shared with "from b". In "mc_b openid" no space follows openid,
    // so it stays and brings in "o". Unknown names, and the empty one between two spaces, add
    // nothing and are not errors.
    const std::vector<Case> cases = {
        // Keys sorted at every depth; the later scope value wins a shared claim.
        {"openid mc_a mc_b",
         R"({"html":"\u003ca\u0026b\u003e","nested":{"a":[{"x":0,"y":1}],"b":2},"shared":"from b","z":1})",
         {"z", "shared", "nested", "html"}},
        {"mc_b mc_a",
         R"({"html":"\u003ca\u0026b\u003e","nested":{"a":[{"x":0,"y":1}],"b":2},"shared":"from a","z":1})",
         {"z", "shared", "nested", "html"}},
        // Only "openid " with its space is removed; openid alone names a scope.
        {"openid", R"({"o":true})", {"o"}},
        {"mc_b openid",
         R"({"html":"\u003ca\u0026b\u003e","o":true,"shared":"from b"})",
         {"shared", "html", "o"}},
        {"openid mc_unknown  other", "{}", {}},
        {"", "{}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope);
        const auto got = Await(service->GetPremiumInfo(c.scope, std::string(kOwnJWKS)));
        ASSERT_TRUE(got) << got.error().Message();
        // Bodies are compared as exact text, which pins key order and escaping. The claim names
        // are compared without regard to order.
        EXPECT_EQ(got->Body, c.body);
        EXPECT_THAT(Names(got->XClaims), ::testing::UnorderedElementsAreArray(c.claims));
    }
    // Plain JSON replies need no client key, so none of the cases may have caused a request.
    EXPECT_TRUE(client_->URLs().empty());
    EXPECT_THAT(Messages(), ::testing::Contains("personaldata service, premiumInfo data as json: {}"));
}

// The client's key is fetched on the first protected reply and then reused
// until its cache entry expires.
TEST_F(ProtectTest, JWEUsesTheCachedClientKeyUntilItExpires) {
    WriteFile("mc_kyc_plain.json", R"({"name":"Ann"})");
    const auto service = Make(config::DataFormat::JWE);

    // The first pass fetches and caches the key, the second finds it in the cache. Both replies
    // must open with the client's key, so the cached copy is proved usable as well.
    for (int i = 0; i < 2; ++i) {
        const auto got = Await(service->GetPremiumInfo("openid mc_kyc_plain", std::string(kOwnJWKS)));
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->XClaims, R"(["name"])");
        // Comparing parsed objects ignores member order. Equality also proves there is no "cty"
        // member, which marks the nested form.
        EXPECT_EQ(boost::json::parse(Header(got->Body)),
                  boost::json::parse(R"({"alg":"RSA-OAEP-256","enc":"A128GCM"})"));
        const auto plain = crypt::DecryptJWE(got->Body, TestKeys().client);
        ASSERT_TRUE(plain) << plain.error().Message();
        EXPECT_EQ(*plain, R"({"name":"Ann"})");
    }
    EXPECT_THAT(client_->URLs(), ElementsAre(kClientJWKS));

    // One second past the 600-second lifetime, so the next request must fetch again and the URL
    // count goes from 1 to 2.
    clock_.Elapse(std::chrono::seconds(601));
    ASSERT_TRUE(Await(service->GetPremiumInfo("openid mc_kyc_plain", std::string(kOwnJWKS))));
    EXPECT_EQ(client_->URLs().size(), 2u);

    // Keeps just the key-handling log lines, in order: stored after the first fetch, reused by the
    // second request, stored again after expiry.
    std::vector<std::string> keyLines;
    for (const auto& m : Messages()) {
        if (m.find("enc key") != std::string::npos) keyLines.push_back(m);
    }
    EXPECT_THAT(keyLines, ElementsAre("personaldata service, public enc key is cached",
                                      "personaldata service, used cached public enc key",
                                      "personaldata service, public enc key is cached"));
}

TEST_F(ProtectTest, ScopeWithoutPersonalDataStaysPlain) {
    // This scope is returned as plain JSON even when the service is configured to protect replies,
    // unlike mc_kyc_plain and mc_identity_address in the neighbouring tests.
    WriteFile("mc_identity_phonenumber.json", R"({"phone_number":"79001234567"})");
    for (const auto format : {config::DataFormat::JWE, config::DataFormat::NestedJWT}) {
        SCOPED_TRACE(static_cast<int>(format));
        const auto got =
            Await(Make(format)->GetPremiumInfo("openid mc_identity_phonenumber", std::string(kOwnJWKS)));
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->Body, R"({"phone_number":"79001234567"})");
    }
    // No key may be fetched for a reply that is not encrypted, in either format.
    EXPECT_TRUE(client_->URLs().empty());
}

// nested_jwt: a JWS by the service (naming its own key set) inside a JWE
// marked as carrying a JWT.
TEST_F(ProtectTest, NestedJWTSignsThenEncrypts) {
    WriteFile("mc_identity_address.json", R"({"town":"X"})");
    // The disclosure is a temporary that lives until the end of this full expression. Await runs
    // the coroutine to completion inside it, so the object outlasts the operation.
    const auto got = Await(Make(config::DataFormat::NestedJWT)
                               ->GetPremiumInfo("openid mc_identity_address", std::string(kOwnJWKS)));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(boost::json::parse(Header(got->Body)),
              boost::json::parse(R"({"alg":"RSA-OAEP-256","enc":"A128GCM","cty":"JWT"})"));
    // Undoes both layers: the client's key opens the outer JWE, then the service's key checks the
    // signature on the inner JWS. A reply signed by another key would fail here.
    const auto inner =
        crypt::DecryptNestedJWT(got->Body, TestKeys().client, crypt::PublicKey{TestKeys().service, ""});
    ASSERT_TRUE(inner) << inner.error().Message();
    EXPECT_EQ(*inner, R"({"town":"X"})");
}

TEST_F(ProtectTest, ProtectionFailuresAreWrapped) {
    WriteFile("mc_kyc_plain.json", R"({"name":"Ann"})");
    struct Case {
        const char* name;
        config::DataFormat format;
        std::string sigAlg;
        Result<httphelper::OutboundResponse> reply;
        // Only the start of the message is compared, so details appended by lower layers may
        // differ.
        std::string prefix;
        // Number of key set requests expected. It is 0 when the reply fails before a client key is
        // needed.
        std::size_t fetches;
        bool cached;  // the fetched key stays cached although encryption failed
    };
    // Shared by failures inside the encryption step. A signing failure has its own prefix, because
    // signing happens outside that step.
    const std::string encrypt =
        "personaldata service, GetPremiumInfo, s.encrypt, err: personaldata, service.encrypt, ";
    // The cases stop at successive points. With no reply, or a set holding just a "sig" key,
    // nothing is cached after one fetch. A256KW needs a symmetric key, so the RSA key is found and
    // cached but encryption fails. ES256 needs an EC key, so signing fails before any fetch, which
    // also shows that signing comes first.
    const std::vector<Case> cases = {
        {"key set unavailable", config::DataFormat::JWE, "RS256", Fail("connection refused"),
         encrypt + "crypt.GetPublicKey, err: crypt service, fail fetch JWKSURI: https://client.example/jwks, "
                   "error: "
                   "connection refused",
         1, false},
        {"no enc key", config::DataFormat::NestedJWT, "RS256",
         httphelper::OutboundResponse{200, KeySet({RsaJwk(TestKeys().client, R"(,"use":"sig")")})},
         encrypt + "crypt.GetPublicKey, err: crypt, GetPublicKey, err: unable to find key with use: enc", 1,
         false},
        {"key-wrap alg on an RSA key", config::DataFormat::JWE, "RS256",
         httphelper::OutboundResponse{200,
                                      KeySet({RsaJwk(TestKeys().client, R"(,"use":"enc","alg":"A256KW")")})},
         encrypt + "crypt.EncryptJWE, err: crypt, EncryptJWE, ", 1, true},
        {"EC signature with an RSA key", config::DataFormat::NestedJWT, "ES256", Fail("unused"),
         "personaldata service, GetPremiumInfo, crypt.SignJWS, err: crypt, SignJWS, ", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the recorded URLs so that each case counts its own fetches.
        client_->Clear();
        client_->reply = c.reply;
        const auto service = Make(c.format, c.sigAlg);
        const auto got = Await(service->GetPremiumInfo("openid mc_kyc_plain", std::string(kOwnJWKS)));
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().Message(), StartsWith(c.prefix));
        EXPECT_EQ(client_->URLs().size(), c.fetches);
        // "key" is the entry under which the protection keeps the client's encryption key; Get
        // returns null when it is absent.
        EXPECT_EQ(cache_->Get("key") != nullptr, c.cached);
        // The cache outlives the service made in this pass, so the entry is dropped to keep one
        // case's key from reaching the next.
        cache_->Delete("key");
    }
}

// ---- KYC match -----------------------------------------------------------------------------

TEST(PersonalDataMatch, ComparesByTypeAndValue) {
    struct Case {
        const char* asserted;
        const char* onRecord;
        bool want;
    };
    // Numbers match by value across integer and floating forms: 18446744073709551615 is 2^64-1,
    // whose nearest double is 1.8446744073709552e19, so that pair is equal. Strings must agree
    // exactly, including case and trailing spaces. Different types do not match, and null, objects
    // and arrays fail even against an identical value.
    const Case cases[] = {
        {R"("Ann")", R"("Ann")", true},
        {R"("Ann")", R"("ann")", false},
        {R"("Ann")", R"("Ann ")", false},
        {R"("")", R"("")", true},
        {"38", "38.0", true},
        {"38.0", "38", true},
        {"-0.0", "0", true},
        {"1.5", "1.5", true},
        {"38", "39", false},
        {"18446744073709551615", "1.8446744073709552e19", true},
        {R"("38")", "38", false},
        {"38", R"("38")", false},
        {"true", "true", true},
        {"false", "false", true},
        {"true", "false", false},
        {"true", "1", false},
        {"null", "null", false},
        {R"({"a":1})", R"({"a":1})", false},
        {"[1]", "[1]", false},
        {R"("x")", "null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.asserted) + " vs " + c.onRecord);
        EXPECT_EQ(match(boost::json::parse(c.asserted), boost::json::parse(c.onRecord)), c.want);
    }
}

// The object is moved or copied into shared ownership, so it does not depend on the parsed
// temporary. Text that is not a JSON object makes as_object throw.
std::shared_ptr<const boost::json::object> Claims(std::string_view json) {
    return std::make_shared<const boost::json::object>(boost::json::parse(json).as_object());
}

TEST_F(ProtectTest, KYCReplyRatesEveryRequestedClaim) {
    // mc_authn supplies the subject of the reply, and mc_kyc_plain the values that requested
    // claims are compared with.
    WriteFile("mc_authn.json", R"({"sub":"subject-1"})");
    WriteFile("mc_kyc_plain.json", R"({"name":"Ann","age":38,"verified":true,"sub":"subject-1"})");
    const auto service = Make(config::DataFormat::JSON);

    struct Case {
        const char* claims;
        std::string body;
        std::vector<std::string> list;
    };
    // "Y" means the values match, "N-AV" that a value is on record but differs, "N-NA" that there
    // is none. In the first case name and age agree, verified is false against true, and town is
    // not on record. In the second, "ann" differs by case and "38" is a string against a number.
    const std::vector<Case> cases = {
        {R"({"name":"Ann","age":38,"verified":false,"town":"X"})",
         R"({"age_match":"Y","name_match":"Y","sub":"subject-1","town_match":"N-NA","verified_match":"N-AV"})",
         {"sub", "name", "age", "verified", "town"}},
        {R"({"name":"ann","age":"38"})",
         R"({"age_match":"N-AV","name_match":"N-AV","sub":"subject-1"})",
         {"sub", "name", "age"}},
        // A requested "sub" is rated like any claim, beside the subject.
        {R"({"sub":"subject-1"})", R"({"sub":"subject-1","sub_match":"Y"})", {"sub", "sub"}},
        {"{}", R"({"sub":"subject-1"})", {"sub"}},
        {R"({"<b>":null})", R"({"\u003cb\u003e_match":"N-NA","sub":"subject-1"})", {"sub", "<b>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claims);
        const auto got = Await(service->GetKYC(Claims(c.claims), std::string(kOwnJWKS)));
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->Body, c.body);
        // X-Claims carries the plain claim names, without the "_match" suffix used in the body. A
        // requested "sub" therefore appears twice.
        const std::vector<std::string> list = Names(got->XClaims);
        // Calling front() on an empty vector is undefined, so this check has to stop the test
        // first.
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list.front(), "sub");
        EXPECT_THAT(list, ::testing::UnorderedElementsAreArray(c.list));
    }
    // Absent claims (a null body) rate nothing.
    const auto none = Await(service->GetKYC(nullptr, std::string(kOwnJWKS)));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->Body, R"({"sub":"subject-1"})");
    EXPECT_EQ(none->XClaims, R"(["sub"])");
    EXPECT_THAT(Messages(),
                ::testing::Contains("personaldata service, KYC data as json: {\"sub\":\"subject-1\"}"));
}

TEST_F(ProtectTest, KYCWithoutSubjectOrReferenceData) {
    // With neither a subject nor a mc_kyc_plain file the request still succeeds: the subject is
    // written as null and the claim is rated as not on record.
    WriteFile("mc_authn.json", R"({"other":1})");
    const auto got =
        Await(Make(config::DataFormat::JSON)->GetKYC(Claims(R"({"name":"Ann"})"), std::string(kOwnJWKS)));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Body, R"({"name_match":"N-NA","sub":null})");
}

// Protected KYC replies always go out protected; opening them with the
// service's own key shows what the client receives. The client's key set here
// publishes the service's key for both uses.
TEST_F(ProtectTest, KYCReplyIsProtectedAndDecryptOpensProtectedRequests) {
    WriteFile("mc_authn.json", R"({"sub":"s"})");
    // GetKYC encrypts to the "enc" entry, and Decrypt verifies nested replies with the "sig"
    // entry. Both must be the service's key, since that is the key Decrypt opens with and the one
    // the reply was signed with.
    client_->reply =
        httphelper::OutboundResponse{200, KeySet({RsaJwk(TestKeys().service, R"(,"use":"sig")"),
                                                  RsaJwk(TestKeys().service, R"(,"use":"enc")")})};
    for (const auto format : {config::DataFormat::JWE, config::DataFormat::NestedJWT}) {
        SCOPED_TRACE(static_cast<int>(format));
        // Clears the URL record but leaves the reply, which is set once before the loop.
        client_->Clear();
        // Without this the second pass would find the encryption key left by the first and make 2
        // fetches instead of 3.
        cache_->Delete("key");
        const auto service = Make(format);
        const auto reply = Await(service->GetKYC(Claims(R"({"name":"x"})"), std::string(kOwnJWKS)));
        ASSERT_TRUE(reply) << reply.error().Message();
        const auto opened = Await(service->GetProtection().Decrypt(reply->Body));
        ASSERT_TRUE(opened) << opened.error().Message();
        EXPECT_EQ(*opened, R"({"name_match":"N-NA","sub":"s"})");
        // nested_jwt fetches the signing key for every request, never cached.
        ASSERT_TRUE(Await(service->GetProtection().Decrypt(reply->Body)));
        // Under JWE the one fetch is for encrypting, as decryption uses the service's own key.
        // Under nested_jwt that fetch is followed by one for each of the two Decrypt calls, 1 + 2
        // = 3.
        EXPECT_EQ(client_->URLs().size(), format == config::DataFormat::JWE ? 1u : 3u);
    }
}

TEST_F(ProtectTest, DecryptFailuresKeepTheCryptErrorsReachable) {
    const crypt::PublicKey toService{TestKeys().service, ""};
    // JSON encrypted directly to the service. The final false leaves the content-type mark out of
    // the header.
    const std::string plainJWE = *crypt::EncryptJWE(R"({"a":1})", "A128GCM", toService, false);
    // A signed payload inside a JWE that is not marked as carrying a JWT, so it is wrong for both
    // formats in a different way.
    const std::string jwsJWE = *crypt::EncryptJWE(
        *crypt::SignJWS(R"({"a":1})", "RS256", "", TestKeys().service), "A128GCM", toService, false);
    const std::string sigSet = KeySet({RsaJwk(TestKeys().service, R"(,"use":"sig")")});

    struct Case {
        const char* name;
        config::DataFormat format;
        std::string body;
        Result<httphelper::OutboundResponse> reply;
        std::string prefix;
        // Set where a specific crypt error must be recognisable through the wrapping; empty where
        // the message prefix is the whole check.
        std::optional<Error> is;
    };
    // The same bodies show the order of checks under nested_jwt. plainJWE lacks the content type
    // too, yet is reported as an invalid NestedJWT, so the payload's form is judged before "cty".
    // With the key set answering 500 it fails on the key instead, so the signing key is fetched
    // before the body is opened.
    const std::vector<Case> cases = {
        {"garbage JWE", config::DataFormat::JWE, "not.a.jwe", Fail("unused"),
         "personaldata, service.Decrypt, crypt.DecryptJWE, err: ", std::nullopt},
        {"JWE around a JWS", config::DataFormat::JWE, jwsJWE, Fail("unused"),
         "personaldata, service.Decrypt, crypt.DecryptJWE, err: invalid JWE", crypt::ErrInvalidJWE},
        {"nested JWT holding JSON", config::DataFormat::NestedJWT, plainJWE,
         httphelper::OutboundResponse{200, sigSet},
         "personaldata, service.Decrypt, crypt.DecryptNestedJWT, err: invalid NestedJWT",
         crypt::ErrInvalidNestedJWT},
        {"nested JWT without cty", config::DataFormat::NestedJWT, jwsJWE,
         httphelper::OutboundResponse{200, sigSet},
         "personaldata, service.Decrypt, crypt.DecryptNestedJWT, err: expected content type",
         crypt::ErrInvalidJWTContentType},
        {"signing key unavailable", config::DataFormat::NestedJWT, plainJWE,
         httphelper::OutboundResponse{500, ""},
         "personaldata, service.Decrypt, crypt.GetPublicKey, err: crypt service, fail fetch JWKSURI: ",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replacing the reply is enough to separate the cases: nothing here encrypts through the
        // service, and signing keys are not cached.
        client_->reply = c.reply;
        const auto got = Await(Make(c.format)->GetProtection().Decrypt(c.body));
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().Message(), StartsWith(c.prefix));
        if (c.is) {
            // The message has gained a prefix on its way up, but Is must still identify the
            // underlying crypt error, so callers can branch on it without parsing text.
            EXPECT_TRUE(got.error().Is(*c.is));
        }
    }
}

}  // namespace
}  // namespace mno::personaldata
