/*
 * Signs request objects with known keys and checks how the service verifies them, which error it
 * returns and how often it fetches the client's key set. Each Env wires a service to a fake HTTP
 * client, a key cache, a clock moved by hand and a log sink; a test sets the fake's reply,
 * verifies tokens and then reads the fetch count, cache and log. HS256 tokens are checked against
 * the client secret without a fetch. RS256 tokens need a key found by kid, first in the cache,
 * then in the client's key set. Token helpers also build malformed tokens, since they encode
 * whatever text they are given.
 */
#include "requestobject/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/time_source.h"
#include "crypt/base64.h"
#include "crypt/jwk.h"
#include "keyset/fetcher.h"
#include "mcerror/mcerror.h"
#include "support/await.h"
#include "support/log_capture.h"
#include "support/test_keys.h"

namespace mno::requestobject {
namespace {

namespace asio = boost::asio;
using crypt::Base64UrlEncode;
using crypt::KeyHandle;

constexpr std::string_view kSecret = "client-secret-value";
constexpr std::string_view kJWKSURI = "https://sp.example/jwks";

// The complete descriptions a caller may see, compared for equality. The exact cause of a failure
// is looked for in the log instead.
constexpr std::string_view kUnableToVerify = "unable to verify request object";
constexpr std::string_view kUnableToGetKey = "unable to get jwks public key to verify request object";
constexpr std::string_view kMissingKid = "unable to verify request object signature, missing header kid";
constexpr std::string_view kUnsupported = "unsupported request object signature alg";

// ---- keys and tokens -------------------------------------------------------------------------

using testsupport::EcJwk;
using testsupport::KeySet;
using testsupport::RsaJwk;
using testsupport::TestKeys;

// The text that a JWS signature covers: both parts base64url-encoded and joined by a dot. Neither
// part is checked to be JSON, which lets the tests sign broken headers and payloads.
std::string SigningInput(std::string_view header, std::string_view payload) {
    return Base64UrlEncode(header) + "." + Base64UrlEncode(payload);
}

std::string HS256(std::string_view header, std::string_view payload, std::string_view secret) {
    const std::string input = SigningInput(header, payload);
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    // One-shot HMAC: len receives the MAC's size, 32 bytes for SHA-256, which fits the
    // EVP_MAX_MD_SIZE buffer. Only those len bytes are encoded.
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
              reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, sizeof mac, &len);
    return input + "." + Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string RS256(std::string_view header, std::string_view payload, const KeyHandle& key) {
    const std::string input = SigningInput(header, payload);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.get());
    // With a null output buffer this call signs nothing and only sets len to the largest size a
    // signature can have. The buffer is sized from it before the second call signs.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(md);
    // The second call sets len to the bytes really written; any excess would otherwise be encoded
    // as part of the signature.
    sig.resize(len);
    return input + "." + Base64UrlEncode(sig);
}

// Four base64url characters carry three bytes, so an HS256 signature shrinks from 32 to 29 bytes,
// while header and payload stay as they were signed. The token must have at least four characters.
std::string Truncated(const std::string& token) {
    return token.substr(0, token.size() - 4);
}

// A token whose signature is never looked at (the failure comes first).
std::string Unsigned(std::string_view header, std::string_view payload) {
    // A fixed third part gives the token its three-part form, so it is not refused for its shape
    // before the header is looked at.
    return SigningInput(header, payload) + ".c2lnbmF0dXJl";
}

// Both iss and client_id name the client that Env sets up.
constexpr std::string_view kClaims = R"({"iss":"client-1","client_id":"client-1","scope":"openid"})";

// ---- fakes -----------------------------------------------------------------------------------

// Serves one reply (a status and body, or a transport error) and counts fetches.
class FakeKeySetClient final : public httphelper::Client {
  public:
    asio::awaitable<Result<httphelper::OutboundResponse>> Do(httphelper::OutboundRequest request) override {
        // Recorded before the reply is chosen, so failed and cancelled fetches count as well.
        urls.push_back(request.method + " " + request.url);
        if (stall) {
            // Answers only when the awaiting coroutine is cancelled (or after a minute).
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::minutes(1));
            // as_tuple delivers the cancellation as an error code instead of an exception, so the
            // fake can answer with an ordinary failed Result.
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return Fail("request aborted: " + ec.message());
        }
        // Returns a copy of the member, so the same reply serves any number of fetches until a
        // test replaces it.
        co_return reply;
    }
    std::size_t Fetches() const { return urls.size(); }

    Result<httphelper::OutboundResponse> reply = httphelper::OutboundResponse{200, "{}"};
    bool stall = false;
    std::vector<std::string> urls;
};

// A service over a fake key-set server and a cache whose clock the test moves.
struct Env {
    // An Env may be given another secret, such as an empty one. The fetcher's requests go to the
    // fake client, and the cache reads the clock member, so moving that clock ages the cached
    // keys.
    explicit Env(std::string secret = std::string(kSecret)) {
        repository::Client client;
        client.ID = "client-1";
        client.Secret = std::move(secret);
        client.JWKSURI = std::string(kJWKSURI);
        cache =
            std::make_shared<PublicKeyCache>(clock, std::chrono::seconds(600), std::chrono::seconds(1200));
        service = NewService(std::make_shared<logger::Logger>(logger::Level::Debug, sink), client,
                             std::make_shared<keyset::Fetcher>(io.get_executor(), http), cache);
    }

    Result<mcrequest::RequestObjectClaims> Verify(const std::string& token) {
        // Runs the coroutine on io and hands back its result, so a test can verify tokens one
        // after another like plain calls.
        return testsupport::AwaitOn(io, service->GetServiceProviderClaims(token));
    }

    // Compares only the start of the message, because the cause appended after "error: " can vary.
    bool Logged(std::string_view level, std::string_view msgPrefix) const {
        for (const auto& l : sink->Lines()) {
            if (l.level == level && l.msg.starts_with(msgPrefix)) return true;
        }
        return false;
    }

    // Members are destroyed in reverse order, so the service and the cache go before the
    // io_context and the clock they work with. The sink and the fake client have initialisers here
    // because the constructor body already uses them.
    ManualTimeSource clock;
    asio::io_context io;
    std::shared_ptr<testsupport::CaptureSink> sink = std::make_shared<testsupport::CaptureSink>();
    std::shared_ptr<FakeKeySetClient> http = std::make_shared<FakeKeySetClient>();
    std::shared_ptr<PublicKeyCache> cache;
    std::shared_ptr<Service> service;
};

// The description of the invalid_request error in r ("" when r succeeded).
std::string Description(const Result<mcrequest::RequestObjectClaims>& r) {
    if (r) return "";
    const auto* mc = r.error().As<mcerror::MCError>();
    // Any other kind of error gives a text that matches no expected description, so the failed
    // comparison prints the real error.
    if (mc == nullptr) return "not an MCError: " + r.error().Message();
    // Checked here so that every test comparing a description also checks the status and the error
    // type.
    EXPECT_EQ(mc->StatusCode, 400);
    EXPECT_EQ(mc->Type, "invalid_request");
    return mc->Description;
}

// ---- tests -----------------------------------------------------------------------------------

TEST(RequestObjectTest, OutcomeByHeaderSignatureAndKeySet) {
    const auto& k = TestKeys();
    // Keys a and b are RSA keys under k1 and k2, followed by an EC key, a symmetric one and key a
    // again without a kid. The last entry is what a header with an empty kid is expected to match.
    const std::string set =
        KeySet({RsaJwk(k.a, R"(,"kid":"k1")"), RsaJwk(k.b, R"(,"kid":"k2")"), EcJwk(k.ec, R"(,"kid":"ec")"),
                R"({"kty":"oct","kid":"sym","k":"c2VjcmV0"})", RsaJwk(k.a, "")});
    struct Case {
        const char* name;
        std::string token;
        std::string_view want;  // error description; empty for success
        // Zero where the client secret is enough or the token is refused before a key is needed,
        // one where a kid has to be looked up.
        std::size_t fetches;
    };
    // The header's alg picks the check. Algorithms the service recognises but does not take, such
    // as PS256, ES256, HS512 and none, get their own description; a missing, non-string, unknown
    // or wrongly cased alg gets the general one. A kid that is absent or not a string fails before
    // any fetch, while an empty string is a usable kid. A correct signature is not sufficient: aud
    // as a list, claims as an object or a payload that is no object is still refused.
    const std::vector<Case> cases = {
        {"HS256 under the client secret", HS256(R"({"alg":"HS256","typ":"JWT"})", kClaims, kSecret), "", 0},
        // Time claims are not checked: {"exp":1,"nbf":4102444800}
        {"HS256 with expired exp and future nbf",
         HS256(R"({"alg":"HS256"})", R"({"exp":1,"nbf":4102444800})", kSecret), "", 0},
        {"HS256 under another secret", HS256(R"({"alg":"HS256"})", kClaims, "other-secret"), kUnableToVerify,
         0},
        {"HS256 with a truncated signature", Truncated(HS256(R"({"alg":"HS256"})", kClaims, kSecret)),
         kUnableToVerify, 0},
        {"RS256 with a kid of the set", RS256(R"({"alg":"RS256","kid":"k1"})", kClaims, k.a), "", 1},
        {"RS256 with an empty kid matches a key without kid",
         RS256(R"({"alg":"RS256","kid":""})", kClaims, k.a), "", 1},
        {"RS256 signed by another key", RS256(R"({"alg":"RS256","kid":"k1"})", kClaims, k.b), kUnableToVerify,
         1},
        {"RS256 without kid", RS256(R"({"alg":"RS256"})", kClaims, k.a), kMissingKid, 0},
        {"RS256 with a numeric kid", RS256(R"({"alg":"RS256","kid":1})", kClaims, k.a), kMissingKid, 0},
        {"RS256 with an unknown kid", RS256(R"({"alg":"RS256","kid":"nope"})", kClaims, k.a), kUnableToGetKey,
         1},
        {"RS256 with the kid of an EC key", RS256(R"({"alg":"RS256","kid":"ec"})", kClaims, k.a),
         kUnableToVerify, 1},
        {"RS256 with the kid of a symmetric key", RS256(R"({"alg":"RS256","kid":"sym"})", kClaims, k.a),
         kUnableToVerify, 1},
        {"RS256 header with an HS256 signature", HS256(R"({"alg":"RS256","kid":"k1"})", kClaims, kSecret),
         kUnableToVerify, 1},
        {"alg none", Unsigned(R"({"alg":"none"})", kClaims), kUnsupported, 0},
        {"alg PS256", Unsigned(R"({"alg":"PS256","kid":"k1"})", kClaims), kUnsupported, 0},
        {"alg ES256", Unsigned(R"({"alg":"ES256","kid":"ec"})", kClaims), kUnsupported, 0},
        {"alg HS512", Unsigned(R"({"alg":"HS512"})", kClaims), kUnsupported, 0},
        {"alg is case-sensitive", Unsigned(R"({"alg":"hs256"})", kClaims), kUnableToVerify, 0},
        {"unknown alg", Unsigned(R"({"alg":"XY999"})", kClaims), kUnableToVerify, 0},
        {"alg missing", Unsigned(R"({"kid":"k1"})", kClaims), kUnableToVerify, 0},
        {"alg not a string", Unsigned(R"({"alg":256})", kClaims), kUnableToVerify, 0},
        {"header not an object", Unsigned(R"(["HS256"])", kClaims), kUnableToVerify, 0},
        {"header not JSON", Unsigned(R"({"alg":"HS256")", kClaims), kUnableToVerify, 0},
        {"aud as a list", HS256(R"({"alg":"HS256"})", R"({"aud":["https://mno"]})", kSecret), kUnableToVerify,
         0},
        {"claims as an object", HS256(R"({"alg":"HS256"})", R"({"claims":{"userinfo":{}}})", kSecret),
         kUnableToVerify, 0},
        {"claims not an object", HS256(R"({"alg":"HS256"})", R"("iss")", kSecret), kUnableToVerify, 0},
        {"two parts", SigningInput(R"({"alg":"HS256"})", kClaims), kUnableToVerify, 0},
        {"four parts", HS256(R"({"alg":"HS256"})", kClaims, kSecret) + ".AAAA", kUnableToVerify, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Env for each case: a key cached or a key set fetched by an earlier case would
        // change the fetch count.
        Env env;
        env.http->reply = httphelper::OutboundResponse{200, set};
        const auto got = env.Verify(c.token);
        EXPECT_EQ(Description(got), c.want);
        EXPECT_EQ(env.http->Fetches(), c.fetches);
        // The general description hides the cause, so the log must carry it as a warning.
        if (c.want == kUnableToVerify) {
            EXPECT_TRUE(env.Logged("warning", "requestObject, unable to verify request object, error: "));
        }
    }
}

// Claim names match in any case, and the order in the payload decides between duplicates: "ISS"
// sets "first", then "iss" overwrites it with "second".
TEST(RequestObjectTest, ClaimsAreReadByNameWithLaterDuplicatesWinning) {
    Env env;
    // {"ISS":"first","iss":"second","Client_ID":"c","SCOPE":"openid","nonce":null,"exp":5,
    //  "client_notification_token":"tok","claims":"{\"a\":1}","aud":"https://mno.example"}
    const auto got = env.Verify(
        HS256(R"({"alg":"HS256"})",
              R"({"ISS":"first","iss":"second","Client_ID":"c","SCOPE":"openid","nonce":null,"exp":5,)"
              R"("client_notification_token":"tok","claims":"{\"a\":1}","aud":"https://mno.example"})",
              kSecret));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ISS, "second");
    EXPECT_EQ(got->ClientID, "c");
    EXPECT_EQ(got->Scope, "openid");
    // A null claim leaves the field empty instead of failing the token.
    EXPECT_EQ(got->Nonce, "");
    EXPECT_EQ(got->ClientNotificationToken, "tok");
    // In the token, claims is a string that itself contains JSON; it comes back as that text with
    // the outer escaping removed, not as a parsed object.
    EXPECT_EQ(got->Claims, R"({"a":1})");
    EXPECT_EQ(got->AUD, "https://mno.example");

    // A case-insensitive match that comes later still wins over an exact one.
    const auto later =
        env.Verify(HS256(R"({"alg":"HS256"})", R"({"nonce":"exact","NONCE":"later"})", kSecret));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->Nonce, "later");
}

TEST(RequestObjectTest, FoundKeyIsCachedAndServedWithoutFetchUntilItExpires) {
    const auto& k = TestKeys();
    Env env;
    env.http->reply = httphelper::OutboundResponse{200, KeySet({RsaJwk(k.a, R"(,"kid":"k1")")})};
    // Two tokens with the same kid but different signing keys: whichever is accepted tells which
    // key the service is using at that moment.
    const std::string signedByA = RS256(R"({"alg":"RS256","kid":"k1"})", kClaims, k.a);
    const std::string signedByB = RS256(R"({"alg":"RS256","kid":"k1"})", kClaims, k.b);

    ASSERT_TRUE(env.Verify(signedByA));
    EXPECT_EQ(env.http->urls, std::vector<std::string>{"GET " + std::string(kJWKSURI)});
    // Cache entries are named by client ID and kid joined with an underscore, so equal kids of two
    // clients do not share an entry.
    EXPECT_NE(env.cache->Get("client-1_k1"), nullptr);
    EXPECT_TRUE(
        env.Logged("info", "requestObject, saved in cache publicKey for clientKey: client-1, kid: k1"));

    // The client rotates the key under the same kid: the cached key still rules.
    env.http->reply = httphelper::OutboundResponse{200, KeySet({RsaJwk(k.b, R"(,"kid":"k1")")})};
    // One second short of the 600 the cache was made with. The server already serves key b, yet a
    // token signed by b is refused and no fetch is made.
    env.clock.Elapse(std::chrono::seconds(599));
    EXPECT_TRUE(env.Verify(signedByA));
    EXPECT_EQ(Description(env.Verify(signedByB)), kUnableToVerify);
    EXPECT_EQ(env.http->Fetches(), 1u);

    // Once the entry has expired the rotated key is fetched.
    env.clock.Elapse(std::chrono::seconds(2));
    // 599 + 2 = 601 seconds have passed, so the entry is gone and the second fetch brings key b.
    EXPECT_TRUE(env.Verify(signedByB));
    EXPECT_EQ(env.http->Fetches(), 2u);
}

// Any caller can name any kid: after a fetch that misses its kid, kids that are
// not cached are looked up in that key set, without fetching, for a minute on
// the service's clock; then a miss fetches again.
TEST(RequestObjectTest, UnknownKidsCostOneFetchAMinute) {
    Env env;
    env.http->reply = httphelper::OutboundResponse{200, KeySet({RsaJwk(TestKeys().a, R"(,"kid":"k1")")})};
    const auto signedWith = [](std::string_view kid) {
        // The kid is pasted between the quotes as it is, so it must not contain characters that
        // JSON needs escaped.
        return RS256(R"({"alg":"RS256","kid":")" + std::string(kid) + R"("})", kClaims, TestKeys().a);
    };
    EXPECT_EQ(Description(env.Verify(signedWith("k9"))), kUnableToGetKey);
    EXPECT_EQ(env.http->Fetches(), 1u);
    // The kid that caused the fetch and two not seen before: all must be answered from the same
    // fetched key set, since otherwise each invented kid would cost a request to the client's
    // server.
    for (const auto* kid : {"k9", "k8", "k7"})
        EXPECT_EQ(Description(env.Verify(signedWith(kid))), kUnableToGetKey);
    EXPECT_EQ(env.http->Fetches(), 1u) << "misses within the minute are answered from the key set fetched";
    // A miss leaves no entry behind, so invented kids cannot fill the cache.
    EXPECT_EQ(env.cache->Size(), 0u);
    EXPECT_TRUE(env.Logged(
        "warning", "requestObject, unable to get jwks public key to verify request object, with kid: k8"));

    // A kid of that key set is found there and cached, without a fetch.
    EXPECT_TRUE(env.Verify(signedWith("k1")));
    EXPECT_EQ(env.http->Fetches(), 1u);
    EXPECT_NE(env.cache->Get("client-1_k1"), nullptr);

    // At 59 seconds a miss is still answered from the old key set, and at exactly 60 the next one
    // fetches. The misses in between do not restart the minute: it runs from the fetch, or the k6
    // lookup at 59 seconds would have put off the one at 60.
    env.clock.Advance(std::chrono::seconds(59));
    EXPECT_EQ(Description(env.Verify(signedWith("k6"))), kUnableToGetKey);
    EXPECT_EQ(env.http->Fetches(), 1u);
    env.clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(Description(env.Verify(signedWith("k6"))), kUnableToGetKey);
    EXPECT_EQ(env.http->Fetches(), 2u) << "a minute later a miss fetches again";
}

// A key of the wrong kind is still a found key: it is cached, and later tokens
// fail the signature check without another fetch.
TEST(RequestObjectTest, KeyOfAnotherKindIsCachedAndFailsVerification) {
    // The set offers an EC key under the kid of an RS256 token. The lookup succeeds, so the error
    // is the one for a failed signature, not the one for a key that cannot be obtained.
    Env env;
    env.http->reply = httphelper::OutboundResponse{200, KeySet({EcJwk(TestKeys().ec, R"(,"kid":"k1")")})};
    const std::string token = RS256(R"({"alg":"RS256","kid":"k1"})", kClaims, TestKeys().a);
    EXPECT_EQ(Description(env.Verify(token)), kUnableToVerify);
    EXPECT_EQ(Description(env.Verify(token)), kUnableToVerify);
    EXPECT_EQ(env.http->Fetches(), 1u);
    EXPECT_NE(env.cache->Get("client-1_k1"), nullptr);
}

TEST(RequestObjectTest, KeySetFailuresAreNotCached) {
    struct Case {
        const char* name;
        Result<httphelper::OutboundResponse> reply;
    };
    const std::string set = KeySet({RsaJwk(TestKeys().a, R"(,"kid":"k1")")});
    // The 404 carries a valid key set, so the status alone must be enough to refuse it. In the
    // third reply "keys" is a string where a key set has an array.
    const std::vector<Case> cases = {
        {"404", httphelper::OutboundResponse{404, set}},
        {"200 with a body that is not JSON", httphelper::OutboundResponse{200, "<html>keys</html>"}},
        {"200 with JSON that is not a key set", httphelper::OutboundResponse{200, R"({"keys":"k1"})"}},
        {"transport failure", Fail("connection refused")},
    };
    const std::string token = RS256(R"({"alg":"RS256","kid":"k1"})", kClaims, TestKeys().a);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        env.http->reply = c.reply;
        EXPECT_EQ(Description(env.Verify(token)), kUnableToGetKey);
        EXPECT_EQ(env.cache->Size(), 0u);
        EXPECT_TRUE(env.Logged(
            "warning", "requestObject, unable to get jwks public key to verify request object, error: "));
        // The next request fetches again and succeeds once the key set is served.
        env.http->reply = httphelper::OutboundResponse{200, set};
        // The clock has not moved, so a failed fetch does not hold back the next one for a minute,
        // unlike a successful fetch that lacks the kid.
        EXPECT_TRUE(env.Verify(token));
        EXPECT_EQ(env.http->Fetches(), 2u);
    }
}

// An empty client secret authenticates nobody: an HS256 request object signed
// with the empty key is refused like one under a wrong secret.
TEST(RequestObjectTest, EmptySecretAcceptsNoHS256RequestObject) {
    Env env("");
    // The signature is correct for the empty key, so only an explicit refusal of empty secrets can
    // reject this token. The logged cause below confirms that this is the reason.
    EXPECT_EQ(Description(env.Verify(HS256(R"({"alg":"HS256"})", kClaims, ""))), kUnableToVerify);
    EXPECT_EQ(Description(env.Verify(HS256(R"({"alg":"HS256"})", kClaims, kSecret))), kUnableToVerify);
    EXPECT_TRUE(env.Logged(
        "warning", "requestObject, unable to verify request object, error: the client secret is empty"));
}

// Cancelling the inbound request aborts the key-set fetch in progress.
TEST(RequestObjectTest, CancellationAbortsTheKeySetFetch) {
    Env env;
    env.http->stall = true;
    auto& io = env.io;
    asio::cancellation_signal cancel;
    // Stays empty until the completion handler has run, which distinguishes a verification that
    // never finished from one that returned an error.
    std::optional<Result<mcrequest::RequestObjectClaims>> out;
    asio::co_spawn(
        io,
        env.service->GetServiceProviderClaims(RS256(R"({"alg":"RS256","kid":"k1"})", kClaims, TestKeys().a)),
        asio::bind_cancellation_slot(cancel.slot(),
                                     [&](std::exception_ptr e, Result<mcrequest::RequestObjectClaims> r) {
                                         // Rethrowing carries an exception from the coroutine out
                                         // through io.run() into the test, where it is reported as
                                         // a failure.
                                         if (e) std::rethrow_exception(e);
                                         out = std::move(r);
                                     }));
    // Real time, not the manual clock: the 20 milliseconds let the verification get as far as the
    // stalled fetch before it is cancelled.
    asio::steady_timer later(io, std::chrono::milliseconds(20));
    // Coroutines started with co_spawn react to terminal cancellation by default; a weaker type
    // would be filtered out and the fetch would go on.
    later.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    io.run();  // a fetch left running would hold it for a minute
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(Description(*out), kUnableToGetKey);
    // Shows that the fetch had started when the cancellation came, and that it was not tried again
    // afterwards.
    ASSERT_EQ(env.http->Fetches(), 1u);
    // The logged cause is "fetch cancelled", not the "request aborted" text the fake client
    // returns.
    EXPECT_TRUE(env.Logged(
        "warning",
        "requestObject, unable to get jwks public key to verify request object, error: fetch cancelled"));
}

}  // namespace
}  // namespace mno::requestobject
