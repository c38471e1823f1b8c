// The two flows' domain steps, without a listener: what each step stores,
// schedules and answers, and where its failures point.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include <openssl/evp.h>
#include <boost/asio/io_context.hpp>

#include "common/form.h"
#include "common/time_source.h"
#include "crypt/base64.h"
#include "keyset/fetcher.h"
#include "mcerror/mcerror.h"
#include "notifier/service.h"
#include "personaldata/store.h"
#include "redirectflow/redirect_flow.h"
#include "requestobject/service.h"
#include "siflow/si_flow.h"
#include "state/stores.h"
#include "support/await.h"
#include "support/fake_http_client.h"
#include "support/test_keys.h"

namespace mno {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRedirect = "https://sp.example/cb";
constexpr std::string_view kNotify = "https://sp.example/notify";
constexpr std::string_view kHost = "https://mno.example";
// This one value is the configured client secret, the password in kCreds and the HMAC key in
// RequestObject. Change it here and all three still agree; a literal in any one place would break
// the token calls or the signature check.
constexpr std::string_view kSecret = "s3cret";

// Keeps what the flows hand to the notifier.
class FakeNotifier final : public notifier::Service {
  public:
    // Keeps a notification together with its delay, so a test can check both what was scheduled
    // and for when.
    struct Call {
        notifier::Notification n;
        std::int64_t delay;
    };
    // Records the call and returns at once. Nothing is sent and no timer runs, so a notification
    // due in 20 seconds can be checked as soon as the flow step has returned.
    void Notify(notifier::Notification n, std::int64_t delaySeconds) override {
        std::lock_guard lock(mu);
        calls.push_back({std::move(n), delaySeconds});
    }
    void Run() override {}
    // The delay is dropped here, so tests can check what an SMS notification holds but not when it
    // was due.
    void SMSOTPNotify(notifier::SMSOTPNotification n, std::int64_t) override {
        std::lock_guard lock(mu);
        sms.push_back(std::move(n));
    }
    void SMSOTPNotifyMegafon(notifier::MegafonSMSOTPNotification) override {}
    void Shutdown() override {}
    // This and the next three report an idle notifier whatever has been recorded; tests look at
    // calls and sms instead.
    std::size_t Running() const override { return 0; }
    std::size_t Waiting() const override { return 0; }
    std::vector<notifier::PendingNotification> Pending() const override { return {}; }
    std::size_t DropWaiting() override { return 0; }

    // Guards the two vectors while the flows append to them. The tests read them without the lock,
    // which relies on the flow step having finished first.
    std::mutex mu;
    std::vector<Call> calls;
    std::vector<notifier::SMSOTPNotification> sms;
};

// The tests assert on these numbers: tokens expire in 900 seconds, an SI authorization in 120, and
// its notification is delayed by 20. Two attempts leave one retry after a wrong code. The store
// lifetimes in Flows are separate literals and don't follow a change made here.
config::EnvConfig Settings() {
    config::EnvConfig c;
    c.ClientID = "client-1";
    c.ClientSecret = std::string(kSecret);
    c.PCR = "pcr-1";
    c.TokenTTLSeconds = 900;
    c.SIAuthTTLSeconds = 120;
    c.SINotifyDelaySeconds = 20;
    c.SMSOTPCode = "8605";
    c.SMSOTPAttemptsCount = 2;
    c.ClientSMSOTPNotificationURL = "https://sp.example/sms";
    return c;
}

// Both flows over real stores, a real data set and request-object service,
// and a fake notifier.
struct Flows {
    // The budget goes straight to the stores. Tests that aren't about the budget take the default
    // of 0, under which their codes and grants are stored; the budget test passes 1.
    explicit Flows(config::EnvConfig settings = Settings(), std::int64_t budgetBytes = 0)
        : cfg(std::make_shared<const config::EnvConfig>(std::move(settings))), budget(budgetBytes) {
        // The registered client is filled from the same settings the flows receive, so ID and
        // secret match on both sides. A test that changes either in its settings must also change
        // kCreds and the request object.
        client.ID = cfg->ClientID;
        client.Secret = cfg->ClientSecret;
        client.RedirectURI = std::string(kRedirect);
        client.NotificationURI = std::string(kNotify);
        auto log = std::make_shared<logger::Logger>(logger::Level::Error);
        auto data = std::make_shared<personaldata::Store>(log);
        // EXPECT, because the ASSERT macros return from the function and can't be used in a
        // constructor. A failed load is reported, but construction goes on. MNO_SOURCE_DIR must
        // expand to a string literal, since it is joined to the path by literal concatenation.
        EXPECT_TRUE(data->TryLoadPremiumInfo(MNO_SOURCE_DIR "/data/premiuminfo/").has_value());
        // The key fetcher gets the fake HTTP client and the executor of io, the context on which
        // the SI tests await Start.
        auto objects =
            requestobject::NewService(log, client, std::make_shared<keyset::Fetcher>(io.get_executor(), http),
                                      std::make_shared<requestobject::PublicKeyCache>(clock, 600s, 0s));
        // Both flows get the same stores, clock and signing key, so a test can look into stores,
        // or advance clock, and see the effect on either flow.
        redirect = std::make_shared<redirectflow::Flow>(log, cfg, client, data, stores,
                                                        testsupport::TestKeys().a, clock, nullptr);
        si = std::make_shared<siflow::Flow>(log, cfg, client, objects, notifier, stores,
                                            testsupport::TestKeys().a, clock, nullptr);
    }

    // A complete, valid authorization request. The default scope includes a KYC scope, which the
    // tests rely on for the key set address and the KYCMatch grant. Tests that need more
    // parameters add them to the returned copy.
    form::Values Authorization(std::string_view scope = "openid mc_kyc_plain") const {
        form::Values q;
        q.Add("redirect_uri", std::string(kRedirect));
        q.Add("client_id", cfg->ClientID);
        q.Add("response_type", "code");
        q.Add("scope", std::string(scope));
        q.Add("acr_values", "2");
        q.Add("state", "st");
        q.Add("nonce", "n-1");
        q.Add("login_hint", "MSISDN:79001234567");
        return q;
    }

    // The redirect URI repeats the one sent by Authorization. ClientID stays unset because most
    // callers pass Basic credentials; the code verifier test fills it in to act as a public
    // client.
    mcrequest::Token TokenRequest(std::string code) const {
        mcrequest::Token t;
        t.AuthCode = std::move(code);
        t.GrantType = "authorization_code";
        t.RedirectURI = std::string(kRedirect);
        return t;
    }

    std::shared_ptr<const config::EnvConfig> cfg;
    // Members are initialised in the order they are declared, so clock and budget have to stay
    // above stores, which is built from them.
    ManualTimeSource clock;
    MemoryBudget budget;
    // Moving the clock by 121 seconds passes the two 120-second lifetimes but not the 900-second
    // one.
    state::Stores stores{clock, budget, state::Lifetimes{120s, 120s, 900s}};
    repository::Client client;
    boost::asio::io_context io;
    std::shared_ptr<testsupport::FakeHttpClient> http = std::make_shared<testsupport::FakeHttpClient>();
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    std::shared_ptr<redirectflow::Flow> redirect;
    std::shared_ptr<siflow::Flow> si;
};

// Gives an empty string for an absent key, which the budget test uses to show that no code was
// issued. Without a '?', find returns npos, q + 1 wraps to 0 and the whole text is parsed as the
// query. The value is copied while the parsed form, a temporary, still exists.
std::string QueryValue(std::string_view location, std::string_view key) {
    const auto q = location.find('?');
    return std::string(form::Parse(location.substr(q + 1)).values.Get(key));
}

// The ID must equal ClientID in Settings.
const repository::BasicCredentials kCreds{"client-1", std::string(kSecret)};

TEST(RedirectFlowTest, CodeRedeemedForTokensAndAGrant) {
    Flows f;
    const auto reply = f.redirect->Authorize(f.Authorization(), std::string(kHost));
    ASSERT_TRUE(reply) << reply.error().err.Message();
    const std::string& location = reply->location;
    ASSERT_TRUE(location.starts_with(std::string(kRedirect) + "?code="));
    EXPECT_EQ(QueryValue(location, "state"), "st");
    const std::string code = QueryValue(location, "code");

    const auto tokens = f.redirect->Token(f.TokenRequest(code), kCreds, std::string(kHost));
    ASSERT_TRUE(tokens) << tokens.error().err.Message();
    EXPECT_EQ(tokens->expiresIn, 900);
    EXPECT_EQ(tokens->jwksURI, std::string(kHost) + "/oidc/jwks") << "a KYC scope names the key set";
    EXPECT_EQ(std::count(tokens->idToken.begin(), tokens->idToken.end(), '.'), 2);
    // Claiming by the access token shows that the token call also stored a grant for that token,
    // under the use that belongs to the KYC scope.
    EXPECT_TRUE(f.stores.ClaimGrant(state::GrantUse::KYCMatch, tokens->accessToken));

    // An advance of the clock past the code's lifetime expires it.
    f.clock.Advance(121s);
    const auto expired = f.redirect->Token(f.TokenRequest(code), kCreds, std::string(kHost));
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().point, "handleToken, CacheDIAuth.Get");
    EXPECT_EQ(expired.error().err.Message(), "invalid code");
}

// The proof key of RFC 7636: each failure with its own error point.
TEST(RedirectFlowTest, CodeVerifierChecks) {
    // 43 characters is the shortest verifier RFC 7636 allows, so the accepted cases also test the
    // lower bound.
    const std::string verifier(43, 'v');
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
    const std::string s256 = crypt::Base64UrlEncode(std::string_view(reinterpret_cast<char*>(digest), len));
    struct Case {
        const char* name;
        std::string method;
        std::string challenge;
        std::string verifier;
        std::string_view point;  // empty: accepted
    };
    // The 44-character verifier is well formed and begins with the whole challenge, so it is
    // refused only if the full lengths are compared. "short" has 5 characters and fails on its
    // form, before any comparison, hence the different point.
    const std::vector<Case> cases = {
        {"S256", "S256", s256, verifier, ""},
        {"S256 wrong verifier", "S256", s256, std::string(43, 'w'), "handleToken, CodeChallenge S256"},
        {"plain", "plain", verifier, verifier, ""},
        {"plain wrong verifier", "plain", verifier, std::string(44, 'v'), "handleToken, CodeChallenge plain"},
        {"verifier of the wrong form", "plain", verifier, "short",
         "handleToken, customregexp.CodeChallenge.MatchString"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New flows for each case, so no code or grant carries over from the one before.
        Flows f;
        auto q = f.Authorization();
        q.Add("code_challenge", c.challenge);
        q.Add("code_challenge_method", c.method);
        const auto location = f.redirect->Authorize(q, std::string(kHost));
        ASSERT_TRUE(location);
        auto t = f.TokenRequest(QueryValue(location->location, "code"));
        t.CodeVerifier = c.verifier;
        t.ClientID = "client-1";  // a public client: no Basic credentials
        const auto reply = f.redirect->Token(t, std::nullopt, std::string(kHost));
        if (c.point.empty()) {
            EXPECT_TRUE(reply) << reply.error().err.Message();
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().point, c.point);
        }
    }
}

// With the state budget used up, authorizations redirect with the server
// error, and tokens are refused with it.
TEST(RedirectFlowTest, UsedUpBudgetRefusesNewCodesAndTokens) {
    // One byte is less than any code entry needs, yet the first authorization succeeds: the budget
    // refuses once it is used up, not when an entry would exceed it.
    Flows f(Settings(), 1);
    auto first = f.redirect->Authorize(f.Authorization(), std::string(kHost));
    ASSERT_TRUE(first);
    const std::string code = QueryValue(first->location, "code");
    ASSERT_FALSE(code.empty()) << "the budget is used up by this code";

    // The refusal is still a successful reply, because the error travels to the client in the
    // redirect's query, along with its state.
    const auto refused = f.redirect->Authorize(f.Authorization(), std::string(kHost));
    ASSERT_TRUE(refused);
    EXPECT_EQ(QueryValue(refused->location, "error"), "server_error");
    EXPECT_EQ(QueryValue(refused->location, "error_description"), "internal server error");
    EXPECT_EQ(QueryValue(refused->location, "state"), "st");
    EXPECT_EQ(QueryValue(refused->location, "code"), "");

    // The code comes from the authorization that succeeded, so the expected 500 stands for the
    // budget and not for an unknown code.
    const auto token = f.redirect->Token(f.TokenRequest(code), kCreds, std::string(kHost));
    ASSERT_FALSE(token);
    EXPECT_EQ(mcerror::FindMCError(token.error().err)->StatusCode, 500);
}

// An HS256 request object under the client's secret, with the claims every
// SI authorization needs.
std::string RequestObject(std::string_view claims) {
    // The MAC covers the encoded header and claims joined by a dot, so this exact text must also
    // begin the result.
    const std::string input =
        crypt::Base64UrlEncode(R"({"alg":"HS256"})") + "." + crypt::Base64UrlEncode(claims);
    // Sized for the largest digest; HMAC-SHA256 fills 32 bytes, and len limits the encoding to
    // those.
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, kSecret.data(), kSecret.size(),
              reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, sizeof mac, &len);
    return input + "." + crypt::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// The outer parameters repeat the signed claims, and the flow compares them. To vary a claim,
// build a new RequestObject, since editing the finished one breaks its signature.
mcrequest::SIAuth SIRequest() {
    mcrequest::SIAuth a;
    a.ClientID = "client-1";
    a.Scope = "openid mc_kyc_plain";
    a.ResponseType = "mc_si_async_code";
    a.MNOHost = std::string(kHost);
    a.RequestObject = RequestObject(
        R"({"iss":"client-1","client_id":"client-1","scope":"openid mc_kyc_plain","response_type":"mc_si_async_code",)"
        R"("version":"mc_si_r2_v1.0","nonce":"n-1","acr_values":"2","login_hint":"MSISDN:79001234567",)"
        R"("notification_uri":"https://sp.example/notify","client_notification_token":"ntok",)"
        R"("correlation_id":"corr-1","aud":"https://mno.example"})");
    return a;
}

TEST(SIFlowTest, StartSchedulesTheTokenNotificationAndStoresTheGrant) {
    Flows f;
    const auto started = testsupport::AwaitOn(f.io, f.si->Start(SIRequest()));
    ASSERT_TRUE(started) << started.error().err.Message();
    EXPECT_EQ(started->expiresIn, 120);
    EXPECT_EQ(started->correlationID, "corr-1");
    EXPECT_FALSE(started->smsOTPMembers);

    ASSERT_EQ(f.notifier->calls.size(), 1u);
    // Points into the vector, so it holds only while no further notification is recorded.
    const auto& call = f.notifier->calls[0];
    EXPECT_EQ(call.delay, 20);
    EXPECT_EQ(call.n.MCRequest.AuthRequestID, started->authReqID);
    EXPECT_EQ(call.n.URI, kNotify);
    EXPECT_EQ(call.n.ClientToken, "ntok");
    EXPECT_EQ(call.n.MCRequest.JWKSURI, std::string(kHost) + "/oidc/jwks");
    EXPECT_TRUE(f.stores.ClaimGrant(state::GrantUse::KYCMatch, call.n.MCRequest.AccessToken));
    EXPECT_EQ(f.stores.Count().siRequests, 0u) << "only SMS OTP reads the request back";
}

TEST(SIFlowTest, FailuresPointAtTheirStep) {
    struct Case {
        const char* name;
        std::function<void(mcrequest::SIAuth&)> change;
        std::string_view point;
    };
    // Each case spoils one thing in a valid request. The first two fail while the request object
    // is read. Changing the outer scope leaves the signature intact, so that request gets as far
    // as the comparison with the claims.
    const std::vector<Case> cases = {
        {"missing request", [](auto& a) { a.RequestObject.clear(); },
         "handleSiAuthorize, h.getRequestSIAuth"},
        {"bad signature", [](auto& a) { a.RequestObject += "x"; }, "handleSiAuthorize, h.getRequestSIAuth"},
        {"scope differs", [](auto& a) { a.Scope = "openid"; },
         "handleSiAuthorize, requestSIAuth.RequestObjectClaims.Validate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flows f;
        auto request = SIRequest();
        c.change(request);
        const auto started = testsupport::AwaitOn(f.io, f.si->Start(request));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().point, c.point);
        EXPECT_TRUE(f.notifier->calls.empty());
    }
}

// With SMS OTP the outcome waits for the code: a wrong one uses up an attempt,
// the right one replaces the pending timeout by the token notification at once.
TEST(SIFlowTest, SMSOTPConfirmationSendsTheTokensAtOnce) {
    auto settings = Settings();
    // Set before Flows is built, because the flows hold the settings as const.
    settings.Authentication = config::AuthenticationMethod::SMSOTP;
    Flows f(settings);
    const auto started = testsupport::AwaitOn(f.io, f.si->Start(SIRequest()));
    ASSERT_TRUE(started);
    ASSERT_EQ(f.notifier->calls.size(), 1u);
    EXPECT_EQ(f.notifier->calls[0].n.MCRequest.Error, "access_failure") << "the pending timeout";
    ASSERT_EQ(f.notifier->sms.size(), 1u);
    const std::string endpoint = f.notifier->sms[0].MCRequest.SMSOTPEndpoint;
    mcrequest::VerifySMSOTP posted;
    // The session ID is the last path segment of the endpoint: ".../abc" gives "abc".
    posted.ID = endpoint.substr(endpoint.rfind('/') + 1);

    posted.VerifyCode = "0000";
    const auto wrong = f.si->Confirm(posted);
    ASSERT_FALSE(wrong);
    // Two attempts are configured and one is now spent, hence a retry_count of 1.
    EXPECT_EQ(mcerror::FindMCError(wrong.error().err)->RawBody,
              R"({"error":"invalid_request","error_description":"invalid otp code","retry_count":1})");

    posted.VerifyCode = "8605";
    ASSERT_TRUE(f.si->Confirm(posted));
    // The fake appends and never replaces, so the timeout stays at index 0 and the tokens arrive
    // at index 1. The shared AuthRequestID checked below ties them to the same request.
    ASSERT_EQ(f.notifier->calls.size(), 2u);
    EXPECT_EQ(f.notifier->calls[1].delay, 0);
    EXPECT_EQ(f.notifier->calls[1].n.MCRequest.AuthRequestID, started->authReqID);
    EXPECT_FALSE(f.notifier->calls[1].n.MCRequest.AccessToken.empty());
    EXPECT_FALSE(f.si->Confirm(posted)) << "the session is used up";
}

}  // namespace
}  // namespace mno
