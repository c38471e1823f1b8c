/*
 * Loads JSON files from a temporary directory into a Store and checks what it then reports. The
 * fixture makes the directory, a capturing log sink and the Store; a test writes its files first,
 * then loads, then reads scopes, claims and log texts back. A load either installs its whole
 * result or returns an error with a message and an underlying cause. One test lets the
 * process-ending variant run in a child process, and the last one loads the data directory of the
 * source tree instead of temporary files.
 */
#include "personaldata/store.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace mno::personaldata {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A service over a fresh temporary data directory.
class LoadTest : public ::testing::Test {
  protected:
    // A name with two random numbers keeps parallel test runs apart. create_directory returns
    // false when the directory already exists, so a clash fails here and the test body does not
    // run over another run's files.
    void SetUp() override {
        std::random_device rd;
        dir_ =
            fs::temp_directory_path() / ("personaldata_test_" + std::to_string(rd()) + std::to_string(rd()));
        ASSERT_TRUE(fs::create_directory(dir_));
        sink_ = std::make_shared<testsupport::CaptureSink>();
        service_ = std::make_shared<Store>(std::make_shared<logger::Logger>(logger::Level::Info, sink_));
    }
    void TearDown() override {
        // The error_code overload does not throw, so a directory that cannot be removed does not
        // fail a test that has passed.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Binary mode keeps "\n" as one byte on Windows too, so error texts can be compared with the
    // exact content. The stream is a temporary that closes at the end of the statement, so the
    // file is complete before a load reads it.
    void WriteFile(const std::string& name, std::string_view content) {
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }
    // The trailing slash belongs to the argument: error texts are expected to hold Dir() directly
    // followed by the file name.
    std::string Dir() const { return dir_.string() + "/"; }

    void Load() {
        auto loaded = service_->TryLoadPremiumInfo(Dir());
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message << ": " << loaded.error().err.Message();
    }

    // The "msg" texts of the logged lines.
    std::vector<std::string> Messages() const { return sink_->Messages(); }

    fs::path dir_;
    std::shared_ptr<testsupport::CaptureSink> sink_;
    std::shared_ptr<Store> service_;
};

TEST_F(LoadTest, MissingOrEmptyDirectoryGivesOnlyTheFixedScope) {
    // Neither the file nor the subdirectory ends in ".json", so both must be passed over without a
    // scope, an error or a log line.
    WriteFile("README.md", "not data");
    fs::create_directory(dir_ / "sub");
    for (const std::string& dir : {Dir() + "absent/", Dir()}) {
        SCOPED_TRACE(dir);
        ASSERT_TRUE(service_->TryLoadPremiumInfo(dir).has_value());
        const SupportedScopes s = service_->GetSupportedScopes();
        EXPECT_THAT(s.scopes, ElementsAre("mc_kyc_plain"));
        EXPECT_THAT(s.diScopes, ElementsAre("openid mc_kyc_plain"));
        EXPECT_THAT(s.siScopes, ElementsAre("openid mc_kyc_plain"));
    }
    EXPECT_TRUE(Messages().empty());
}

// a.b.json sorts before a.json; both feed scope a, so a.json is the one kept.
TEST_F(LoadTest, LaterFileOfTheSameScopeWins) {
    // The names differ first at their third character, where 'b' sorts before 'j'. The files are
    // written in the opposite order, so creation order cannot be what decides. The scope is the
    // name up to its first dot, hence "a" for both.
    WriteFile("a.json", R"({"k":"from a.json"})");
    WriteFile("a.b.json", R"({"k":"from a.b.json","extra":true})");
    Load();

    const boost::json::object* a = service_->Claims("a");
    ASSERT_NE(a, nullptr);
    // Comparing the whole object shows that the later file replaces the earlier one: with a merge,
    // "extra" would still be there.
    EXPECT_EQ(*a, (boost::json::object{{"k", "from a.json"}}));
    EXPECT_THAT(service_->GetSupportedScopes().scopes, ElementsAre("mc_kyc_plain", "a"));
    // Both files are logged in load order, although only the second one's claims remain.
    EXPECT_THAT(Messages(), ElementsAre("personaldata service, for scope: a, found: 2 claims",
                                        "personaldata service, for scope: a, found: 1 claims"));
}

TEST_F(LoadTest, OnlyNamesEndingInLowerCaseJsonAreLoaded) {
    WriteFile("x.JSON", "{}");
    WriteFile("y.json.bak", "{}");
    WriteFile("json", "{}");
    // The name is nothing but the ending, so what stands before the dot is empty and the file
    // feeds the scope "".
    WriteFile(".json", R"({"hidden":1})");
    WriteFile("z.json", "{}");
    Load();

    const SupportedScopes s = service_->GetSupportedScopes();
    EXPECT_THAT(s.scopes, ElementsAre("mc_kyc_plain", "", "z"));
    EXPECT_THAT(s.diScopes, ElementsAre("openid mc_kyc_plain", "openid ", "openid z"));
    EXPECT_EQ(s.siScopes, s.diScopes);
    ASSERT_NE(service_->Claims(""), nullptr);
    EXPECT_TRUE(service_->Claims("")->contains("hidden"));
    // A scope without a file gives a null pointer, while a loaded file without claims gives a
    // pointer to an empty object.
    EXPECT_EQ(service_->Claims("x"), nullptr);
}

TEST_F(LoadTest, NullFileLoadsWithNoClaims) {
    WriteFile("n.json", " null\n");
    Load();
    ASSERT_NE(service_->Claims("n"), nullptr);
    EXPECT_TRUE(service_->Claims("n")->empty());
    EXPECT_THAT(Messages(), ElementsAre("personaldata service, for scope: n, found: 0 claims"));
}

TEST_F(LoadTest, KycPlainFileIsListedBesideTheFixedEntry) {
    WriteFile("mc_kyc_plain.json", R"({"name":"x"})");
    Load();
    const SupportedScopes s = service_->GetSupportedScopes();
    // The built-in entry comes first and is not merged with a file of the same scope, so the name
    // is listed twice in all three lists.
    EXPECT_THAT(s.scopes, ElementsAre("mc_kyc_plain", "mc_kyc_plain"));
    EXPECT_THAT(s.diScopes, ElementsAre("openid mc_kyc_plain", "openid mc_kyc_plain"));
    EXPECT_THAT(s.siScopes, ElementsAre("openid mc_kyc_plain", "openid mc_kyc_plain"));
}

TEST_F(LoadTest, NumbersAreHeldAsDoublesAtEveryDepth) {
    // Boost.JSON parses 38 as a signed and 18446744073709551615 as an unsigned integer, and
    // neither kind compares equal to a double. The checks below thus pass only if the loader
    // converted the values, also inside nested objects and arrays. The large one becomes the
    // nearest double, 18446744073709551616.
    WriteFile("n.json", R"({"i":38,"u":18446744073709551615,"o":{"a":[1,{"b":-2}]},"d":1.5,"s":"7"})");
    Load();
    const boost::json::object& c = *service_->Claims("n");
    EXPECT_EQ(c.at("i"), boost::json::value(38.0));
    EXPECT_EQ(c.at("u"), boost::json::value(18446744073709551615.0));
    EXPECT_EQ(c.at("o").at("a").at(0), boost::json::value(1.0));
    EXPECT_EQ(c.at("o").at("a").at(1).at("b"), boost::json::value(-2.0));
    EXPECT_EQ(c.at("d"), boost::json::value(1.5));
    EXPECT_EQ(c.at("s"), boost::json::value("7"));
}

TEST_F(LoadTest, ContentThatIsNotAnObjectOrNullFailsQuotingIt) {
    // Arrays and scalars, a cut-off object, an empty file, two documents in one file, and a number
    // beyond the range of a double (about 1.8e308). An empty file is an error, unlike one that
    // holds null.
    const std::string_view contents[] = {"[1,2]",   "42", "\"text\"", "true",
                                         "{\"a\":", "",   "{} {}",    "{\"a\":[1e400]}"};
    for (const auto content : contents) {
        SCOPED_TRACE(content);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        // "good.json" sorts before "x.json", so a valid file precedes the failing one; the scope
        // check at the end of the loop shows that it is not kept.
        WriteFile("good.json", "{}");
        WriteFile("x.json", content);

        const auto loaded = service_->TryLoadPremiumInfo(Dir());
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().message,
                  "personaldata service, fail decode file content: " + std::string(content));
        EXPECT_FALSE(loaded.error().err.Message().empty());
        // Nothing of a failed load is installed.
        EXPECT_THAT(service_->GetSupportedScopes().scopes, ElementsAre("mc_kyc_plain"));
    }
}

TEST_F(LoadTest, EntryThatCannotBeReadFailsNamingItsPath) {
    // A directory with a matching name is selected like a file but cannot be read as one. Unlike a
    // file without read permission, this also fails when the tests run as root.
    fs::create_directory(dir_ / "d.json");
    const auto loaded = service_->TryLoadPremiumInfo(Dir());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, "personaldata service, fail read file: " + Dir() + "d.json");
    EXPECT_THAT(loaded.error().err.Message(), ::testing::HasSubstr(Dir() + "d.json"));
}

TEST_F(LoadTest, LoadPremiumInfoEndsTheProcessWithTheFatalLine) {
    WriteFile("x.json", "[1]");
#ifdef _WIN32
    // GoogleTest's own simple expressions on Windows: \d, but no {n} and no [...].
    constexpr const char* kTime = "^\\d\\d\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ";
#else
    constexpr const char* kTime = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
#endif
    // EXPECT_EXIT runs the call in a child process and matches the pattern against its stderr, so
    // the test program survives the exit. The brackets of the quoted content are escaped, as "[1]"
    // would otherwise be a character class.
    EXPECT_EXIT(service_->LoadPremiumInfo(Dir()), ::testing::ExitedWithCode(1),
                std::string(kTime) +
                    "personaldata service, fail decode file content: \\[1\\]: cannot unmarshal array into an "
                    "object\n$");
}

TEST_F(LoadTest, ClaimsByScopeListsEachNameOnce) {
    WriteFile("mc_identity_full.json", R"({"name":"A","given_name":"B","address":{"town":"C"}})");
    WriteFile("mc_taxid_rus.json", R"({"taxid":"1","name":"A"})");
    Load();

    // "name" is in both files but expected once: 3 + 2 claims give 4 names. Only top-level names
    // count, so "address" is listed and its "town" is not.
    EXPECT_THAT(service_->GetClaimsByScope({"mc_identity_full", "mc_taxid_rus"}),
                UnorderedElementsAre("name", "given_name", "address", "taxid"));
    EXPECT_THAT(service_->GetClaimsByScope({"mc_taxid_rus", "absent", "mc_taxid_rus"}),
                UnorderedElementsAre("name", "taxid"));
    EXPECT_TRUE(service_->GetClaimsByScope({"absent"}).empty());
    EXPECT_TRUE(service_->GetClaimsByScope({}).empty());
}

// The data set the service ships with must fit what KYC match expects of it.
TEST(ShippedDataSet, LoadsAndEveryKycClaimIsSupported) {
    auto service = std::make_shared<Store>(std::make_shared<logger::Logger>(logger::Level::Error));
    // The path starts at the MNO_SOURCE_DIR macro, so the test does not depend on the working
    // directory.
    const auto loaded = service->TryLoadPremiumInfo(MNO_SOURCE_DIR "/data/premiuminfo/");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message << ": " << loaded.error().err.Message();

    const std::vector<std::string> scopes = service->GetSupportedScopes().scopes;
    for (const char* want : {"mc_authn", "mc_kyc_plain", "mc_identity_full", "mc_taxid_rus",
                             "mc_identity_phonenumber", "mc_identity_address", "mc_identity_basic"}) {
        EXPECT_THAT(scopes, ::testing::Contains(want));
    }
    EXPECT_THAT(scopes, ::testing::Not(::testing::Contains("README")));

    const boost::json::object* authn = service->Claims("mc_authn");
    ASSERT_NE(authn, nullptr);
    EXPECT_EQ(authn->at("sub"), boost::json::value("81eedf33-e456-6abc-ac69-39768f35d5cf"));

    const boost::json::object* kyc = service->Claims("mc_kyc_plain");
    ASSERT_NE(kyc, nullptr);
    // An empty object would let the loop over its claims below pass without checking anything.
    ASSERT_FALSE(kyc->empty());
    const std::vector<std::string> supported =
        service->GetClaimsByScope({"mc_identity_full", "mc_taxid_rus"});
    for (const auto& scope : scopes) EXPECT_TRUE(service->IsSupportedScope(scope)) << scope;
    EXPECT_FALSE(service->IsSupportedScope("openid"));
    EXPECT_FALSE(service->IsSupportedScope(""));
    // Each claim of mc_kyc_plain must be offered by at least one of the two identity scopes; the
    // reverse is not required.
    for (const auto& kv : *kyc) {
        EXPECT_THAT(supported, ::testing::Contains(std::string(kv.key()))) << "claim " << kv.key();
    }
}

}  // namespace
}  // namespace mno::personaldata
