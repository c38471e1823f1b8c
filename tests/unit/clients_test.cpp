// The clients table: reading records, the file's errors, changes at run time
// with their bounds, and dynamic registration.
#include "clients/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "clients/registration.h"

namespace mno::clients {
namespace {

// Base settings that the registry tests share. The id "configured" matters: the tests use it as
// the one id that a file or a Put may not define. The secret differs from those of the other
// records, so a search of the listing for it cannot hit by accident.
ConfiguredClientSettings Settings() {
    ConfiguredClientSettings s;
    s.id = "configured";
    s.secret = "configured-secret";
    s.jwksUri = "https://sp.example/jwks";
    s.notificationUri = "https://sp.example/notify";
    s.redirectUri = "https://sp.example/callback";
    s.smsOTPNotificationUri = "https://sp.example/sms";
    s.verifySSL = true;
    return s;
}

// One valid record; the cases below each change one thing.
constexpr std::string_view kValid = R"({
    "client_secret": "a-secret-of-some-length",
    "redirect_uris": ["https://app.example/cb", "com.example.app:/cb"],
    "token_endpoint_auth_method": "client_secret_basic",
    "jwks_uri": "https://app.example/jwks",
    "backchannel_token_delivery_mode": "ping",
    "backchannel_client_notification_endpoint": "https://app.example/notify",
    "id_token_signed_response_alg": "ES256",
    "request_object_signing_alg": "PS256",
    "userinfo_data_format": "nested_jwt",
    "tls_verify": false
})";

// Returns kValid as JSON text with one member changed. An empty valueJson removes the member, so
// an empty JSON string has to be passed as two quote characters. The assignment also adds a member
// that kValid lacks, which is how the "colour" case gets its unknown member.
std::string Mutate(std::string_view member, std::string_view valueJson) {
    auto v = boost::json::parse(kValid).as_object();
    if (valueJson.empty())
        v.erase(member);
    else
        v[member] = boost::json::parse(valueJson);
    // Serialized back to text because Registry::Put takes text; callers of ParseClient parse it
    // again.
    return boost::json::serialize(v);
}

TEST(ClientRecordTest, ReadsEveryMember) {
    const auto c = ParseClient("app", boost::json::parse(kValid));
    // ASSERT rather than EXPECT, since the lines below dereference the result.
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->secret, "a-secret-of-some-length");
    EXPECT_EQ(c->redirectUris, (std::vector<std::string>{"https://app.example/cb", "com.example.app:/cb"}));
    EXPECT_EQ(c->authMethod, AuthMethod::ClientSecretBasic);
    EXPECT_EQ(c->deliveryMode, DeliveryMode::Ping);
    EXPECT_EQ(c->idTokenAlg, crypt::SigAlg::ES256);
    EXPECT_EQ(c->requestObjectAlg, crypt::SigAlg::PS256);
    EXPECT_EQ(c->userinfoFormat, config::DataFormat::NestedJWT);
    EXPECT_EQ(c->UserinfoJwksUri(), "https://app.example/jwks");  // falls back to jwks_uri
    EXPECT_FALSE(c->tlsVerify);
    EXPECT_FALSE(c->configured);

    // Defaults of an almost empty record.
    const auto d = ParseClient("d", boost::json::parse(R"({"client_secret":"s"})"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->authMethod, AuthMethod::ClientSecretBasic);
    // Push as a default does not demand a notification endpoint: this record has none and still
    // parses. Only a record that names "push" itself must bring one, as the next test checks.
    EXPECT_EQ(d->deliveryMode, DeliveryMode::Push);
    EXPECT_EQ(d->idTokenAlg, crypt::SigAlg::RS256);
    // The request object algorithm and the userinfo format have no default value; when absent they
    // stay unset, unlike the id token algorithm, which becomes RS256.
    EXPECT_FALSE(d->requestObjectAlg);
    EXPECT_FALSE(d->userinfoFormat);
    EXPECT_TRUE(d->tlsVerify);
}

// Each case changes one member of the valid record; the first failure decides.
TEST(ClientRecordTest, EachBadMemberIsNamed) {
    struct Case {
        std::string_view member;
        std::string_view value;  // "" removes the member
        std::string want;
    };
    // Messages are compared whole, so a new method, mode or algorithm, or another order of the
    // lists, changes the expected text here. An array element is named by its index, as in
    // "redirect_uris[0]". For client_secret there are two cases: the quoted empty string is
    // present but empty, while the bare empty value removes the member and so meets the rule of
    // client_secret_basic. Removing jwks_uri fails because kValid asks for PS256 request objects.
    const std::vector<Case> cases = {
        {"token_endpoint_auth_method", R"("private_key")",
         R"(member "token_endpoint_auth_method": unknown method "private_key" (one of "client_secret_basic", )"
         R"("client_secret_post", "client_secret_jwt", "private_key_jwt", "none"))"},
        {"token_endpoint_auth_method", "1",
         R"(member "token_endpoint_auth_method": must be a string, not a number)"},
        {"backchannel_token_delivery_mode", R"("pull")",
         R"(member "backchannel_token_delivery_mode": unknown mode "pull" (one of "push", "poll", "ping"))"},
        {"id_token_signed_response_alg", R"("HS256")",
         R"(member "id_token_signed_response_alg": unknown algorithm "HS256" (one of "RS256", "PS256", "ES256"))"},
        {"request_object_signing_alg", R"("none")",
         R"(member "request_object_signing_alg": unknown algorithm "none" (one of "RS256", "PS256", "ES256", "HS256"))"},
        {"userinfo_data_format", R"("xml")",
         R"(member "userinfo_data_format": unknown format "xml" (one of "json", "jwe", "nested_jwt"))"},
        {"tls_verify", R"("yes")", R"(member "tls_verify": must be a boolean, not a string)"},
        {"redirect_uris", R"("https://app.example/cb")",
         R"(member "redirect_uris": must be an array of strings, not a string)"},
        {"redirect_uris", R"(["https://app.example/cb#frag"])",
         R"(member "redirect_uris[0]": must not have a fragment)"},
        {"redirect_uris", R"(["/relative"])",
         R"(member "redirect_uris[0]": "/relative" is not an absolute URI)"},
        {"jwks_uri", R"("ftp://app.example/jwks")",
         R"(member "jwks_uri": "ftp://app.example/jwks" is not an http or https URL)"},
        {"client_secret", R"("")", R"(member "client_secret": must not be empty)"},
        {"client_secret", "",
         R"(member "client_secret": is required for token_endpoint_auth_method "client_secret_basic")"},
        {"backchannel_client_notification_endpoint", "",
         R"(member "backchannel_client_notification_endpoint": is required for backchannel_token_delivery_mode "ping")"},
        {"jwks_uri", "", R"(member "jwks_uri": is required for request_object_signing_alg "PS256")"},
        {"colour", R"("blue")", R"(member "colour": unknown member)"},
    };
    for (const auto& c : cases) {
        // Names the member and value in the output when a case fails, as the assertions are the
        // same for all of them.
        SCOPED_TRACE(std::string(c.member) + "=" + std::string(c.value));
        const auto got = ParseClient("app", boost::json::parse(Mutate(c.member, c.value)));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.want);
    }
    // Needs of the methods.
    const auto pk =
        ParseClient("app", boost::json::parse(R"({"token_endpoint_auth_method":"private_key_jwt"})"));
    // With private_key_jwt no client_secret is asked for; the missing key set is what gets
    // reported.
    ASSERT_FALSE(pk);
    EXPECT_EQ(pk.error().Message(),
              R"(member "jwks_uri": is required for token_endpoint_auth_method "private_key_jwt")");
    // The secret is given, so the endpoint is the only thing this record lacks.
    const auto push = ParseClient(
        "app", boost::json::parse(R"({"client_secret":"s","backchannel_token_delivery_mode":"push"})"));
    ASSERT_FALSE(push);
    EXPECT_TRUE(push.error().Message().starts_with(R"(member "backchannel_client_notification_endpoint")"));
    // poll needs no endpoint; none needs no secret.
    EXPECT_TRUE(ParseClient(
        "app", boost::json::parse(
                   R"({"token_endpoint_auth_method":"none","backchannel_token_delivery_mode":"poll"})")));
}

// The shipped file: one example per method, algorithm and delivery mode.
TEST(RegistryTest, TheShippedFileLoads) {
    // Passing true makes a missing file an error, so a wrong path cannot pass as an empty table.
    Registry registry(ConfiguredClient(Settings()));
    ASSERT_TRUE(registry.LoadFile(std::string(MNO_SOURCE_DIR) + "/data/clients.example.json", true));
    // Size counts the records of the table without the configured client, which is why a registry
    // that has loaded nothing reports 0 in the next test.
    EXPECT_GE(registry.Size(), 5u);
    EXPECT_LE(registry.Size(), 7u);
    for (const AuthMethod m : {AuthMethod::ClientSecretBasic, AuthMethod::ClientSecretPost,
                               AuthMethod::ClientSecretJwt, AuthMethod::PrivateKeyJwt, AuthMethod::None}) {
        // The configured client has to be left out: it uses client_secret_basic and RS256 itself,
        // so those two checks would hold even if the file had no such record.
        EXPECT_TRUE(registry.AnyUses([&](const Client& c) { return !c.configured && c.authMethod == m; }))
            << AuthMethodName(m);
    }
    for (const auto alg : {crypt::SigAlg::RS256, crypt::SigAlg::PS256, crypt::SigAlg::ES256})
        EXPECT_TRUE(registry.AnyUses([&](const Client& c) { return !c.configured && c.idTokenAlg == alg; }));
    for (const auto mode : {DeliveryMode::Push, DeliveryMode::Poll, DeliveryMode::Ping})
        EXPECT_TRUE(
            registry.AnyUses([&](const Client& c) { return !c.configured && c.deliveryMode == mode; }));
}

TEST(RegistryTest, FileErrorsNameTheClientAndMember) {
    Registry registry(ConfiguredClient(Settings()));
    struct Case {
        std::string text;
        std::string want;
    };
    // Only the start of each message is compared, because "not JSON: " is followed by the parser's
    // own words. In the "has space" case a valid record "ok" comes first; the size check in the
    // loop then shows that it was not kept when the later one failed.
    const std::vector<Case> cases = {
        {"{", "not JSON: "},
        {"[]", "the clients table must be an object from client id to client record"},
        {R"({"web-1":{"token_endpoint_auth_method":"private_key"}})",
         R"(client "web-1", member "token_endpoint_auth_method": unknown method "private_key" (one of)"},
        {R"({"configured":{"client_secret":"s"}})",
         R"(client "configured", is the configured client (CLIENT_ID); its settings define it)"},
        {R"({"ok":{"client_secret":"s"},"has space":{"client_secret":"s"}})",
         R"(client "has space", a client id is made of visible ASCII characters)"},
        {R"({"web-1":[]})", R"(client "web-1", a client record must be an object, not an array)"},
    };
    // One registry serves all the cases. That works because a failed load leaves it empty for the
    // next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = registry.LoadText(c.text);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
        EXPECT_EQ(registry.Size(), 0u);  // nothing applies
    }
}

TEST(RegistryTest, MissingFileIsFatalOnlyWhenNamed) {
    Registry registry(ConfiguredClient(Settings()));
    const auto dir = std::filesystem::temp_directory_path() / "mno-clients-test";
    std::filesystem::create_directories(dir);
    const std::string missing = (dir / "none.json").string();
    // With false, an absent file counts as success and leaves the table without records.
    EXPECT_TRUE(registry.LoadFile(missing, false));
    const auto named = registry.LoadFile(missing, true);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().Message(), "clients file \"" + missing + "\": no such file");
    // A directory exists but cannot be read as a file.
    const auto unreadable = registry.LoadFile(dir.string(), false);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().Message().starts_with("clients file \"" + dir.string() + "\": "));
    const std::string bad = (dir / "bad.json").string();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before LoadFile opens it.
    std::ofstream(bad) << R"({"x":{"tls_verify":1}})";
    const auto got = registry.LoadFile(bad, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(
        got.error().Message(),
        "clients file \"" + bad + "\": client \"x\", member \"tls_verify\": must be a boolean, not a number");
    // A failed ASSERT above returns before this line and leaves the directory behind. The next run
    // copes, since create_directories accepts an existing directory and the bad file is written
    // anew.
    std::filesystem::remove_all(dir);
}

TEST(RegistryTest, PutAndDeleteKeepTheConfiguredClientAndReplaceRecords) {
    // Declared before the registry, which is given a pointer to it, so that the budget is
    // destroyed last.
    MemoryBudget budget;
    Registry registry(ConfiguredClient(Settings()), &budget);
    ASSERT_TRUE(registry.Put("app", kValid));
    // Kept across the replacement below to show that a record already handed out does not change.
    const auto before = registry.Find("app");
    ASSERT_TRUE(before);
    const std::int64_t charged = budget.Used();
    EXPECT_GT(charged, 0);

    // A change replaces the record; a reader's snapshot stays as it was.
    ASSERT_TRUE(registry.Put("app", Mutate("id_token_signed_response_alg", R"("PS256")")));
    EXPECT_EQ(before->idTokenAlg, crypt::SigAlg::ES256);
    EXPECT_EQ(registry.Find("app")->idTokenAlg, crypt::SigAlg::PS256);
    // The two texts differ in length, as Mutate drops the line breaks and indentation of kValid,
    // but they describe records of equal size: "ES256" and "PS256" both have five characters. The
    // charge therefore follows the record and not the raw text.
    EXPECT_EQ(budget.Used(), charged);  // replaced, not added

    const auto bad = registry.Put("app", Mutate("tls_verify", "0"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(RefusalOf(bad.error()), Refusal::Invalid);
    EXPECT_EQ(bad.error().Message(), R"(client "app", member "tls_verify": must be a boolean, not a number)");
    // The refused Put left the previous record in force, with the PS256 of the change before it.
    EXPECT_EQ(registry.Find("app")->idTokenAlg, crypt::SigAlg::PS256);

    // kValid is a good record, so the refusal can only come from the id.
    const auto configured = registry.Put("configured", kValid);
    ASSERT_FALSE(configured);
    EXPECT_EQ(RefusalOf(configured.error()), Refusal::Configured);
    EXPECT_EQ(RefusalOf(registry.Delete("configured").error()), Refusal::Configured);
    EXPECT_EQ(RefusalOf(registry.Delete("nobody").error()), Refusal::NotFound);
    ASSERT_TRUE(registry.Find("configured"));
    EXPECT_TRUE(registry.Find("configured")->configured);

    ASSERT_TRUE(registry.Delete("app"));
    EXPECT_FALSE(registry.Find("app"));
    // Back to zero although the configured client is still there: it is not charged to the budget,
    // and Delete gives back what the current record had cost.
    EXPECT_EQ(budget.Used(), 0);
}

// A caller cannot make the table grow without bound: records, their number
// and the memory budget all have limits.
TEST(RegistryTest, BoundsOfRecordSizeCountAndMemory) {
    MemoryBudget budget(64 * 1024);
    // At most 3 records of at most 1024 bytes each; the configured client takes none of the three
    // places, as the loop below still fits a, b and c.
    Registry registry(ConfiguredClient(Settings()), &budget, Limits{3, 1024});
    // 18 characters before the secret, 2000 of secret and 2 after it make the 2020 bytes named in
    // the message.
    const std::string huge = R"({"client_secret":")" + std::string(2000, 'x') + R"("})";
    const auto tooBig = registry.Put("big", huge);
    ASSERT_FALSE(tooBig);
    EXPECT_EQ(tooBig.error().Message(),
              R"(client "big", the record has 2020 bytes, more than the 1024 allowed)");
    // The size bound holds for a record within a whole table as well as for a single Put.
    EXPECT_FALSE(registry.LoadText(R"({"big":)" + huge + "}"));

    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(registry.Put(id, R"({"client_secret":"s"})"));
    const auto fourth = registry.Put("d", R"({"client_secret":"s"})");
    ASSERT_FALSE(fourth);
    EXPECT_EQ(RefusalOf(fourth.error()), Refusal::TooMany);
    EXPECT_TRUE(registry.Put("a", R"({"client_secret":"t"})"));  // a replacement is no new client
    EXPECT_FALSE(registry.LoadText(
        R"({"a":{"client_secret":"s"},"b":{"client_secret":"s"},"c":{"client_secret":"s"},"d":{"client_secret":"s"}})"));

    // Frees a place first. With three records still in the table, the refusal below could be
    // TooMany instead of Memory.
    ASSERT_TRUE(registry.Delete("c"));
    // The amount equals the whole budget of 65536 bytes, so there is no room left for even a tiny
    // record. Releasing the same amount further down lets the identical Put succeed.
    budget.Charge(64 * 1024);  // other state fills the budget
    const auto memory = registry.Put("c", R"({"client_secret":"s"})");
    ASSERT_FALSE(memory);
    EXPECT_EQ(RefusalOf(memory.error()), Refusal::Memory);
    budget.Release(64 * 1024);
    EXPECT_TRUE(registry.Put("c", R"({"client_secret":"s"})"));
}

TEST(RegistryTest, ListingMasksSecretsAndStartsWithTheConfiguredClient) {
    Registry registry(ConfiguredClient(Settings()));
    // Eight characters are too few to show a tail: this secret is listed as "***" alone, while the
    // 23 characters of kValid's secret give "***" and the last four, "ngth".
    ASSERT_TRUE(registry.Put("short", R"({"client_secret":"12345678"})"));
    ASSERT_TRUE(registry.Put("app", kValid));
    const std::string json = registry.ToJSON();
    EXPECT_EQ(json.find("a-secret-of-some-length"), std::string::npos);
    EXPECT_EQ(json.find("configured-secret"), std::string::npos);
    EXPECT_EQ(json.find("12345678"), std::string::npos);
    const auto v = boost::json::parse(json).as_object();
    // "app" would come first in alphabetical order, so this position is a rule of the listing. The
    // check relies on Boost.JSON objects keeping their members in the order of the text.
    EXPECT_EQ(v.begin()->key(), "configured");
    EXPECT_EQ(v.at("app").at("client_secret"), "***ngth");
    EXPECT_EQ(v.at("short").at("client_secret"), "***");
    EXPECT_EQ(v.at("configured").at("redirect_uris").as_array().size(), 1u);
    // What the listing shows is a valid record again (with the mask as its secret).
    const auto back = ParseClient("app", v.at("app"));
    ASSERT_TRUE(back) << back.error().Message();
    // The parsed copy has "***ngth" as its actual secret. Printed as it is, it must equal the
    // masked print of the stored record, so no other member is lost or altered on the way through
    // JSON.
    EXPECT_EQ(back->ToJSON(false), registry.ClientJSON("app"));
}

TEST(RegistryTest, TheConfiguredClientIsTheSettings) {
    auto s = Settings();
    Registry registry(ConfiguredClient(s));
    const auto c = registry.Configured();
    EXPECT_TRUE(c->configured);
    EXPECT_TRUE(c->pkceWithoutSecret);
    EXPECT_EQ(c->authMethod, AuthMethod::ClientSecretBasic);
    // The settings must come through this conversion unchanged, member by member; the SMS
    // notification URI is checked on the client itself.
    const repository::Client r = c->ToRepository();
    EXPECT_EQ(r.ID, s.id);
    EXPECT_EQ(r.Secret, s.secret);
    EXPECT_EQ(r.JWKSURI, s.jwksUri);
    EXPECT_EQ(r.NotificationURI, s.notificationUri);
    EXPECT_EQ(r.RedirectURI, s.redirectUri);
    EXPECT_TRUE(r.SSLVerificationEnabled);
    EXPECT_EQ(c->smsOTPNotificationUri, "https://sp.example/sms");
    // The configured client is the only one here, so this shows two things: it signs id tokens
    // with RS256, and AnyUses visits it even though Size does not count it.
    EXPECT_FALSE(registry.AnyUses([](const Client& x) { return x.idTokenAlg != crypt::SigAlg::RS256; }));
}

TEST(RegistrationTest, RegistersWithAnIdASecretWhenNeededAndTheMetadata) {
    // The caller's own client_id and client_secret must not be taken over, and client_name is
    // dropped without an error. ParseClient is stricter and refuses a member it does not know. The
    // second argument is the time of issue, which comes back in the reply.
    const auto reg = Register(
        R"({"redirect_uris":["https://app.example/cb"],"client_name":"ignored","client_id":"mine","client_secret":"mine"})",
        1700000000);
    ASSERT_TRUE(reg) << reg.error().Message();
    EXPECT_TRUE(reg->clientId.starts_with("dyn-"));
    // The prefix "dyn-" has 4 characters, which leaves 22 for the generated part.
    EXPECT_EQ(reg->clientId.size(), 26u);
    const auto reply = boost::json::parse(reg->replyBody).as_object();
    std::vector<std::string> members;
    for (const auto& kv : reply) members.emplace_back(kv.key());
    // The order of the reply is part of the check: the issued values come first, then the client's
    // metadata.
    EXPECT_EQ(std::vector<std::string>(members.begin(), members.begin() + 5),
              (std::vector<std::string>{"client_id", "client_secret", "client_id_issued_at",
                                        "client_secret_expires_at", "redirect_uris"}));
    EXPECT_EQ(reply.at("client_id").as_string(), reg->clientId);
    EXPECT_EQ(reply.at("client_secret").as_string().size(), 43u);
    EXPECT_NE(reply.at("client_secret"), "mine");
    EXPECT_EQ(reply.at("client_id_issued_at"), 1700000000);
    // In dynamic registration 0 means that the secret does not expire.
    EXPECT_EQ(reply.at("client_secret_expires_at"), 0);
    // The request named no method; the reply states the default that was applied, so the client
    // learns how to authenticate.
    EXPECT_EQ(reply.at("token_endpoint_auth_method"), "client_secret_basic");
    EXPECT_FALSE(reply.contains("client_name"));

    // The record is what the table stores, with the secret of the reply.
    Registry registry(ConfiguredClient(Settings()));
    // recordJson has to pass the same checks as any other record given to Put. Looking up the
    // stored secret then proves that the client can use the one it was told.
    ASSERT_TRUE(registry.Put(reg->clientId, reg->recordJson));
    EXPECT_EQ(registry.Find(reg->clientId)->secret, reply.at("client_secret").as_string());

    // A public client gets no secret; two registrations get two ids.
    const auto pub =
        Register(R"({"token_endpoint_auth_method":"none","redirect_uris":["https://a.example/cb"]})", 1);
    ASSERT_TRUE(pub);
    EXPECT_FALSE(boost::json::parse(pub->replyBody).as_object().contains("client_secret"));
    EXPECT_NE(pub->clientId, reg->clientId);
}

TEST(RegistrationTest, RefusalsCarryTheRfcCodes) {
    struct Case {
        std::string body;
        std::string code;
    };
    // Whatever is wrong with redirect_uris, a fragment or a wrong type, gives
    // invalid_redirect_uri. The other failures here, from a body that is not JSON to a key method
    // without jwks_uri, give invalid_client_metadata.
    const std::vector<Case> cases = {
        {"not json", "invalid_client_metadata"},
        {"[]", "invalid_client_metadata"},
        {R"({"redirect_uris":["https://a.example/cb#x"]})", "invalid_redirect_uri"},
        {R"({"redirect_uris":"https://a.example/cb"})", "invalid_redirect_uri"},
        {R"({"token_endpoint_auth_method":"private_key_jwt"})", "invalid_client_metadata"},
        {R"({"id_token_signed_response_alg":"none"})", "invalid_client_metadata"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto got = Register(c.body, 1);
        ASSERT_FALSE(got);
        const auto* err = got.error().As<RegistrationError>();
        // The pointer is null when the error is of another kind, so this must stop the test before
        // Code() is called.
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->Code(), c.code);
        EXPECT_FALSE(got.error().Message().empty());
    }
}

}  // namespace
}  // namespace mno::clients
