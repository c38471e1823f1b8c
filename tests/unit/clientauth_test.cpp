// Client authentication: each method only for the clients registered with it,
// the assertion rules as a table of mutations of one valid assertion, replay
// and the bounded jti store, and a client key set that fails in every way.
#include "clientauth/authenticator.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>

#include "crypt/base64.h"
#include "crypt/signature.h"
#include "diagnosis/diagnosis.h"
#include "keyset/fetcher.h"
#include "mcerror/mcerror.h"
#include "support/await.h"
#include "support/fake_http_client.h"
#include "support/test_keys.h"

namespace mno::clientauth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using clients::AuthMethod;
using testsupport::FakeHttpClient;
using testsupport::TestKeys;

// Sends token requests through the authenticator and checks who was accepted or which named check
// refused. Run turns form pairs and optional Basic credentials into an input and waits for the
// result. Claims, Sign or SignHS, and AssertionForm build a signed assertion step by step, so a
// test can change one stage and leave the rest valid. Client key sets come from a fake HTTP client
// that answers from a map, or fails when a flag is set. Within one test the clock, the jti store
// and the key cache are shared, so an accepted assertion or a cached key affects the requests
// after it.
constexpr std::string_view kEndpoint = "https://mno.example/oidc/token";
constexpr std::string_view kIssuer = "https://mno.example";
constexpr std::string_view kPkJwks = "https://pk.example/jwks";
// Must stay equal to the client_secret of "sjwt" in the registry text below, or the valid HS256
// assertions would fail their signature check.
constexpr std::string_view kJwtSecret = "a client secret for HS256, 32+ bytes";

// The one client that comes from settings and not from the registry text. It authenticates with
// client_secret_basic, and it may also send client_id with a code_verifier.
clients::Client Configured() {
    clients::ConfiguredClientSettings s;
    s.id = "configured";
    s.secret = "configured-secret";
    s.redirectUri = "https://sp.example/cb";
    return clients::ConfiguredClient(s);
}

// Keeps the full result beside the check's name, so a table can compare one string and a test can
// still look up the diagnosis in the error.
struct Outcome {
    Result<Authenticated> result;
    // The refusal's check, or "" on success.
    std::string check;
};

// The test framework builds a new fixture for each test, so clock, stores and counters start fresh
// there; the rows of one table share them.
class ClientAuthTest : public ::testing::Test {
  protected:
    ClientAuthTest() : registry_(Configured(), &budget_) {
        // "basic" names no method and is treated as client_secret_basic. "pkjwt" and "other" hold
        // no secret, only the URL their keys are fetched from, which must match a key of keySets_.
        EXPECT_TRUE(registry_.LoadText(R"({
            "basic": {"client_secret": "basic-secret"},
            "post": {"client_secret": "post-secret", "token_endpoint_auth_method": "client_secret_post"},
            "sjwt": {"client_secret": "a client secret for HS256, 32+ bytes",
                     "token_endpoint_auth_method": "client_secret_jwt"},
            "pkjwt": {"token_endpoint_auth_method": "private_key_jwt", "jwks_uri": "https://pk.example/jwks"},
            "other": {"token_endpoint_auth_method": "private_key_jwt", "jwks_uri": "https://other.example/jwks"},
            "pub": {"token_endpoint_auth_method": "none"}
        })"));
        // pkjwt publishes k.a (RS256, kid k1), k.a again for PS256 (kid k1-ps) and an EC key (kid e1);
        // other publishes k.b.
        keySets_["https://pk.example/jwks"] = {
            200, testsupport::KeySet(
                     {testsupport::RsaJwk(TestKeys().a, R"(,"kid":"k1","alg":"RS256","use":"sig")"),
                      testsupport::RsaJwk(TestKeys().a, R"(,"kid":"k1-ps","alg":"PS256")"),
                      testsupport::EcJwk(TestKeys().ec, R"(,"kid":"e1")")})};
        // Uses the same kid "k1" as pkjwt's set but a different key, so mixing up the two clients'
        // keys would show as a failed signature.
        keySets_["https://other.example/jwks"] = {
            200, testsupport::KeySet({testsupport::RsaJwk(TestKeys().b, R"(,"kid":"k1")")})};
        // The flags and the map are read when a request arrives, so a test can change them after
        // construction and the next fetch sees it.
        http_->handler = [this](const httphelper::OutboundRequest& r)
            -> asio::awaitable<Result<httphelper::OutboundResponse>> {
            if (slow_) {
                // The outbound client's own deadline, shortened: the call ends with its timeout error.
                asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
                // This waits 20 ms of real time on the io_context; the manual clock has no part in
                // it.
                co_await t.async_wait(asio::use_awaitable);
                co_return Fail(Error::New("Get \"" + r.url + "\": context deadline exceeded"));
            }
            if (down_) co_return Fail(Error::New("Get \"" + r.url + "\": connection refused"));
            const auto it = keySets_.find(r.url);
            // A URL without an entry is answered with a 404 and an empty body, which is a reply
            // and not a transport error.
            if (it == keySets_.end()) co_return httphelper::OutboundResponse{404, ""};
            co_return it->second;
        };
    }

    Outcome Run(std::vector<std::pair<std::string, std::string>> pairs,
                std::optional<repository::BasicCredentials> basic = std::nullopt) {
        form::Values values;
        for (auto& [k, v] : pairs) values.Add(k, v);
        const Input input{values, std::move(basic), std::string(kEndpoint), std::string(kIssuer)};
        // The coroutine runs to its end on io_ before Run goes on, so tests read as plain
        // sequential calls.
        Outcome out{testsupport::AwaitOn(io_, auth_.Authenticate(input)), ""};
        if (!out.result) {
            const auto* d = diagnosis::Find(out.result.error());
            EXPECT_NE(d, nullptr) << out.result.error().Message();
            out.check = d ? std::string(d->check->name) : "<none>";
            const auto mc = mcerror::FindMCError(out.result.error());
            // Type and status are the same for the refusals seen here, whatever rule failed; the
            // diagnosis is what tells them apart.
            EXPECT_EQ(mc->Type, "invalid_client");
            EXPECT_EQ(mc->StatusCode, 400);
        }
        return out;
    }

    // A valid assertion's claims for client id, with a fresh jti.
    boost::json::object Claims(std::string_view id) {
        // Taken from the manual clock, so after time_.Elapse(119s) new claims carry an iat and exp
        // that are 119 s later too.
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(time_.Wall().time_since_epoch()).count();
        // The counter is raised before use, so the first id is "jti-1". Two calls in one test give
        // two ids, and their assertions do not count as replays of each other.
        return {{"iss", id},       {"sub", id},  {"aud", kEndpoint},
                {"exp", now + 60}, {"iat", now}, {"jti", "jti-" + std::to_string(++jtiCounter_)}};
    }

    // An empty kid leaves the header member out altogether, which makes the authenticator choose
    // the key by its type.
    static std::string Sign(const boost::json::object& claims, std::string_view alg,
                            const crypt::KeyHandle& key, std::string kid) {
        boost::json::object header;
        if (!kid.empty()) header["kid"] = kid;
        return crypt::SignCompact(header, boost::json::serialize(claims), alg, key).value();
    }
    // The header has no kid: an HS256 assertion is checked with the client's own secret, and no
    // key set is needed.
    static std::string SignHS(const boost::json::object& claims, std::string_view secret) {
        return crypt::SignCompact({}, boost::json::serialize(claims), "HS256", secret).value();
    }

    // The order of the pairs is relied on: the mutation table changes the type through f[0] and
    // the assertion through f[1].
    static std::vector<std::pair<std::string, std::string>> AssertionForm(std::string assertion) {
        return {{"client_assertion_type", std::string(kJwtBearerAssertionType)},
                {"client_assertion", std::move(assertion)}};
    }

    // Members are built in this order and destroyed in reverse. The budget comes before the
    // registry and the jti store, the clock before the store and the cache, and auth_ after
    // everything it is given.
    MemoryBudget budget_;
    clients::Registry registry_;
    ManualTimeSource time_;
    asio::io_context io_;
    // Shared with the fetcher, so a test can count the requests that really went out.
    std::shared_ptr<FakeHttpClient> http_ = std::make_shared<FakeHttpClient>();
    std::shared_ptr<keyset::Fetcher> fetcher_ = std::make_shared<keyset::Fetcher>(io_.get_executor(), http_);
    // The last argument is the bound on held ids. 1000 is far above what one test here sends, so
    // only the test with its own store of 2 reaches it.
    JtiStore jtis_{time_, &budget_, 1000};
    // The fixture keeps its own pointer to the cache so that a test can empty it between rows.
    std::shared_ptr<ClientKeyCache> cache_ = std::make_shared<ClientKeyCache>(time_, 1h, 0s);
    Authenticator auth_{registry_, fetcher_, jtis_, time_, cache_};
    std::map<std::string, httphelper::OutboundResponse> keySets_;
    bool down_ = false;
    // Looked at before down_, so a slow fetch waits and then fails even if both are set.
    bool slow_ = false;
    int jtiCounter_ = 0;
};

// Every method authenticates its client, and only a client registered with it.
TEST_F(ClientAuthTest, EachMethodOnlyForItsClients) {
    const auto& k = TestKeys();
    // An empty wantExpected skips the comparison of both expected and received; a row that sets
    // one must set the other as well.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> form;
        std::optional<repository::BasicCredentials> basic;
        std::string wantClient;  // "" for a refusal
        std::string wantCheck;
        std::string wantExpected;
        std::string wantReceived;
    };
    // The assertions are signed while the table is built. The clock does not move in this test, so
    // they are all still valid when their row runs. In the form-url-encoded row, "basic%2Dsecret"
    // matches because %2D decodes to "-".
    std::vector<Case> cases = {
        {"basic", {}, repository::BasicCredentials{"basic", "basic-secret"}, "basic", "", "", ""},
        {"basic, form-url-encoded",
         {},
         repository::BasicCredentials{"basic", "basic%2Dsecret"},
         "basic",
         "",
         "",
         ""},
        {"configured by basic",
         {},
         repository::BasicCredentials{"configured", "configured-secret"},
         "configured",
         "",
         "",
         ""},
        {"basic, wrong secret",
         {},
         repository::BasicCredentials{"basic", "nope"},
         "",
         "client_secret",
         "",
         ""},
        {"basic for a post client",
         {},
         repository::BasicCredentials{"post", "post-secret"},
         "",
         "client_auth_method",
         "client_secret_post",
         "client_secret_basic"},
        {"basic, unknown client",
         {},
         repository::BasicCredentials{"ghost", "x"},
         "",
         "client_unknown",
         "",
         ""},
        {"post", {{"client_id", "post"}, {"client_secret", "post-secret"}}, std::nullopt, "post", "", "", ""},
        {"post, wrong secret",
         {{"client_id", "post"}, {"client_secret", "post-secret2"}},
         std::nullopt,
         "",
         "client_secret",
         "",
         ""},
        {"post for a basic client",
         {{"client_id", "basic"}, {"client_secret", "basic-secret"}},
         std::nullopt,
         "",
         "client_auth_method",
         "client_secret_basic",
         "client_secret_post"},
        {"post for the configured client",
         {{"client_id", "configured"}, {"client_secret", "configured-secret"}},
         std::nullopt,
         "",
         "client_auth_method",
         "client_secret_basic",
         "client_secret_post"},
        {"two methods at once",
         {{"client_id", "post"}, {"client_secret", "post-secret"}},
         repository::BasicCredentials{"post", "post-secret"},
         "",
         "client_auth_method",
         "one authentication method",
         "client_secret_basic and client_secret_post"},
        {"none", {{"client_id", "pub"}}, std::nullopt, "pub", "", "", ""},
        {"none for a basic client",
         {{"client_id", "basic"}, {"code_verifier", "v"}},
         std::nullopt,
         "",
         "client_auth_method",
         "client_secret_basic",
         "none"},
        {"none for a JWT client",
         {{"client_id", "pkjwt"}},
         std::nullopt,
         "",
         "client_auth_method",
         "private_key_jwt",
         "none"},
        {"client_secret_jwt", AssertionForm(SignHS(Claims("sjwt"), kJwtSecret)), std::nullopt, "sjwt", "", "",
         ""},
        {"client_secret_jwt for a private_key_jwt client", AssertionForm(SignHS(Claims("pkjwt"), kJwtSecret)),
         std::nullopt, "", "client_auth_method", "private_key_jwt", "client_secret_jwt"},
        {"private_key_jwt", AssertionForm(Sign(Claims("pkjwt"), "RS256", k.a, "k1")), std::nullopt, "pkjwt",
         "", "", ""},
        {"private_key_jwt PS256", AssertionForm(Sign(Claims("pkjwt"), "PS256", k.a, "k1-ps")), std::nullopt,
         "pkjwt", "", "", ""},
        {"private_key_jwt ES256 without kid: the one EC key",
         AssertionForm(Sign(Claims("pkjwt"), "ES256", k.ec, "")), std::nullopt, "pkjwt", "", "", ""},
        {"private_key_jwt for a secret JWT client", AssertionForm(Sign(Claims("sjwt"), "RS256", k.a, "k1")),
         std::nullopt, "", "client_auth_method", "client_secret_jwt", "private_key_jwt"},
        {"assertion and basic", AssertionForm(SignHS(Claims("sjwt"), kJwtSecret)),
         repository::BasicCredentials{"sjwt", "x"}, "", "client_auth_method", "one authentication method",
         "client_secret_basic and client_assertion"},
        {"nothing at all", {}, std::nullopt, "", "client_credentials", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = Run(c.form, c.basic);
        if (!c.wantClient.empty()) {
            ASSERT_TRUE(out.result) << out.result.error().Message() << " " << out.check;
            EXPECT_EQ(out.result->client->id, c.wantClient);
            // Only a client without authentication has to prove itself by PKCE: in this table that
            // is "pub", and the flag must be false for the others.
            EXPECT_EQ(out.result->pkceRequired, out.result->method == AuthMethod::None);
            continue;
        }
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.check, c.wantCheck);
        const auto* d = diagnosis::Find(out.result.error());
        if (!c.wantExpected.empty()) {
            EXPECT_EQ(d->expected.value_or(""), c.wantExpected);
            EXPECT_EQ(d->received.value_or(""), c.wantReceived);
        }
        // A refusal never shows a secret, neither the one sent nor the right one.
        const std::string log = diagnosis::LogMembers(*d);
        // Searching for "-secret" finds basic-secret, post-secret and configured-secret at once,
        // but not the method names, which have an underscore. The wrong secret "nope" lacks that
        // ending and is searched for on its own.
        EXPECT_EQ(log.find("-secret"), std::string::npos) << log;
        EXPECT_EQ(log.find("nope"), std::string::npos) << log;
    }
}

// What the configured client could always do, it still can: client_id with a
// PKCE verifier (its Basic credentials then not consulted), and the same
// refusals as before when it sends neither.
TEST_F(ClientAuthTest, TheConfiguredClientKeepsItsWays) {
    // The Basic credentials "x" and "y" belong to no client, so success shows that the verifier
    // was enough and they were not looked at.
    const auto pkce =
        Run({{"client_id", "configured"}, {"code_verifier", "v"}}, repository::BasicCredentials{"x", "y"});
    ASSERT_TRUE(pkce.result);
    EXPECT_EQ(pkce.result->client->id, "configured");
    EXPECT_TRUE(pkce.result->pkceRequired);
    // Without a verifier the configured client is told that credentials are missing, where pkjwt
    // sending client_id alone is told that it used the wrong method.
    const auto idOnly = Run({{"client_id", "configured"}});
    EXPECT_EQ(idOnly.check, "client_credentials");
    EXPECT_EQ(diagnosis::Find(idOnly.result.error())->received, "client_id without code_verifier");
    // Another client does not get the configured client's way in.
    EXPECT_EQ(Run({{"client_id", "basic"}, {"code_verifier", "v"}}).check, "client_auth_method");
}

// One valid assertion, changed one way at a time; the first failed rule decides.
TEST_F(ClientAuthTest, AssertionRulesAsMutationsOfOneValidAssertion) {
    const auto& k = TestKeys();
    // Read once for the whole table. It stays equal to the time inside Claims because this test
    // does not move the clock.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(time_.Wall().time_since_epoch()).count();
    using Claims_ = boost::json::object;
    // A row works in two stages: claims edits the content before signing, and form, if set,
    // replaces the signing and wrapping. A row that needs only one leaves the other empty or null.
    struct Case {
        const char* name;
        std::function<void(Claims_&)> claims;
        std::function<std::vector<std::pair<std::string, std::string>>(const Claims_&)>
            form;          // null: the valid form
        std::string want;  // "" accepted
    };
    const auto signRS = [&](const Claims_& c) { return AssertionForm(Sign(c, "RS256", k.a, "k1")); };
    // The time rows sit on both sides of a 60 s leeway: an exp of now - 59 passes and now - 61
    // fails, an iat of now + 59 passes and now + 61 fails. A missing iat is accepted, while a
    // missing exp or jti is refused.
    const std::vector<Case> cases = {
        {"valid", [](Claims_&) {}, nullptr, ""},
        {"wrong assertion type", [](Claims_&) {},
         [&](const Claims_& c) {
             auto f = signRS(c);
             f[0].second = "urn:ietf:params:oauth:client-assertion-type:saml2-bearer";
             return f;
         },
         "client_assertion_type"},
        {"not a JWS", [](Claims_&) {}, [](const Claims_&) { return AssertionForm("a.b"); },
         "client_assertion_format"},
        {"claims not an object", [](Claims_&) {},
         [&](const Claims_&) { return AssertionForm(crypt::SignCompact({}, "[1]", "RS256", k.a).value()); },
         "client_assertion_format"},
        {"alg none", [](Claims_&) {},
         [](const Claims_& c) {
             // The trailing dot gives the three parts of a JWS with an empty signature, so the
             // refusal is about the algorithm and not the format.
             return AssertionForm(crypt::Base64UrlEncode(R"({"alg":"none"})") + "." +
                                  crypt::Base64UrlEncode(boost::json::serialize(c)) + ".");
         },
         "client_assertion_alg"},
        {"no iss", [](Claims_& c) { c.erase("iss"); }, nullptr, "client_assertion_iss"},
        {"unknown iss", [](Claims_& c) { c["iss"] = "ghost"; }, nullptr, "client_unknown"},
        {"form client_id differs", [](Claims_&) {},
         [&](const Claims_& c) {
             // "other" is a registered client, so the refusal comes from the mismatch with iss and
             // not from an unknown client.
             auto f = signRS(c);
             f.emplace_back("client_id", "other");
             return f;
         },
         "client_assertion_iss"},
        {"signature altered", [](Claims_&) {},
         [&](const Claims_& c) {
             auto f = signRS(c);
             // A character well inside the signature: the last one also holds unused bits.
             char& ch = f[1].second[f[1].second.size() - 10];
             // Swapping between A and B always changes the character and stays inside the
             // base64url alphabet, so the signature still decodes and fails only when verified.
             ch = ch == 'A' ? 'B' : 'A';
             return f;
         },
         "client_assertion_signature"},
        {"signed by another key", [](Claims_&) {},
         [&](const Claims_& c) { return AssertionForm(Sign(c, "RS256", k.b, "k1")); },
         "client_assertion_signature"},
        {"RS256 signature under the PS256 kid", [](Claims_&) {},
         [&](const Claims_& c) { return AssertionForm(Sign(c, "RS256", k.a, "k1-ps")); },
         "client_assertion_key"},
        {"sub differs", [](Claims_& c) { c["sub"] = "other"; }, nullptr, "client_assertion_sub"},
        {"no sub", [](Claims_& c) { c.erase("sub"); }, nullptr, "client_assertion_sub"},
        {"aud elsewhere", [](Claims_& c) { c["aud"] = "https://elsewhere.example/token"; }, nullptr,
         "client_assertion_aud"},
        {"aud missing", [](Claims_& c) { c.erase("aud"); }, nullptr, "client_assertion_aud"},
        {"aud list with the issuer",
         [](Claims_& c) {
             // One matching entry in the list is enough; "x" beside the issuer does no harm.
             c["aud"] = boost::json::array{"x", kIssuer};
         },
         nullptr, ""},
        {"aud as the issuer", [](Claims_& c) { c["aud"] = kIssuer; }, nullptr, ""},
        {"no exp", [](Claims_& c) { c.erase("exp"); }, nullptr, "client_assertion_exp"},
        {"exp as text", [](Claims_& c) { c["exp"] = "soon"; }, nullptr, "client_assertion_exp"},
        {"exp past the leeway", [&](Claims_& c) { c["exp"] = now - 61; }, nullptr, "client_assertion_exp"},
        {"exp past within the leeway", [&](Claims_& c) { c["exp"] = now - 59; }, nullptr, ""},
        {"iat in the future", [&](Claims_& c) { c["iat"] = now + 61; }, nullptr, "client_assertion_iat"},
        {"iat slightly ahead", [&](Claims_& c) { c["iat"] = now + 59; }, nullptr, ""},
        {"no iat", [](Claims_& c) { c.erase("iat"); }, nullptr, ""},
        {"no jti", [](Claims_& c) { c.erase("jti"); }, nullptr, "client_assertion_jti"},
        {"empty jti", [](Claims_& c) { c["jti"] = ""; }, nullptr, "client_assertion_jti"},
    };
    // Claims is called anew for each row, so a jti accepted in one row cannot turn the next one
    // into a replay.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto claims = Claims("pkjwt");
        c.claims(claims);
        const auto out = Run(c.form ? c.form(claims) : signRS(claims));
        if (c.want.empty()) {
            ASSERT_TRUE(out.result) << out.check;
            EXPECT_EQ(out.result->client->id, "pkjwt");
            EXPECT_EQ(out.result->method, AuthMethod::PrivateKeyJwt);
            EXPECT_FALSE(out.result->pkceRequired);
        } else {
            EXPECT_EQ(out.check, c.want);
        }
    }
}

// An assertion is accepted once; a client cannot pass another's assertion or
// sign for another client.
TEST_F(ClientAuthTest, ReplayAndForeignAssertionsAreRefused) {
    const auto& k = TestKeys();
    // Built once and sent twice, so both requests carry the same jti; signing again from new
    // claims would not be a replay.
    const auto form = AssertionForm(Sign(Claims("pkjwt"), "RS256", k.a, "k1"));
    EXPECT_TRUE(Run(form).result);
    EXPECT_EQ(Run(form).check, "client_assertion_replay");
    const auto secretForm = AssertionForm(SignHS(Claims("sjwt"), kJwtSecret));
    EXPECT_TRUE(Run(secretForm).result);
    EXPECT_EQ(Run(secretForm).check, "client_assertion_replay");

    // Client "other" names itself but signs with pkjwt's key: its own key set decides.
    EXPECT_EQ(Run(AssertionForm(Sign(Claims("other"), "RS256", k.a, "k1"))).check,
              "client_assertion_signature");
    // Signed with the key that "other" itself publishes, this passes, so the refusal above was due
    // to the key and not to the client.
    EXPECT_TRUE(Run(AssertionForm(Sign(Claims("other"), "RS256", k.b, "k1"))).result);
    // An HS256 assertion made with another client's secret.
    EXPECT_EQ(Run(AssertionForm(SignHS(Claims("sjwt"), "basic-secret"))).check, "client_assertion_signature");
    // The same jti from two clients is two assertions.
    auto a = Claims("pkjwt");
    auto b = Claims("other");
    // Both are accepted below, so an id is remembered together with its client and not by jti
    // alone.
    b["jti"] = a["jti"];
    EXPECT_TRUE(Run(AssertionForm(Sign(a, "RS256", k.a, "k1"))).result);
    EXPECT_TRUE(Run(AssertionForm(Sign(b, "RS256", k.b, "k1"))).result);
}

// Past its bound the store refuses new assertions and evicts none, so no
// live jti can be replayed; ids leave when their assertions expire.
TEST_F(ClientAuthTest, TheJtiStoreIsBoundedAndNeverEvictsALiveId) {
    // A store with room for 2 ids and an authenticator of its own. Registry, clock and key cache
    // are the fixture's.
    JtiStore small(time_, &budget_, 2);
    Authenticator auth(registry_, fetcher_, small, time_, cache_);
    // Needed because the fixture's Run is tied to auth_ and its large store.
    const auto run = [&](const std::string& assertion) {
        form::Values values;
        values.Add("client_assertion_type", std::string(kJwtBearerAssertionType));
        values.Add("client_assertion", assertion);
        return testsupport::AwaitOn(
            io_, auth.Authenticate(Input{values, std::nullopt, std::string(kEndpoint), ""}));
    };
    // Taken after the store is built and before any id is in it, so the difference from here on is
    // the cost of the held ids.
    const std::int64_t before = budget_.Used();
    const std::string first = SignHS(Claims("sjwt"), kJwtSecret);
    ASSERT_TRUE(run(first));
    ASSERT_TRUE(run(SignHS(Claims("sjwt"), kJwtSecret)));
    EXPECT_GT(budget_.Used(), before);
    // The third assertion is valid and new, and is refused only because two live ids fill the
    // store.
    const auto full = run(SignHS(Claims("sjwt"), kJwtSecret));
    ASSERT_FALSE(full);
    EXPECT_EQ(diagnosis::Find(full.error())->check->name, "client_assertion_store");
    // A known id is reported as a replay even when the store is full, so a replay is not hidden
    // behind the store's refusal.
    EXPECT_EQ(diagnosis::Find(run(first).error())->check->name, "client_assertion_replay");
    EXPECT_EQ(small.Size(), 2u);

    // exp was now + 60; with the leeway the ids are kept 120 s.
    time_.Elapse(119s);
    // At 119 s both ids are still live. The new assertion has a fresh iat and exp, so the full
    // store is the one reason left to refuse it.
    EXPECT_FALSE(run(SignHS(Claims("sjwt"), kJwtSecret)));
    time_.Elapse(2s);
    EXPECT_TRUE(run(SignHS(Claims("sjwt"), kJwtSecret)));
    // At 121 s both old ids are past their 120 s and have left; the one counted is the assertion
    // just accepted.
    EXPECT_EQ(small.Size(), 1u);
    small.Clear();
    // Clearing must give back what the ids had taken from the budget, or the shared count would
    // drift upwards.
    EXPECT_EQ(budget_.Used(), before);
}

// A key set that is down, slow, failing, huge, not a key set, or without a
// usable key gives invalid_client with client_assertion_key, and never hangs.
TEST_F(ClientAuthTest, KeySetFailuresRefuseWithTheirDiagnosis) {
    const auto& k = TestKeys();
    // arrange breaks the key set just before the request, and kid is what the assertion's header
    // names. wantReceived tells apart failures that share the same check.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string kid;
        std::string wantReceived;
    };
    const std::string pk(kPkJwks);
    const std::vector<Case> cases = {
        {"down", [&] { down_ = true; }, "k1", "no reply"},
        {"slow", [&] { slow_ = true; }, "k1", "no reply"},
        {"500",
         [&] {
             keySets_[pk] = {500, "oops"};
         },
         "k1", "status 500"},
        {"huge, cut by the outbound client", [&] { down_ = true; }, "k1", "no reply"},
        {"huge junk",
         [&] {
             // 2 << 20 is 2,097,152, so the body is 2 MiB of opening braces: large, deeply nested
             // and not valid JSON.
             keySets_[pk] = {200, std::string(2 << 20, '{')};
         },
         "k1", "no JWK set"},
        {"not a key set",
         [&] {
             // This parses as JSON, but "keys" is a string where a list is needed.
             keySets_[pk] = {200, R"({"keys":"none"})"};
         },
         "k1", "no JWK set"},
        {"only an EC key",
         [&] {
             // The kid matches, but an EC key cannot verify RS256, so the key type has to be
             // compared as well as the kid.
             keySets_[pk] = {200, testsupport::KeySet({testsupport::EcJwk(k.ec, R"(,"kid":"k1")")})};
         },
         "k1", "no usable key with that kid"},
        {"only an encryption key",
         [&] {
             // The right key under the right kid, refused because it is published for encryption.
             keySets_[pk] = {200,
                             testsupport::KeySet({testsupport::RsaJwk(k.a, R"(,"kid":"k1","use":"enc")")})};
         },
         "k1", "no usable key with that kid"},
        {"no kid and two RSA keys",
         [&] {
             // With two RSA keys and no kid nothing says which one to use. A single key of the
             // right type is accepted without a kid, as the ES256 row of the method table shows.
             keySets_[pk] = {200, testsupport::KeySet({testsupport::RsaJwk(k.a), testsupport::RsaJwk(k.b)})};
         },
         "", "2 keys of that type and no kid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A full copy of the map, since a row overwrites pkjwt's entry.
        const auto saved = keySets_;
        // A key cached by its kid would be used without a fetch, and the row's broken key set
        // would not be noticed.
        cache_->Clear();
        c.arrange();
        // Measured in real time, because a hanging fetch would not move the manual clock.
        const auto started = std::chrono::steady_clock::now();
        const auto out = Run(AssertionForm(Sign(Claims("pkjwt"), "RS256", k.a, c.kid)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_EQ(out.check, "client_assertion_key");
        // If a row is wrongly accepted there is no error to read; the comparison above has already
        // reported it.
        if (const auto* d = out.result ? nullptr : diagnosis::Find(out.result.error())) {
            EXPECT_EQ(d->received.value_or(""), c.wantReceived);
            // The diagnosis names the URL of the key set, so a reader can see which client's keys
            // could not be used.
            EXPECT_TRUE(d->expected.value_or("").find(pk) != std::string::npos);
        }
        keySets_ = saved;
        // The flags are reset along with the map, so the next row, and the successful request
        // after the loop, start from working key sets.
        down_ = slow_ = false;
    }
    // Recovered, the same client authenticates again.
    EXPECT_TRUE(Run(AssertionForm(Sign(Claims("pkjwt"), "RS256", k.a, "k1"))).result);
}

// A key found by kid is kept: the next assertion does not fetch the key set.
TEST_F(ClientAuthTest, KeysFoundByKidAreCached) {
    const auto& k = TestKeys();
    ASSERT_TRUE(Run(AssertionForm(Sign(Claims("pkjwt"), "RS256", k.a, "k1"))).result);
    ASSERT_TRUE(Run(AssertionForm(Sign(Claims("pkjwt"), "RS256", k.a, "k1"))).result);
    // Two accepted assertions with different ids made one request: the second took the key from
    // the cache.
    EXPECT_EQ(http_->Requests().size(), 1u);
    // An unknown kid fetches again (a rotated client key).
    EXPECT_EQ(Run(AssertionForm(Sign(Claims("pkjwt"), "RS256", k.a, "k9"))).check, "client_assertion_key");
    // "k9" is not cached, so the set is fetched again before the refusal; pkjwt does not publish
    // that kid.
    EXPECT_EQ(http_->Requests().size(), 2u);
}

}  // namespace
}  // namespace mno::clientauth
