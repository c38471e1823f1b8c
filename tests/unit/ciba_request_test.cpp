// The backchannel authentication request: each rule as a mutation of one
// valid form with its CIBA code, status and check; the bounds at their
// edges; the signed request object with RS256, PS256, ES256 and HS256 keys
// made here, refused when foreign, expired, replayed or widened by
// parameters beside it; and the service's own ID tokens read back as hints.
#include "ciba/backchannel_request.h"

#include <gtest/gtest.h>

#include "ciba/id_token_hint.h"
#include "idtoken/idtoken.h"

#include <map>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "crypt/base64.h"
#include "crypt/signature.h"
#include "diagnosis/diagnosis.h"
#include "keyset/fetcher.h"
#include "mcerror/mcerror.h"
#include "support/await.h"
#include "support/fake_http_client.h"
#include "support/test_keys.h"

namespace mno::ciba {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::TestKeys;

// Drives ParseBackchannelRequest and VerifyIDTokenHint with clients, key sets and a clock that
// live in memory. A form case goes from a list of Ops through Apply and Run to the parser; a
// signed case goes from Claims through Sign or SignHS and RequestForm to RunForm. RefusalOf then
// turns an error into status, code and check for comparison. The fixture's clock, jti store, key
// cache and key sets are shared by the calls within one test, so a second call sees what the first
// left behind. The ID token tests at the end use their own key lookup and need none of that state.
constexpr std::string_view kIssuer = "https://mno.example:8443";
// The poll and pk-rs records spell out the same text as their client_secret. Change them together,
// or the HS256 cases fail on the signature.
constexpr std::string_view kSecret = "a client secret for HS256, 32+ bytes";
// Serves as the hint sent and as the subscriber expected. The digits after the prefix are what the
// ENCR_MSISDN cases encrypt, so a decrypted hint must come back as this very text.
constexpr std::string_view kMSISDN = "MSISDN:79001234567";

// Goes through clients::ParseClient rather than filling a Client by hand, so a member left out of
// a record gets the value the parser gives it.
clients::Client Parse(std::string id, std::string_view record) {
    boost::system::error_code ec;
    auto v = boost::json::parse(record, ec);
    EXPECT_FALSE(ec) << record;
    auto c = clients::ParseClient(std::move(id), v);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return *c;
}

// One form operation: set a parameter (replacing it), remove it, or add it once more.
struct Op {
    // Add leaves earlier values in place, which makes it the one operation here that can produce a
    // repeated parameter.
    enum Kind { Set, Remove, Add } kind;
    std::string key;
    std::string value;
};
Op Set(std::string k, std::string v) {
    return {Op::Set, std::move(k), std::move(v)};
}
Op Remove(std::string k) {
    return {Op::Remove, std::move(k), {}};
}
Op Add(std::string k, std::string v) {
    return {Op::Add, std::move(k), std::move(v)};
}

// Works on a copy of base and runs the operations in order, so cases cannot affect one another.
// With login_hint=A in the base, Set to B leaves B alone, Add of B leaves A and B, and Remove
// leaves none.
form::Values Apply(const std::vector<std::pair<std::string, std::string>>& base, const std::vector<Op>& ops) {
    std::vector<std::pair<std::string, std::string>> pairs = base;
    for (const auto& op : ops) {
        // Set passes through both conditions: it erases all pairs of that key here and appends the
        // new one on the next line. It therefore also collapses duplicates and moves the key to
        // the end.
        if (op.kind != Op::Add) std::erase_if(pairs, [&](const auto& p) { return p.first == op.key; });
        if (op.kind != Op::Remove) pairs.emplace_back(op.key, op.value);
    }
    // Filled after the last operation, from a plain pair list in which repeated keys stay separate
    // entries and can be erased by key.
    form::Values v;
    for (auto& [k, val] : pairs) v.Add(k, val);
    return v;
}

// How a refusal reads: status, code, check.
struct Refusal {
    // 0 is no HTTP status, so the rule table uses a default Refusal to mean that the request is
    // accepted.
    int status = 0;
    std::string code;
    std::string check;
};

// Joins two things an error carries: the MCError gives status and code, the diagnosis gives the
// check. The error must carry an MCError, since mc is dereferenced without a test; a missing
// diagnosis turns into a placeholder that matches no expected check and shows up in the failure
// text.
Refusal RefusalOf(const Error& err) {
    const auto mc = mcerror::FindMCError(err);
    const auto* d = diagnosis::Find(err);
    return {mc->StatusCode, mc->Type, d ? std::string(d->check->name) : "<no diagnosis>"};
}

// GoogleTest builds a new object for each TEST_F, so used jtis, cached keys, clock shifts and
// changed rules end with their test. Tests may alter clients_, rules_, keySets_ and down_ before a
// call, as they are read when the call runs.
class BackchannelRequestTest : public ::testing::Test {
  protected:
    BackchannelRequestTest() {
        // Has a secret but no jwks_uri: HS256 request objects work for it, while RS256 ones find
        // no place to look for a key.
        clients_["poll"] = Parse("poll", R"({"client_secret": "a client secret for HS256, 32+ bytes",
                                           "backchannel_token_delivery_mode": "poll"})");
        clients_["ping"] =
            Parse("ping", R"({"client_secret": "ping-secret", "backchannel_token_delivery_mode": "ping",
                                           "backchannel_client_notification_endpoint": "https://sp.example/cb"})");
        // Names no delivery mode, unlike the poll and ping records, so this client also relies on
        // the mode ParseClient falls back to.
        clients_["push"] = Parse("push", R"({"client_secret": "push-secret",
                                           "backchannel_client_notification_endpoint": "https://sp.example/cb"})");
        // The client for the public client row: it has no authentication method, and a form that
        // is otherwise valid must still be refused.
        clients_["pub"] = Parse("pub", R"({"token_endpoint_auth_method": "none",
                                         "backchannel_token_delivery_mode": "poll"})");
        // The mirror image of poll: a jwks_uri and no client_secret, so an HS256 request object
        // has no key to be checked with.
        clients_["pk"] = Parse("pk", R"({"token_endpoint_auth_method": "private_key_jwt",
                                       "jwks_uri": "https://pk.example/jwks", "backchannel_token_delivery_mode": "poll"})");
        // Carries the right HS256 secret as well as a jwks_uri. An HS256 object is therefore
        // refused because RS256 is registered, not because a key is lacking.
        clients_["pk-rs"] =
            Parse("pk-rs",
                  R"({"token_endpoint_auth_method": "private_key_jwt", "jwks_uri": "https://pk.example/jwks",
                              "client_secret": "a client secret for HS256, 32+ bytes",
                              "backchannel_token_delivery_mode": "poll", "request_object_signing_alg": "RS256"})");
        // Its key set holds two EC keys, which leaves a request object without a kid ambiguous.
        clients_["pk2"] = Parse("pk2", R"({"token_endpoint_auth_method": "private_key_jwt",
                                         "jwks_uri": "https://pk2.example/jwks", "backchannel_token_delivery_mode": "poll"})");
        // Made by ConfiguredClient instead of from a JSON record, and the one client here set up
        // with an MSISDN key pair. Both halves use TestKeys().a, so tests must encrypt with that
        // key.
        clients::ConfiguredClientSettings s;
        s.id = "configured";
        s.secret = "configured-secret";
        s.notificationUri = "https://sp.example/notify";
        s.encMSISDNPublicKey = TestKeys().a;
        s.encMSISDNPrivateKey = TestKeys().a;
        clients_["configured"] = clients::ConfiguredClient(s);

        // pk publishes k.a for RS256 (kid k1) and for PS256 (kid k1-ps), and one EC key without a kid.
        keySets_["https://pk.example/jwks"] = {
            200, testsupport::KeySet(
                     {testsupport::RsaJwk(TestKeys().a, R"(,"kid":"k1","alg":"RS256","use":"sig")"),
                      testsupport::RsaJwk(TestKeys().a, R"(,"kid":"k1-ps","alg":"PS256")"),
                      testsupport::EcJwk(TestKeys().ec)})};
        // One EC key under two kids. Either entry would verify the signature, so a refusal can
        // come only from the choice being ambiguous.
        keySets_["https://pk2.example/jwks"] = {
            200, testsupport::KeySet({testsupport::EcJwk(TestKeys().ec, R"(,"kid":"e1")"),
                                      testsupport::EcJwk(TestKeys().ec, R"(,"kid":"e2")")})};
        // Looks at down_ and keySets_ on each request, not when it is installed, so a test can
        // take the key server down or empty it halfway through.
        http_->handler = [this](const httphelper::OutboundRequest& r)
            -> asio::awaitable<Result<httphelper::OutboundResponse>> {
            // Stands for a failure of the connection, where there is no response at all. The 404
            // below is a reply with a status; the diagnosis must tell the two apart.
            if (down_) co_return Fail(Error::New("Get \"" + r.url + "\": connection refused"));
            const auto it = keySets_.find(r.url);
            if (it == keySets_.end()) co_return httphelper::OutboundResponse{404, ""};
            co_return it->second;
        };
        // Compares whole words, so "openidx" is not taken for "openid".
        rules_.isSupportedScope = [](std::string_view s) {
            static const std::set<std::string_view> kSupported{"openid", "mc_authn", "mc_authz", "phone"};
            return kSupported.contains(s);
        };
        // Lists the same four scopes as the set above; a scope added to one belongs in the other.
        rules_.scopesSupported = "openid mc_authn mc_authz phone";
        // ID tokens of the test: "idt:<client>:<subscriber>" for client, anything else refused.
        rules_.verifyIDTokenHint = [](std::string_view token,
                                      const clients::Client& c) -> Result<std::string> {
            // For client poll, "idt:poll:PCR:abc" gives "PCR:abc". "idt:poll:" succeeds with an
            // empty subscriber, which leaves it to the parser to refuse a hint that names nobody.
            const std::string prefix = "idt:" + c.id + ":";
            if (!token.starts_with(prefix)) return Fail("not an ID token of this service for " + c.id);
            return std::string(token.substr(prefix.size()));
        };
        // A raw pointer, so the verifier must outlive the parsing calls. Tests replace it with
        // nullptr or with a verifier of their own.
        rules_.requestObjects = &verifier_;
    }

    // Runs the parser's coroutine to its end on io_, the context whose executor the key fetcher
    // also uses, so a key set fetch completes within the call. at() throws on a misspelt client
    // name, where operator[] would quietly add an empty client.
    Result<BackchannelRequest> RunForm(const std::string& client, const form::Values& form) {
        return testsupport::AwaitOn(
            io_, ParseBackchannelRequest(form, clients_.at(client), std::string(kIssuer), rules_));
    }
    // For cases that differ from the valid form in a few parameters. Request objects go through
    // RunForm instead, because the form's other parameters would get them refused.
    Result<BackchannelRequest> Run(const std::string& client, const std::vector<Op>& ops) {
        return RunForm(client, Apply(ValidForm(), ops));
    }

    // Accepted for poll, ping and push alike. It carries a notification token for the latter two;
    // for a poll client the parser drops it. It already holds a login_hint, so a case for another
    // hint has to remove that first.
    static std::vector<std::pair<std::string, std::string>> ValidForm() {
        return {{"scope", "openid mc_authn"},      {"login_hint", std::string(kMSISDN)},
                {"binding_message", "Confirm 42"}, {"acr_values", "2"},
                {"requested_expiry", "120"},       {"client_notification_token", "tok-123"}};
    }

    // Whole seconds of the manual clock that the verifier also uses. Times in the claims thus stay
    // exact relative to the check, however slowly the test runs.
    std::int64_t Now() const {
        return std::chrono::duration_cast<std::chrono::seconds>(time_.Wall().time_since_epoch()).count();
    }
    // A valid request object's claims for client id, with a fresh jti.
    boost::json::object Claims(std::string_view id) {
        // The counter gives j-1, j-2 and so on, so two objects built in one test do not count as a
        // replay. The binding message and expiry differ from those of ValidForm ("Signed 7"
        // against "Confirm 42", 90 against 120), which shows where a parsed value came from. The
        // client id as iss and the service as aud are what the verifier demands.
        return {{"iss", id},
                {"aud", kIssuer},
                {"exp", Now() + 300},
                {"iat", Now()},
                {"nbf", Now()},
                {"jti", "j-" + std::to_string(++jti_)},
                {"scope", "openid mc_authn"},
                {"login_hint", kMSISDN},
                {"binding_message", "Signed 7"},
                {"requested_expiry", 90}};
    }
    // Leaves the kid out of the header when it is empty, which is how the cases without a kid are
    // made. value() throws if signing fails, so a broken setup cannot pass for a refusal.
    static std::string Sign(const boost::json::object& claims, std::string_view alg,
                            const crypt::KeyHandle& key, std::string kid = "") {
        boost::json::object header;
        if (!kid.empty()) header["kid"] = kid;
        return crypt::SignCompact(header, boost::json::serialize(claims), alg, key).value();
    }
    // Sends an empty header object and thus no kid. The default secret fits poll and pk-rs;
    // passing another one makes a well-formed object with a wrong signature.
    static std::string SignHS(const boost::json::object& claims, std::string_view secret = kSecret) {
        return crypt::SignCompact({}, boost::json::serialize(claims), "HS256", secret).value();
    }
    // Starts from client_id alone instead of ValidForm, since request parameters beside a request
    // object are refused. The extra operations run after request is set, so they can add such
    // parameters on purpose.
    static form::Values RequestForm(std::string requestObject, std::vector<Op> extra = {}) {
        std::vector<Op> ops{Set("request", std::move(requestObject))};
        ops.insert(ops.end(), extra.begin(), extra.end());
        return Apply({{"client_id", "ignored-by-the-parser"}}, ops);
    }

    std::map<std::string, clients::Client> clients_;
    // Must stay above jtis_, cache_ and verifier_: members are constructed in the order of
    // declaration, and those three take the clock in their initialisers.
    ManualTimeSource time_;
    asio::io_context io_;
    std::shared_ptr<testsupport::FakeHttpClient> http_ = std::make_shared<testsupport::FakeHttpClient>();
    std::shared_ptr<keyset::Fetcher> fetcher_ = std::make_shared<keyset::Fetcher>(io_.get_executor(), http_);
    MemoryBudget budget_;
    // Room for 1000 ids, far more than a test here uses, so the limit shows only where a test
    // builds a smaller store.
    clientauth::JtiStore jtis_{time_, &budget_, 1000};
    // Shared, so a second verifier built inside a test can use the same cache as verifier_.
    std::shared_ptr<ExpiringCache<crypt::PublicKey>> cache_ =
        std::make_shared<ExpiringCache<crypt::PublicKey>>(time_, 1h, 0s);
    // Declared after the fetcher, jti store, clock and cache because it is built from them.
    RequestObjectVerifier verifier_{fetcher_, jtis_, time_, cache_};
    BackchannelRules rules_;
    std::map<std::string, httphelper::OutboundResponse> keySets_;
    bool down_ = false;
    int jti_ = 0;
};

// The same form goes to three clients, so a difference in the result comes from the client's
// delivery mode and not from the input.
TEST_F(BackchannelRequestTest, AValidFormForEachMode) {
    for (const std::string client : {"poll", "ping", "push"}) {
        SCOPED_TRACE(client);
        auto r = Run(client, std::vector<Op>{});
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->clientID, client);
        EXPECT_EQ(r->scope, "openid mc_authn");
        EXPECT_EQ(r->hint, Hint::LoginHint);
        EXPECT_EQ(r->loginHint, kMSISDN);
        // An MSISDN hint in clear needs no resolving: subscriber and loginHint are equal. They
        // part ways for encrypted hints and ID tokens.
        EXPECT_EQ(r->subscriber, kMSISDN);
        EXPECT_EQ(r->bindingMessage, "Confirm 42");
        EXPECT_EQ(r->acrValues, "2");
        EXPECT_EQ(r->requestedExpiry, 120);
        EXPECT_FALSE(r->signedRequest);
        // A poll client is never notified: its token is neither needed nor kept.
        EXPECT_EQ(r->clientNotificationToken, client == "poll" ? "" : "tok-123");
    }
    EXPECT_EQ(Run("ping", std::vector<Op>{}).value().mode, clients::DeliveryMode::Ping);
}

// Every rule refuses with its code, status and check; the first failing rule decides.
TEST_F(BackchannelRequestTest, EachRuleWithItsCodeStatusAndCheck) {
    // One character over the limit. The accepted edge of 64 is covered by the test that counts
    // characters.
    const std::string long65(65, 'x');
    struct Case {
        const char* name;
        // Chosen to isolate the rule. The ENCR_MSISDN hint "AAAA" goes to configured, which has a
        // key, so decryption is what fails; a properly encrypted number goes to poll, which has
        // none, so the missing key is what fails.
        std::string client;
        // Adding id_token_hint alone makes two hints, because the valid form already has
        // login_hint. Rows that test another hint by itself therefore remove login_hint as well.
        std::vector<Op> ops;
        Refusal want;  // status 0: accepted
    };
    // An empty Refusal marks the accepted neighbours of a rule, such as a token of 1024 characters
    // beside one of 1025. Of the binding messages, the bytes c2 85 are well-formed UTF-8 for the
    // control character U+0085, while ff cannot occur in UTF-8 at all; both must be refused, for
    // different reasons. A row that breaks two rules expects the outcome of the earlier one, so
    // reordering the parser's checks changes results here.
    const std::vector<Case> cases = {
        {"public client", "pub", {}, {400, "unauthorized_client", "ciba_unauthorized_client"}},
        {"scope missing", "poll", {Remove("scope")}, {400, "invalid_request", "ciba_scope"}},
        {"scope empty", "poll", {Set("scope", "")}, {400, "invalid_request", "ciba_scope"}},
        {"scope without openid", "poll", {Set("scope", "mc_authn")}, {400, "invalid_scope", "ciba_scope"}},
        {"openid only in a longer word",
         "poll",
         {Set("scope", "openidx mc_authn")},
         {400, "invalid_scope", "ciba_scope"}},
        {"unsupported scope",
         "poll",
         {Set("scope", "openid mc_authn email")},
         {400, "invalid_scope", "ciba_scope"}},
        {"two spaces", "poll", {Set("scope", "openid  mc_authn")}, {400, "invalid_scope", "ciba_scope"}},
        {"openid alone", "poll", {Set("scope", "openid")}, {}},
        {"no hint", "poll", {Remove("login_hint")}, {400, "invalid_request", "ciba_hint_count"}},
        {"empty hint counts as none",
         "poll",
         {Set("login_hint", "")},
         {400, "invalid_request", "ciba_hint_count"}},
        {"two hints",
         "poll",
         {Set("id_token_hint", "idt:poll:PCR:abc")},
         {400, "invalid_request", "ciba_hint_count"}},
        {"login_hint_token",
         "poll",
         {Remove("login_hint"), Set("login_hint_token", "eyJ.x.y")},
         {400, "invalid_request", "ciba_login_hint_token"}},
        {"login hint of another form",
         "poll",
         {Set("login_hint", "tel:+79001234567")},
         {400, "unknown_user_id", "ciba_login_hint"}},
        {"msisdn too short",
         "poll",
         {Set("login_hint", "MSISDN:1234")},
         {400, "unknown_user_id", "ciba_login_hint"}},
        {"msisdn in lower case",
         "poll",
         {Set("login_hint", "msisdn:79001234567")},
         {400, "unknown_user_id", "ciba_login_hint"}},
        {"pcr without a reference",
         "poll",
         {Set("login_hint", "PCR:")},
         {400, "unknown_user_id", "ciba_login_hint"}},
        {"pcr", "poll", {Set("login_hint", "PCR:ref-1")}, {}},
        {"encr_msisdn that does not decrypt",
         "configured",
         {Set("login_hint", "ENCR_MSISDN:AAAA")},
         {400, "unknown_user_id", "login_hint_decrypt"}},
        {"encr_msisdn without the client's key",
         "poll",
         {Set("login_hint", "ENCR_MSISDN:" + testsupport::EncryptMSISDN(TestKeys().a, "79001234567"))},
         {400, "unknown_user_id", "enc_msisdn_key"}},
        {"id_token_hint of another client",
         "poll",
         {Remove("login_hint"), Set("id_token_hint", "idt:ping:PCR:abc")},
         {400, "invalid_request", "ciba_id_token_hint"}},
        {"id_token_hint naming nobody",
         "poll",
         {Remove("login_hint"), Set("id_token_hint", "idt:poll:")},
         {400, "unknown_user_id", "ciba_id_token_hint"}},
        {"binding message of 65 characters",
         "poll",
         {Set("binding_message", long65)},
         {400, "invalid_binding_message", "ciba_binding_message"}},
        {"binding message with a line feed",
         "poll",
         {Set("binding_message", "Confirm\n42")},
         {400, "invalid_binding_message", "ciba_binding_message"}},
        {"binding message with DEL",
         "poll",
         {Set("binding_message", "a\x7f")},
         {400, "invalid_binding_message", "ciba_binding_message"}},
        {"binding message with a C1 control",
         "poll",
         {Set("binding_message", "a\xc2\x85")},
         {400, "invalid_binding_message", "ciba_binding_message"}},
        {"binding message not UTF-8",
         "poll",
         {Set("binding_message", "a\xff")},
         {400, "invalid_binding_message", "ciba_binding_message"}},
        {"no binding message", "poll", {Remove("binding_message")}, {}},
        {"user_code", "poll", {Set("user_code", "1234")}, {400, "invalid_request", "ciba_user_code"}},
        {"ping without a notification token",
         "ping",
         {Remove("client_notification_token")},
         {400, "invalid_request", "ciba_notification_token"}},
        {"push without a notification token",
         "push",
         {Set("client_notification_token", "")},
         {400, "invalid_request", "ciba_notification_token"}},
        {"token with a line break",
         "ping",
         {Set("client_notification_token", "abc\r\nX-Injected: 1")},
         {400, "invalid_request", "ciba_notification_token"}},
        {"token with a space",
         "ping",
         {Set("client_notification_token", "a b")},
         {400, "invalid_request", "ciba_notification_token"}},
        {"token of padding alone",
         "ping",
         {Set("client_notification_token", "==")},
         {400, "invalid_request", "ciba_notification_token"}},
        {"token with padding inside",
         "ping",
         {Set("client_notification_token", "ab=c")},
         {400, "invalid_request", "ciba_notification_token"}},
        {"token of 1025 characters",
         "ping",
         {Set("client_notification_token", std::string(1025, 'a'))},
         {400, "invalid_request", "ciba_notification_token"}},
        {"token of 1024 characters", "ping", {Set("client_notification_token", std::string(1024, 'a'))}, {}},
        {"token with every allowed character",
         "push",
         {Set("client_notification_token", "AZaz09-._~+/==")},
         {}},
        {"poll client without a token", "poll", {Remove("client_notification_token")}, {}},
        {"poll client's unusable token is ignored", "poll", {Set("client_notification_token", "a b")}, {}},
        {"a parameter twice",
         "poll",
         {Add("login_hint", "MSISDN:79001234568")},
         {400, "invalid_request", "ciba_repeated_parameter"}},
        {"scope twice",
         "poll",
         {Add("scope", "openid")},
         {400, "invalid_request", "ciba_repeated_parameter"}},
        {"a second empty value is no value", "poll", {Add("login_hint", "")}, {}},
        {"unknown parameters are ignored", "poll", {Set("prompt", "login"), Set("client_id", "poll")}, {}},
        // The first failing rule decides: scope comes before the hints.
        {"first failure decides",
         "poll",
         {Set("scope", "mc_authn"), Remove("login_hint")},
         {400, "invalid_scope", "ciba_scope"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Run(c.client, c.ops);
        if (c.want.status == 0) {
            // The streamed text is evaluated only if the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(r) << r.error().Message();
            continue;
        }
        // An accepted request has no error to inspect, so the row is reported here and the loop
        // goes on to the next one.
        if (r) {
            ADD_FAILURE() << "accepted";
            continue;
        }
        const auto got = RefusalOf(r.error());
        EXPECT_EQ(got.status, c.want.status);
        EXPECT_EQ(got.code, c.want.code);
        EXPECT_EQ(got.check, c.want.check);
        // A refusal caused by the client's input is logged as a warning; this holds for all
        // refused rows of the table.
        EXPECT_EQ(mcerror::FindMCError(r.error())->LogLevel, "warning");
    }
}

// subscriber is whom the hint resolves to, loginHint the text as sent. An encrypted hint keeps its
// ciphertext in loginHint while subscriber holds the number in clear, and an ID token hint leaves
// loginHint empty.
TEST_F(BackchannelRequestTest, SubscriberOfEachHintForm) {
    // Made once and used as both input and expected value: PKCS#1 v1.5 encryption pads with random
    // bytes, so a second call would give another text.
    const std::string encrypted = "ENCR_MSISDN:" + testsupport::EncryptMSISDN(TestKeys().a, "79001234567");
    struct Case {
        std::string client;
        std::vector<Op> ops;
        Hint hint;
        std::string subscriber;
        std::string loginHint;
    };
    const std::vector<Case> cases = {
        {"poll", {}, Hint::LoginHint, std::string(kMSISDN), std::string(kMSISDN)},
        {"poll", {Set("login_hint", "PCR:ref-1")}, Hint::LoginHint, "PCR:ref-1", "PCR:ref-1"},
        {"configured", {Set("login_hint", encrypted)}, Hint::LoginHint, std::string(kMSISDN), encrypted},
        {"poll",
         {Remove("login_hint"), Set("id_token_hint", "idt:poll:PCR:abc")},
         Hint::IDTokenHint,
         "PCR:abc",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subscriber);
        auto r = Run(c.client, c.ops);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->hint, c.hint);
        EXPECT_EQ(r->subscriber, c.subscriber);
        EXPECT_EQ(r->loginHint, c.loginHint);
    }
}

// requested_expiry: digits alone, 1 to 3600; the refusal names the range.
TEST_F(BackchannelRequestTest, RequestedExpiryEdges) {
    // Leading zeros are allowed, so "007" is 7. An empty value counts as absent and gives nullopt,
    // not 0 and not an error.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> accepted = {
        {"1", 1}, {"3600", 3600}, {"007", 7}, {"", std::nullopt}};
    for (const auto& [text, want] : accepted) {
        SCOPED_TRACE(text);
        auto r = Run("poll", {Set("requested_expiry", text)});
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->requestedExpiry, want);
    }
    // 18446744073709551617 is 2^64 + 1: arithmetic that wraps at 64 bits would read it as 1, a
    // value in range, so the parser has to notice the overflow. The signed, spaced, exponent and
    // hexadecimal texts are forms that lenient number parsers take, for example 1e3 as 1000.
    for (const std::string text : {"0", "-1", "-0", "3601", "99999999999999999999999999",
                                   "18446744073709551617", "abc", "1.5", "1e3", "+5", " 5", "5 ", "0x10"}) {
        SCOPED_TRACE(text);
        auto r = Run("poll", {Set("requested_expiry", text)});
        ASSERT_FALSE(r);
        const auto got = RefusalOf(r.error());
        EXPECT_EQ(got.status, 400);
        EXPECT_EQ(got.code, "invalid_request");
        EXPECT_EQ(got.check, "ciba_requested_expiry");
        // One message covers wrong syntax and wrong range alike, so a client sees the same text
        // for "abc" and for "3601".
        EXPECT_EQ(
            r.error().Message(),
            R"(invalid request parameter "requested_expiry", a whole number of seconds from 1 to 3600)");
    }
}

TEST_F(BackchannelRequestTest, BindingMessageCountsCharactersNotBytes) {
    std::string sixtyFour;
    for (int i = 0; i < 64; ++i) sixtyFour += "\xc3\xa9";  // é, two bytes each
    // 64 characters in 128 bytes. A limit that counted bytes would refuse this message.
    auto r = Run("poll", {Set("binding_message", sixtyFour)});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->bindingMessage, sixtyFour);
    // One ASCII letter more makes 65 characters in 129 bytes, which is over the limit.
    EXPECT_FALSE(Run("poll", {Set("binding_message", sixtyFour + "e")}));
}

TEST_F(BackchannelRequestTest, ADiagnosisSaysWhatWasExpectedAndReceived) {
    // Both hints would be accepted alone, so the refusal is about their number.
    auto r = Run("poll", {Set("login_hint", "PCR:x"), Set("id_token_hint", "idt:poll:PCR:x")});
    ASSERT_FALSE(r);
    const auto* d = diagnosis::Find(r.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->expected, "exactly one of login_hint, id_token_hint or login_hint_token");
    // Lists the names of the parameters found and leaves out their values.
    EXPECT_EQ(d->received, "login_hint, id_token_hint");

    auto bad = Run("poll", {Remove("login_hint"), Set("id_token_hint", "forged")});
    ASSERT_FALSE(bad);
    d = diagnosis::Find(bad.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->cause, "not an ID token of this service for poll") << "the verifier's reason is kept";
    // The verifier's reason stays in the diagnosis; the error message names just the parameter.
    EXPECT_EQ(bad.error().Message(), R"(invalid request parameter "id_token_hint")");
}

// A push or ping client whose record lost its notification endpoint cannot be told its result.
TEST_F(BackchannelRequestTest, PingClientWithoutEndpointIsUnauthorized) {
    // Changes the parsed client directly, so the parser of the request meets this state whatever
    // ParseClient makes of such a record. The form still carries a valid notification token, which
    // leaves the endpoint as the one thing lacking.
    clients_["ping"].notificationEndpoint.clear();
    auto r = Run("ping", std::vector<Op>{});
    ASSERT_FALSE(r);
    const auto got = RefusalOf(r.error());
    EXPECT_EQ(got.code, "unauthorized_client");
    EXPECT_EQ(got.check, "ciba_unauthorized_client");
}

// ---- the signed request object ----

TEST_F(BackchannelRequestTest, RequestObjectWithEachAlgorithm) {
    const auto& k = TestKeys();
    struct Case {
        const char* name;
        std::string client;
        // A function rather than a ready text, so signing happens in the loop over claims made for
        // that row's client.
        std::function<std::string(const boost::json::object&)> sign;
    };
    // The ES256 row sends no kid and still finds its key, because pk's set holds a single EC key;
    // the two RSA entries beside it do not make the choice ambiguous. Compare pk2, where the same
    // signature is refused.
    const std::vector<Case> cases = {
        {"RS256 by kid", "pk", [&](const auto& c) { return Sign(c, "RS256", k.a, "k1"); }},
        {"PS256 by kid", "pk", [&](const auto& c) { return Sign(c, "PS256", k.a, "k1-ps"); }},
        {"ES256, the only EC key", "pk", [&](const auto& c) { return Sign(c, "ES256", k.ec); }},
        {"HS256 with the secret", "poll", [&](const auto& c) { return SignHS(c); }},
        {"the registered alg", "pk-rs", [&](const auto& c) { return Sign(c, "RS256", k.a, "k1"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Claims takes the client's name because iss must equal the client that sends the request.
        auto r = RunForm(c.client, RequestForm(c.sign(Claims(c.client))));
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_TRUE(r->signedRequest);
        EXPECT_EQ(r->subscriber, kMSISDN);
        // This value exists only in the signed claims, so it proves that the parameters were read
        // from the object.
        EXPECT_EQ(r->bindingMessage, "Signed 7");
        EXPECT_EQ(r->requestedExpiry, 90) << "a JSON number";
    }
}

TEST_F(BackchannelRequestTest, RequestObjectRefusals) {
    const auto& k = TestKeys();
    using Claims_ = boost::json::object;
    struct Case {
        const char* name;
        std::string client;
        // Takes the claims by value, so a row can change or erase a member of its own copy before
        // signing.
        std::function<std::string(Claims_)> make;  // from valid claims to the request object
        std::string check;
        // The code shared by nearly all rows; a row names its own only where the rule inside the
        // object has a more specific one, as with invalid_scope.
        std::string code = "invalid_request";
    };
    // Signs with the key published as k1. The rows that alter a claim do so first and sign
    // afterwards, so the signature holds and the altered claim alone decides.
    const auto rs = [&](Claims_ c) { return Sign(c, "RS256", k.a, "k1"); };
    // The rows up to the foreign signatures concern format, algorithm, key and signature; the
    // later ones carry a good signature and break one claim. The expected check tells a key that
    // cannot be chosen (ciba_request_object_key) from one that was chosen and does not verify
    // (ciba_request_object_signature).
    const std::vector<Case> cases = {
        {"not a JWS", "pk", [](Claims_) { return std::string("not.a-jws"); }, "ciba_request_object"},
        {"claims not an object", "poll",
         [](Claims_) { return crypt::SignCompact({}, "[1]", "HS256", kSecret).value(); },
         "ciba_request_object"},
        {"alg none", "poll",
         [](Claims_ c) {
             // Put together by hand: header, claims and an empty signature after the last dot. The
             // claims are valid, so the missing protection is the reason for the refusal.
             return crypt::Base64UrlEncode(R"({"alg":"none"})") + "." +
                    crypt::Base64UrlEncode(boost::json::serialize(c)) + ".";
         },
         "ciba_request_object"},
        {"HS256 where RS256 is registered", "pk-rs", [](Claims_ c) { return SignHS(c); },
         "ciba_request_object"},
        {"HS256 without a client secret", "pk", [](Claims_ c) { return SignHS(c); },
         "ciba_request_object_key"},
        {"RS256 without a jwks_uri", "poll", rs, "ciba_request_object_key"},
        {"unknown kid", "pk", [&](Claims_ c) { return Sign(c, "RS256", k.a, "k9"); },
         "ciba_request_object_key"},
        {"kid of a PS256 key for RS256", "pk", [&](Claims_ c) { return Sign(c, "RS256", k.a, "k1-ps"); },
         "ciba_request_object_key"},
        {"no kid, two keys of the type", "pk2", [&](Claims_ c) { return Sign(c, "ES256", k.ec); },
         "ciba_request_object_key"},
        {"kid not a text", "pk",
         [&](Claims_ c) {
             // Calls SignCompact directly because Sign takes the kid as a string. A number there
             // makes the object malformed, which is a different check from an unknown kid.
             return crypt::SignCompact({{"kid", 7}}, boost::json::serialize(c), "RS256", k.a).value();
         },
         "ciba_request_object"},
        {"foreign key under the client's kid", "pk", [&](Claims_ c) { return Sign(c, "RS256", k.b, "k1"); },
         "ciba_request_object_signature"},
        {"HS256 with another secret", "poll",
         [](Claims_ c) { return SignHS(c, "another secret, also 32+ bytes"); },
         "ciba_request_object_signature"},
        {"iss of another client", "pk",
         [&](Claims_ c) {
             // poll is a registered client, but not the one sending the request; iss has to match
             // the sender.
             c["iss"] = "poll";
             return rs(c);
         },
         "ciba_request_object_iss"},
        {"no iss", "pk",
         [&](Claims_ c) {
             c.erase("iss");
             return rs(c);
         },
         "ciba_request_object_iss"},
        {"aud of another server", "pk",
         [&](Claims_ c) {
             c["aud"] = "https://other.example";
             return rs(c);
         },
         "ciba_request_object_aud"},
        {"aud a list without the issuer", "pk",
         [&](Claims_ c) {
             // aud may be a text or a list. This is the list form without the service's issuer;
             // the leeway test has the accepted list.
             c["aud"] = boost::json::array{"https://other.example"};
             return rs(c);
         },
         "ciba_request_object_aud"},
        {"expired", "pk",
         [&](Claims_ c) {
             // One second beyond the leeway of 60 seconds. The leeway test accepts Now() - 59.
             c["exp"] = Now() - 61;
             return rs(c);
         },
         "ciba_request_object_exp"},
        {"no exp", "pk",
         [&](Claims_ c) {
             c.erase("exp");
             return rs(c);
         },
         "ciba_request_object_exp"},
        {"exp a text", "pk",
         [&](Claims_ c) {
             // A time of the wrong type is reported under the claim's own check, unlike a request
             // parameter of the wrong type further down.
             c["exp"] = "tomorrow";
             return rs(c);
         },
         "ciba_request_object_exp"},
        {"iat in the future", "pk",
         [&](Claims_ c) {
             // One second more than the leeway allows for a client whose clock runs ahead.
             c["iat"] = Now() + 61;
             return rs(c);
         },
         "ciba_request_object_iat"},
        {"nbf in the future", "pk",
         [&](Claims_ c) {
             // nbf has no check name of its own; its refusals appear under that of iat.
             c["nbf"] = Now() + 61;
             return rs(c);
         },
         "ciba_request_object_iat"},
        {"no nbf", "pk",
         [&](Claims_ c) {
             // nbf is required: leaving it out is refused, not read as valid from the start.
             c.erase("nbf");
             return rs(c);
         },
         "ciba_request_object_iat"},
        {"no jti", "pk",
         [&](Claims_ c) {
             // Without a jti the object could not be recognised when it is sent again, so the
             // claim is required.
             c.erase("jti");
             return rs(c);
         },
         "ciba_request_object_jti"},
        {"a parameter of another type", "pk",
         [&](Claims_ c) {
             // The number inside is valid, but a list is not accepted where a parameter must be a
             // text. The object as a whole is refused, before the login hint rule is reached.
             c["login_hint"] = boost::json::array{"MSISDN:79001234567"};
             return rs(c);
         },
         "ciba_request_object"},
        // Inside, the parameters meet the same rules as in the form.
        {"requested_expiry negative", "pk",
         [&](Claims_ c) {
             // A JSON number is allowed for this parameter, so -5 gets past the type check and
             // fails the range from 1 to 3600.
             c["requested_expiry"] = -5;
             return rs(c);
         },
         "ciba_requested_expiry"},
        {"requested_expiry a fraction", "pk",
         [&](Claims_ c) {
             c["requested_expiry"] = 1.5;
             return rs(c);
         },
         "ciba_requested_expiry"},
        {"requested_expiry true", "pk",
         [&](Claims_ c) {
             // A boolean is neither a number nor a text. It fails as a wrong type, hence the
             // general check instead of ciba_requested_expiry.
             c["requested_expiry"] = true;
             return rs(c);
         },
         "ciba_request_object"},
        {"scope without openid inside", "pk",
         [&](Claims_ c) {
             c["scope"] = "mc_authn";
             return rs(c);
         },
         "ciba_scope", "invalid_scope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = RunForm(c.client, RequestForm(c.make(Claims(c.client))));
        if (r) {
            ADD_FAILURE() << "accepted";
            continue;
        }
        // status, code and check are compared separately, so a rule that refuses for the wrong
        // reason fails here too.
        const auto got = RefusalOf(r.error());
        EXPECT_EQ(got.status, 400);
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.check, c.check) << r.error().Message();
    }
}

// Times within the 60 s leeway are accepted; an aud list holding the issuer is too.
TEST_F(BackchannelRequestTest, RequestObjectLeewayAndAudienceList) {
    auto c = Claims("pk");
    // One second inside the limit on each of the three times; the refusal table uses 61 for the
    // other side.
    c["exp"] = Now() - 59;
    c["iat"] = Now() + 59;
    c["nbf"] = Now() + 59;
    // The issuer stands second, so the whole list has to be searched and not just its first entry.
    c["aud"] = boost::json::array{"https://other.example", kIssuer};
    c["requested_expiry"] = "600";
    auto r = RunForm("pk", RequestForm(Sign(c, "RS256", TestKeys().a, "k1")));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->requestedExpiry, 600) << "a text of digits";
}

// A request object is accepted once: the same one again is a replay, for as long as it is valid.
TEST_F(BackchannelRequestTest, RequestObjectReplayed) {
    const auto claims = Claims("pk");
    // Signed once, so both calls below send exactly the same bytes.
    const std::string jwt = Sign(claims, "RS256", TestKeys().a, "k1");
    // The accepted call records the jti, which the next call depends on.
    ASSERT_TRUE(RunForm("pk", RequestForm(jwt)));
    auto again = RunForm("pk", RequestForm(jwt));
    ASSERT_FALSE(again);
    EXPECT_EQ(RefusalOf(again.error()).check, "ciba_request_object_jti");
    EXPECT_EQ(again.error().Message(), "the request object was used already");
    // Another client may use the same jti.
    auto other = Claims("poll");
    // Puts pk's used jti into an object that poll signs itself. It is accepted because used ids
    // count per client, so two clients cannot block each other by picking equal ids.
    other["jti"] = claims.at("jti");
    EXPECT_TRUE(RunForm("poll", RequestForm(SignHS(other))));
}

// Parameters beside a request object are refused, not merged: the signed request stays as signed.
TEST_F(BackchannelRequestTest, ParametersBesideTheRequestObject) {
    // Each value would be valid in a plain form, the expiry of 5 included, so it is their presence
    // beside the object that is refused.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"login_hint", "MSISDN:79009999999"}, {"scope", "openid"}, {"requested_expiry", "5"}}) {
        SCOPED_TRACE(key);
        // Fresh claims on each pass give a new jti, which rules out a replay as the reason.
        auto r = RunForm("poll", RequestForm(SignHS(Claims("poll")), {Set(key, value)}));
        ASSERT_FALSE(r);
        EXPECT_EQ(RefusalOf(r.error()).check, "ciba_request_object");
        EXPECT_EQ(diagnosis::Find(r.error())->received, key + " beside it");
    }
    // What client authentication sends beside it is no request parameter.
    EXPECT_TRUE(RunForm(
        "poll", RequestForm(SignHS(Claims("poll")), {Set("client_secret", "x"), Set("client_id", "poll")})));
    // Without a verifier request objects are refused.
    rules_.requestObjects = nullptr;
    // The same kind of object was accepted just above; the one thing that changed is the absent
    // verifier.
    auto r = RunForm("poll", RequestForm(SignHS(Claims("poll"))));
    ASSERT_FALSE(r);
    EXPECT_EQ(RefusalOf(r.error()).check, "ciba_request_object");
}

// A key found by kid is kept: the next request object with it fetches nothing.
TEST_F(BackchannelRequestTest, RequestObjectKeyCachedByKid) {
    // This call and the next carry different jtis, so the second is a new request and not a
    // replay, and it reaches the key lookup.
    ASSERT_TRUE(RunForm("pk", RequestForm(Sign(Claims("pk"), "RS256", TestKeys().a, "k1"))));
    ASSERT_TRUE(RunForm("pk", RequestForm(Sign(Claims("pk"), "RS256", TestKeys().a, "k1"))));
    // Two accepted requests and one fetch: the second took its key from the cache.
    EXPECT_EQ(http_->Requests().size(), 1u);
    // A cached key is kept for its alg only: PS256 under another kid fetches again.
    ASSERT_TRUE(RunForm("pk", RequestForm(Sign(Claims("pk"), "PS256", TestKeys().a, "k1-ps"))));
    // The first fetch already brought the whole key set, k1-ps included, but just the key in use
    // was kept, so the second kid costs another fetch.
    EXPECT_EQ(http_->Requests().size(), 2u);
}

TEST_F(BackchannelRequestTest, RequestObjectKeySetUnreachable) {
    // The order matters: the second pass empties keySets_ for good, while down_ is set anew on
    // each pass. The first pass fails without a reply, the second gets a 404 from the handler.
    for (const bool down : {true, false}) {
        SCOPED_TRACE(down ? "down" : "404");
        down_ = down;
        if (!down) keySets_.clear();
        // The key is the one pk publishes and the object is valid, so the unreachable key set is
        // what refuses it. Nothing has been cached before, since no call in this test succeeds.
        auto r = RunForm("pk", RequestForm(Sign(Claims("pk"), "ES256", TestKeys().ec)));
        ASSERT_FALSE(r);
        EXPECT_EQ(RefusalOf(r.error()).check, "ciba_request_object_key");
        const auto* d = diagnosis::Find(r.error());
        // Names the algorithm and the address looked up, enough to find the failing key set from
        // the diagnosis.
        EXPECT_EQ(d->expected, "a ES256 key in the key set at https://pk.example/jwks");
        EXPECT_EQ(d->received, down ? "no reply" : "status 404");
    }
}

// The jti store is bounded: when it is full new request objects are refused, not old ids evicted.
TEST_F(BackchannelRequestTest, RequestObjectJtiStoreFull) {
    // Room for two ids. Both this store and the verifier below are locals that must stay alive
    // while rules_ points to them, that is for all calls in this test.
    clientauth::JtiStore small{time_, &budget_, 2};
    RequestObjectVerifier verifier{fetcher_, small, time_, cache_};
    rules_.requestObjects = &verifier;
    ASSERT_TRUE(RunForm("poll", RequestForm(SignHS(Claims("poll")))));
    ASSERT_TRUE(RunForm("poll", RequestForm(SignHS(Claims("poll")))));
    // The third object has an unused jti and valid claims; it is refused because its id cannot be
    // remembered. Accepting it would leave a replay unnoticed.
    auto r = RunForm("poll", RequestForm(SignHS(Claims("poll"))));
    ASSERT_FALSE(r);
    EXPECT_EQ(RefusalOf(r.error()).check, "ciba_request_object_jti");
    // Still the first two: the refused id was not added, and neither of the others made way for
    // it.
    EXPECT_EQ(small.Size(), 2u);
    // Once the first ones expire (exp + leeway) there is room again.
    time_.Elapse(std::chrono::seconds(300 + 61));
    // Made after the clock moved. The earlier objects expire 300 seconds after their making and
    // count for 60 more; at 361 seconds their ids may go, and claims made before the move would be
    // refused as expired.
    auto later = Claims("poll");
    EXPECT_TRUE(RunForm("poll", RequestForm(SignHS(later))))
        << "the wall clock moved too: the claims are fresh";
}

// ---- id_token_hint ----

// The service's keys: k.a under sigKey for RS256 and PS256, the EC key under sigKey-es256.
crypt::KeyHandle ServiceKeyOf(std::string_view kid, crypt::SigAlg alg) {
    // The kid and the algorithm have to match together, so a known kid with another algorithm,
    // such as sigKey with HS256, finds no key.
    if (kid == "sigKey" && (alg == crypt::SigAlg::RS256 || alg == crypt::SigAlg::PS256)) return TestKeys().a;
    if (kid == "sigKey-es256" && alg == crypt::SigAlg::ES256) return TestKeys().ec;
    // An empty handle stands for no such key and must lead to a refusal, as the row with kid k9
    // expects.
    return nullptr;
}

// An ID token as the flows issue it, for client (its exp, in 2023, is long past).
std::string Issued(std::string client, std::string host = std::string(kIssuer)) {
    ManualTimeSource clock;
    // The values are positional. The client ends up as aud, host as iss and pcr-7 as sub, which
    // the assertions below rely on.
    const idtoken::Params p{
        "n", std::move(client), std::string(kMSISDN), std::move(host), "at", "pcr-7", "SIM_OK", clock.Wall(),
        1};
    // Signed with the key that ServiceKeyOf returns for sigKey, so the token verifies as the
    // service's own.
    return idtoken::Get(p, TestKeys().a, clock).value();
}

// Keeps no state of its own. Signed makes the tokens that Issued cannot, with a free choice of
// header, algorithm and key.
class IDTokenHintTest : public ::testing::Test {
  protected:
    static std::string Signed(const boost::json::object& header, std::string_view alg,
                              const crypt::KeyHandle& key, std::string_view aud = "poll") {
        // Holds just three claims. Tokens built from it show that a hint is accepted without an
        // exp or a hashed login hint.
        const boost::json::object claims{
            {"iss", kIssuer}, {"aud", boost::json::array{aud}}, {"sub", "pcr-9"}};
        return crypt::SignCompact(header, boost::json::serialize(claims), alg, key).value();
    }
    // Defaults to poll, so a token issued to ping is refused unless the caller names ping.
    static Result<IDTokenHintClaims> Verify(std::string_view token, std::string_view client = "poll") {
        return VerifyIDTokenHint(token, ServiceKeyOf, kIssuer, client);
    }
};

TEST_F(IDTokenHintTest, TheServicesOwnTokensNameTheirSubscriber) {
    auto rs = Verify(Issued("poll"));
    ASSERT_TRUE(rs) << rs.error().Message();
    EXPECT_EQ(rs->sub, "pcr-7");
    EXPECT_EQ(rs->hashedLoginHint.size(), 64u);
    auto es = Verify(Signed({{"kid", "sigKey-es256"}}, "ES256", TestKeys().ec));
    ASSERT_TRUE(es) << es.error().Message();
    EXPECT_EQ(es->sub, "pcr-9");
    // A token without this claim still verifies; the field is then empty, so a caller must not
    // count on it.
    EXPECT_EQ(es->hashedLoginHint, "");
}

TEST_F(IDTokenHintTest, Refusals) {
    std::string tampered = Issued("poll");
    // Position + 1 is the first character of the claims part, so + 5 is its fifth. Flipping its
    // lowest bit changes the claims and leaves header and signature as they were.
    tampered[tampered.find('.') + 5] ^= 1;
    // The results are computed while the table is built. For the unknown kid and the missing kid
    // the signing key is the right one, so the header alone is at fault; for the other key under
    // sigKey the header is right and the signature is not.
    const std::vector<std::pair<const char*, Result<IDTokenHintClaims>>> cases = {
        {"issued to another client", Verify(Issued("ping"))},
        {"issued by another origin", Verify(Issued("poll", "https://other.example"))},
        {"claims altered", Verify(tampered)},
        {"another key under the service's kid", Verify(Signed({{"kid", "sigKey"}}, "RS256", TestKeys().b))},
        {"a kid the service never had", Verify(Signed({{"kid", "k9"}}, "RS256", TestKeys().a))},
        {"no kid", Verify(Signed({}, "RS256", TestKeys().a))},
        {"HS256",
         Verify(crypt::SignCompact({{"kid", "sigKey"}}, R"({"iss":"x"})", "HS256", kSecret).value())},
        {"not a JWS", Verify("not-a-token")},
    };
    for (const auto& [name, result] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(result);
    }
    // The table asks just for a failure; this line also fixes the reason for the wrong audience,
    // which the next test expects to find as the diagnosis cause.
    EXPECT_EQ(Verify(Issued("ping")).error().Message(), "aud does not hold the client id poll");
}

// As the backchannel request's verifier: the hint's subscriber, or invalid_request with the reason.
TEST_F(BackchannelRequestTest, IDTokenHintThroughTheServiceVerifier) {
    // Replaces the fixture's "idt:" stub with the real check, so hints here are signed tokens.
    rules_.verifyIDTokenHint = [](std::string_view token, const clients::Client& c) -> Result<std::string> {
        // MNO_TRY hands a failure back to the parser, which is how the verifier's reason becomes
        // the cause asserted below.
        MNO_TRY(auto claims, VerifyIDTokenHint(token, ServiceKeyOf, kIssuer, c.id));
        // sub is a bare reference, here pcr-7; the prefix gives it the same form as a PCR login
        // hint.
        return "PCR:" + claims.sub;
    };
    auto ok = Run("poll", {Remove("login_hint"), Set("id_token_hint", Issued("poll"))});
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(ok->subscriber, "PCR:pcr-7");
    // Correctly signed by the service, but issued to ping, so the audience is what poll is refused
    // for.
    auto foreign = Run("poll", {Remove("login_hint"), Set("id_token_hint", Issued("ping"))});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(RefusalOf(foreign.error()).check, "ciba_id_token_hint");
    EXPECT_EQ(diagnosis::Find(foreign.error())->cause, "aud does not hold the client id poll");
}

}  // namespace
}  // namespace mno::ciba
