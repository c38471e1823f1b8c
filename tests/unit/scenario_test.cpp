// The scenario table: what an entry may say, and how a mistake is named.
#include "scenario/scenario.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "support/test_keys.h"

namespace mno::scenario {
namespace {

TEST(ScenarioTableTest, EveryMemberIsRead) {
    Table table;
    ASSERT_TRUE(table.LoadText(R"({
      "MSISDN:70000000001": {"decision": "deny"},
      "MSISDN:70000000002": {"decision": "ask", "notify_delay_seconds": 3, "sms_otp_code": "1234", "pcr": "p-2"},
      "PCR:tester": {"error": {"at": "token", "error": "invalid_client"},
                     "notification": {"duplicate": true, "bearer": "wrong", "body": "malformed"},
                     "claims": {"mc_identity_basic": {"name": "Test", "age": 30}}}
    })"));
    EXPECT_EQ(table.Size(), 3u);
    EXPECT_EQ(table.Find("MSISDN:70000000001")->decision, Decision::Deny);
    const auto two = table.Find("MSISDN:70000000002");
    EXPECT_EQ(two->decision, Decision::Ask);
    EXPECT_EQ(two->notifyDelaySeconds, 3);
    EXPECT_EQ(two->smsOTPCode, "1234");
    EXPECT_EQ(two->pcr, "p-2");
    const auto pcr = table.Find("PCR:tester");
    // This entry names no decision, so Approve is the default.
    EXPECT_EQ(pcr->decision, Decision::Approve);
    // ASSERT and not EXPECT, because the next line dereferences the error and must not run without
    // one.
    ASSERT_TRUE(pcr->ErrorAt(Step::Token));
    EXPECT_EQ(pcr->error->code, "invalid_client");
    EXPECT_TRUE(pcr->notification.duplicate);
    EXPECT_EQ(pcr->notification.bearer, Bearer::Wrong);
    EXPECT_TRUE(pcr->notification.malformedBody);
    ASSERT_TRUE(pcr->claims);
    // Boost.JSON parses 30 as an integer, and an integer value does not compare equal to a double
    // one. The check therefore passes only if loading turned the number into 30.0.
    EXPECT_EQ(pcr->claims->at("mc_identity_basic")->at("age"), boost::json::value(30.0))
        << "numbers as doubles";
    // A subscriber without an entry gives null, not a default scenario.
    EXPECT_EQ(table.Find("MSISDN:79990000000"), nullptr);
}

// Each kind of mistake, named by subscriber and member; a bad table leaves the
// one in use as it was.
TEST(ScenarioTableTest, MistakesNameTheSubscriberAndTheMember) {
    struct Case {
        const char* name;
        std::string text;
        // Only the start of the message, since the text after "not JSON: " is left open.
        std::string want;
    };
    // Nested members are named by a dotted path, such as "error.at". Which error codes are
    // accepted depends on the step: "access_denied" is refused for "premiuminfo", whose list holds
    // two others. The literal 1e999 exceeds the largest double, about 1.8e308, and sits inside an
    // array, so the range check has to look into nested values.
    const std::vector<Case> cases = {
        {"not JSON", "{", "not JSON: "},
        {"not an object", "[]", "the table must be an object from subscriber to scenario"},
        {"bad subscriber", R"({"70000000001": {}})",
         R"(scenario "70000000001", a subscriber is named "MSISDN:<5 to 15 digits>" or "PCR:<text>")"},
        {"entry not an object", R"({"PCR:a": "deny"})",
         R"(scenario "PCR:a", member "": a scenario must be an object, not a string)"},
        {"unknown member", R"({"PCR:a": {"decisoin": "deny"}})",
         R"(scenario "PCR:a", member "decisoin": unknown member)"},
        {"unknown decision", R"({"PCR:a": {"decision": "maybe"}})",
         R"(scenario "PCR:a", member "decision": unknown value "maybe" (one of "approve", "deny", "ignore", "ask"))"},
        {"wrong type", R"({"PCR:a": {"notify_delay_seconds": "5"}})",
         R"(scenario "PCR:a", member "notify_delay_seconds": must be a whole number of seconds, not a string)"},
        {"negative delay", R"({"PCR:a": {"notify_delay_seconds": -1}})",
         R"(scenario "PCR:a", member "notify_delay_seconds": must be from 0 to 2147483647)"},
        {"unknown step", R"({"PCR:a": {"error": {"at": "tokn", "error": "server_error"}}})",
         R"(scenario "PCR:a", member "error.at": unknown step "tokn" (one of "authorize", "token", "si", "notification", "verify", "premiuminfo", "kyc"))"},
        {"code the step does not have",
         R"({"PCR:a": {"error": {"at": "premiuminfo", "error": "access_denied"}}})",
         R"(scenario "PCR:a", member "error.error": step "premiuminfo" has no error "access_denied" (one of "invalid_token", "server_error"))"},
        {"missing error code", R"({"PCR:a": {"error": {"at": "token"}}})",
         R"(scenario "PCR:a", member "error.error": is missing)"},
        {"unknown notification fault", R"({"PCR:a": {"notification": {"bearer": "expired"}}})",
         R"(scenario "PCR:a", member "notification.bearer": unknown value "expired" (one of "wrong", "missing"))"},
        {"claims of a scope not an object", R"({"PCR:a": {"claims": {"mc_identity_basic": [1]}}})",
         R"(scenario "PCR:a", member "claims.mc_identity_basic": must be an object of claims, not an array)"},
        {"a claim beyond a double", R"({"PCR:a": {"claims": {"mc_identity_basic": {"age": [1e999]}}}})",
         R"(scenario "PCR:a", member "claims.mc_identity_basic": holds a number out of range)"},
        {"empty code", R"({"PCR:a": {"sms_otp_code": ""}})",
         R"(scenario "PCR:a", member "sms_otp_code": must not be empty)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table table;
        // A good table goes in first, so that a failed load has something to lose. No text in the
        // cases names PCR:kept, so finding it afterwards proves the old table is still in use.
        ASSERT_TRUE(table.LoadText(R"({"PCR:kept": {"decision": "deny"}})"));
        const auto got = table.LoadText(c.text);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
        EXPECT_NE(table.Find("PCR:kept"), nullptr) << "nothing half-applied";
        // The same mistake through a change of one entry.
        boost::system::error_code ec;
        // The error code overload keeps the "{" case from throwing. That case and "[]" hold no
        // entry to put, so the condition below skips them.
        const auto v = boost::json::parse(c.text, ec);
        if (!ec && v.is_object() && !v.get_object().empty()) {
            // Each text that gets here has exactly one entry, so the first is the faulty one.
            const auto& [subscriber, entry] = *v.get_object().begin();
            const auto put = table.Put(std::string(subscriber), entry);
            ASSERT_FALSE(put);
            // The whole message is compared here, not just its start, so a change of one entry
            // must word a mistake exactly as a full load does. This covers the malformed
            // subscriber name as well.
            EXPECT_EQ(put.error().Message(), got.error().Message());
        }
    }
}

TEST(ScenarioTableTest, PutReplacesDeleteRemovesAndTheTableReadsBack) {
    Table table;
    ASSERT_TRUE(table.Put("PCR:a", boost::json::parse(R"({"decision":"deny"})")));
    ASSERT_TRUE(table.Put("PCR:a", boost::json::parse(R"({"decision":"ignore"})")));
    EXPECT_EQ(table.Find("PCR:a")->decision, Decision::Ignore);
    // One entry remains after two puts, so the second replaced the first. Only the member that was
    // given is written back, without defaults for the rest.
    EXPECT_EQ(table.ToJSON(), R"({"PCR:a":{"decision":"ignore"}})");
    EXPECT_TRUE(table.Delete("PCR:a"));
    // Delete reports whether there was an entry to remove, so the second call gives false.
    EXPECT_FALSE(table.Delete("PCR:a"));
    EXPECT_EQ(table.ToJSON(), "{}");
    // Unlike a text that does not parse, a path with no file counts as success.
    EXPECT_TRUE(table.Load("/nonexistent/scenarios.json")) << "a missing file is no scenario";
}

TEST(SubscriberOfTest, NamedByTheLoginHint) {
    repository::Client client;
    // The client holds the private key of the same pair that encrypts the number below, which is
    // what lets SubscriberOf recover it.
    client.EncMSISDNPrivateKey = testsupport::TestKeys().a;
    const std::string encrypted = testsupport::EncryptMSISDN(testsupport::TestKeys().a, "70000000001");
    EXPECT_EQ(SubscriberOf("MSISDN:70000000001", client), "MSISDN:70000000001");
    EXPECT_EQ(SubscriberOf("PCR:tester", client), "PCR:tester");
    // The decrypted number is named with the plain MSISDN prefix, so one scenario entry serves
    // both forms of the hint.
    EXPECT_EQ(SubscriberOf("ENCR_MSISDN:" + encrypted, client), "MSISDN:70000000001");
    // A value that does not decrypt gives an empty name instead of an exception. The unknown EMAIL
    // prefix below ends the same way, so a caller cannot tell the two apart by the result.
    EXPECT_EQ(SubscriberOf("ENCR_MSISDN:AAAA", client), "");
    EXPECT_EQ(SubscriberOf("", client), "");
    EXPECT_EQ(SubscriberOf("EMAIL:a@b", client), "");
}

}  // namespace
}  // namespace mno::scenario
