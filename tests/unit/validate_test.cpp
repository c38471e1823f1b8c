/*
 * Checks how request parameters are accepted or refused in the SI flow, the redirect flow and the
 * token request, together with the login hint decryption that the first two share. The tests are
 * mostly tables: each case starts from input that passes, changes as little as it needs, and
 * compares the outcome with the exact error text. Cases that break several rules at once pin down
 * the order in which the rules run, so reordering the checks in the validator shows up here even
 * if each rule still works. One RSA key, created on first use, serves all encrypted hints and the
 * clients that decrypt them.
 */
#include "mcrequest/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "crypt/base64.h"
#include "mcerror/mcerror.h"
#include "support/test_keys.h"

namespace mno::mcrequest {
namespace {

constexpr std::string_view kMSISDN = "79991234567";

// The function-local static generates the key on the first call and returns the same one
// afterwards. Hints are encrypted with it and clients decrypt with it, so a new key per call would
// make the valid encrypted cases fail, besides repeating a slow key generation for every fixture.
crypt::KeyHandle ClientEncKey() {
    static const crypt::KeyHandle key = crypt::AdoptKey(EVP_RSA_gen(2048));
    return key;
}

using testsupport::EncryptMSISDN;

// A request, client and claims that pass every rule.
struct Fixture {
    RequestObjectClaims claims{
        .ISS = "client-1",
        .ResponseType = "mc_si_async_code",
        .ClientID = "client-1",
        .Scope = "openid",
        .Claims = "",
        .Version = "mc_si_r2_v1.0",
        .Nonce = "n-1",
        .LoginHint = "MSISDN:79991234567",
        .ACRValues = "2",
        .BindingMessage = "",
        .ClientName = "",
        .CorrelationID = "",
        .Context = "",
        .ClientNotificationToken = "notify-token",
        .AUD = "https://mno.example:44313",
        .NotificationURI = "https://sp.example/notify",
    };
    // Client id, scope and response type repeat the claims, because the validator compares the two
    // sides. A case that changes one side gets the "ambiguous values" error; to reach the rule
    // behind that comparison, a case has to change both. The host here is what the aud claim is
    // measured against, scheme and port included.
    SIAuth request{.ClientID = "client-1",
                   .Scope = "openid",
                   .ResponseType = "mc_si_async_code",
                   .MNOHost = "https://mno.example:44313"};
    // The id and notification address must equal those in the claims character for character: a
    // trailing slash on the claim's address is enough for a refusal.
    repository::Client client{.ID = "client-1",
                              .NotificationURI = "https://sp.example/notify",
                              .EncMSISDNPrivateKey = ClientEncKey()};
};

// The three helpers below rebuild the expected wording for three outcomes: a parameter that is
// empty, one whose claim disagrees with the outer request, and one whose value is refused. The
// comparison is on the full text, so a change of wording in the validator has to be repeated here.
std::string Missing(std::string_view p) {
    return "required parameter \"" + std::string(p) + "\" is missing or empty";
}
std::string Malformed(std::string_view p) {
    return "malformed request, ambiguous values of the \"" + std::string(p) + "\" parameter";
}
std::string Invalid(std::string_view p) {
    return "invalid request parameter \"" + std::string(p) + "\"";
}
// A wrong prefix, a wrong digit count and a stray letter share this text. For MSISDN the cases
// bracket the length: 4 digits are refused, 5 pass, and 16 are refused.
const std::string kBadLoginHint = Invalid("login_hint") + ", allowed PCR:, MSISDN:, ENCR_MSISDN:";
// Bad base64url and a failed decryption give the same text, so the reply does not tell which of
// the two steps went wrong.
const std::string kFailDecrypt = Invalid("login_hint") + ", fail decrypt ENCR_MSISDN";

// The change edits a fresh fixture in place, and may touch the claims, the outer request or the
// client. When the type is empty, the description is not looked at.
struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    std::string type;  // empty: the claims pass
    std::string description;
};

TEST(ValidateTest, EachRuleWithItsError) {
    // Encrypted once, outside the table. The lambdas that need it capture it by reference, which
    // holds because they run before this function returns.
    const std::string encrypted = EncryptMSISDN(ClientEncKey(), kMSISDN);
    const std::vector<Case> cases = {
        {"all rules pass", [](Fixture&) {}, "", ""},
        {"client_id empty", [](Fixture& f) { f.claims.ClientID = ""; }, "invalid_request",
         Missing("client_id")},
        {"client_id differs from the request", [](Fixture& f) { f.claims.ClientID = "client-2"; },
         "invalid_request", Malformed("client_id")},
        // The claim is the configured id, the outer request names another: still malformed.
        {"outer client_id differs from the configured claim",
         [](Fixture& f) { f.request.ClientID = "client-2"; }, "invalid_request", Malformed("client_id")},
        {"client_id of both is not the configured client",
         [](Fixture& f) { f.claims.ClientID = f.request.ClientID = "stranger"; }, "access_denied",
         "the client is not found by client_id \"stranger\""},
        {"scope empty", [](Fixture& f) { f.claims.Scope = ""; }, "invalid_request", Missing("scope")},
        {"scope differs from the request", [](Fixture& f) { f.claims.Scope = "openid mc_authn"; },
         "invalid_request", Malformed("scope")},
        {"mc_authz without binding_message, version and nonce",
         [](Fixture& f) {
             // Scope is set on both sides to get past the comparison with the outer request. The
             // rule for the three extra fields applies to this exact scope: a later case adds
             // mc_identity_phonenumber to it and passes with none of them.
             f.claims.Scope = f.request.Scope = "openid mc_authz";
             f.claims.Context = "pay";
             f.claims.ClientName = "shop";
             // Version and nonce are emptied as well, and the expected error still names
             // binding_message, which fixes the mc_authz rule ahead of those two.
             f.claims.Version = f.claims.Nonce = "";
         },
         "invalid_request", Missing("binding_message")},
        {"mc_authz without context",
         [](Fixture& f) {
             // The other two fields are filled, so context is the one left to be reported.
             f.claims.Scope = f.request.Scope = "openid mc_authz";
             f.claims.BindingMessage = "confirm";
             f.claims.ClientName = "shop";
         },
         "invalid_request", Missing("context")},
        {"mc_authz without client_name",
         [](Fixture& f) {
             f.claims.Scope = f.request.Scope = "openid mc_authz";
             f.claims.BindingMessage = "confirm";
             f.claims.Context = "pay";
         },
         "invalid_request", Missing("client_name")},
        {"mc_authz with all three",
         [](Fixture& f) {
             f.claims.Scope = f.request.Scope = "openid mc_authz";
             f.claims.BindingMessage = "confirm";
             f.claims.Context = "pay";
             f.claims.ClientName = "shop";
         },
         "", ""},
        {"a longer scope with mc_authz needs none of the three",
         [](Fixture& f) { f.claims.Scope = f.request.Scope = "openid mc_authz mc_identity_phonenumber"; }, "",
         ""},
        {"version empty", [](Fixture& f) { f.claims.Version = ""; }, "invalid_request", Missing("version")},
        {"nonce empty", [](Fixture& f) { f.claims.Nonce = ""; }, "invalid_request", Missing("nonce")},
        {"acr_values empty", [](Fixture& f) { f.claims.ACRValues = ""; }, "invalid_request",
         Missing("acr_values")},
        {"response_type empty", [](Fixture& f) { f.claims.ResponseType = ""; }, "invalid_request",
         Missing("response_type")},
        {"response_type differs from the request", [](Fixture& f) { f.claims.ResponseType = "code"; },
         "invalid_request", Malformed("response_type")},
        {"response_type agreed but not the SI one",
         [](Fixture& f) { f.claims.ResponseType = f.request.ResponseType = "code"; }, "invalid_request",
         Invalid("response_type")},
        {"notification_uri empty", [](Fixture& f) { f.claims.NotificationURI = ""; }, "invalid_request",
         Missing("notification_uri")},
        {"notification_uri with a trailing slash",
         [](Fixture& f) { f.claims.NotificationURI = "https://sp.example/notify/"; }, "invalid_request",
         Invalid("notification_uri")},
        {"client_notification_token empty", [](Fixture& f) { f.claims.ClientNotificationToken = ""; },
         "invalid_request", Missing("client_notification_token")},
        {"login_hint empty", [](Fixture& f) { f.claims.LoginHint = ""; }, "invalid_request",
         Missing("login_hint")},
        {"MSISDN with four digits", [](Fixture& f) { f.claims.LoginHint = "MSISDN:7999"; }, "invalid_request",
         kBadLoginHint},
        {"MSISDN with sixteen digits", [](Fixture& f) { f.claims.LoginHint = "MSISDN:1234567890123456"; },
         "invalid_request", kBadLoginHint},
        {"MSISDN with a trailing letter", [](Fixture& f) { f.claims.LoginHint = "MSISDN:79991234567a"; },
         "invalid_request", kBadLoginHint},
        {"login_hint prefix in lower case", [](Fixture& f) { f.claims.LoginHint = "pcr:abc"; },
         "invalid_request", kBadLoginHint},
        {"MSISDN with five digits", [](Fixture& f) { f.claims.LoginHint = "MSISDN:79991"; }, "", ""},
        {"PCR with nothing after it", [](Fixture& f) { f.claims.LoginHint = "PCR:"; }, "", ""},
        {"ENCR_MSISDN under the client's key",
         [&](Fixture& f) { f.claims.LoginHint = "ENCR_MSISDN:" + encrypted; }, "", ""},
        {"ENCR_MSISDN decrypts only the piece up to the next colon",
         [&](Fixture& f) { f.claims.LoginHint = "ENCR_MSISDN:" + encrypted + ":ignored"; }, "", ""},
        {"ENCR_MSISDN not base64url", [](Fixture& f) { f.claims.LoginHint = "ENCR_MSISDN:not*base64"; },
         "invalid_request", kFailDecrypt},
        {"ENCR_MSISDN base64url but not a ciphertext",
         [](Fixture& f) { f.claims.LoginHint = "ENCR_MSISDN:" + crypt::Base64UrlEncode(kMSISDN); },
         "invalid_request", kFailDecrypt},
        {"ENCR_MSISDN without the client's private key",
         [&](Fixture& f) {
             // The ciphertext is a good one, so the absent key is the sole fault. The error type
             // is access_denied here, unlike the invalid_request given for a hint that cannot be
             // decrypted.
             f.claims.LoginHint = "ENCR_MSISDN:" + encrypted;
             f.client.EncMSISDNPrivateKey = nullptr;
         },
         "access_denied", "enc msisdn private key is not set"},
        {"iss empty", [](Fixture& f) { f.claims.ISS = ""; }, "invalid_request", Missing("iss")},
        {"iss not the configured client", [](Fixture& f) { f.claims.ISS = "client-2"; }, "invalid_request",
         Invalid("iss")},
        {"aud empty", [](Fixture& f) { f.claims.AUD = ""; }, "invalid_request", Missing("aud")},
        {"aud with another scheme", [](Fixture& f) { f.claims.AUD = "http://mno.example:44313"; },
         "invalid_request", Invalid("aud")},
        {"aud without the port of the Host", [](Fixture& f) { f.claims.AUD = "https://mno.example"; },
         "invalid_request", Invalid("aud")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew in every round, so that one case's change cannot carry over into the next.
        Fixture f;
        c.change(f);
        const Status got = Validate(f.claims, f.request, f.client);
        if (c.type.empty()) {
            EXPECT_TRUE(got) << got.error().Message();
            continue;
        }
        // An ASSERT leaves the whole test function, not just this round, so the cases after a
        // failing one do not run. The trace set above names the case that stopped the table.
        ASSERT_FALSE(got);
        const auto* mc = got.error().As<mcerror::MCError>();
        ASSERT_NE(mc, nullptr);
        // In this flow access_denied also comes with 400; the redirect flow further down answers
        // the same condition with 302.
        EXPECT_EQ(mc->StatusCode, 400);
        EXPECT_EQ(mc->Type, c.type);
        EXPECT_EQ(mc->Description, c.description);
    }
}

// Several broken rules: only the first in rule order is reported.
TEST(ValidateTest, FirstFailingRuleDecides) {
    // Each case breaks at least two rules, and the expected text names the one that has to win.
    // With all claims emptied, for example, client_id is reported, so its check comes before the
    // other empty-claim checks.
    const std::vector<Case> cases = {
        {"empty nonce and wrong aud",
         [](Fixture& f) {
             f.claims.Nonce = "";
             f.claims.AUD = "https://elsewhere";
         },
         "invalid_request", Missing("nonce")},
        {"nothing at all", [](Fixture& f) { f.claims = {}; }, "invalid_request", Missing("client_id")},
        {"bad login_hint, empty iss and aud",
         [](Fixture& f) {
             // One digit is below the minimum of five, so the hint is refused before the empty iss
             // and aud are noticed.
             f.claims.LoginHint = "MSISDN:1";
             f.claims.ISS = f.claims.AUD = "";
         },
         "invalid_request", kBadLoginHint},
        {"unknown client before anything else",
         [](Fixture& f) {
             // The id is changed on both sides; changing the claim alone would end in the mismatch
             // error instead of the unknown client.
             f.claims.ClientID = f.request.ClientID = "stranger";
             f.claims.Scope = f.claims.Nonce = f.claims.AUD = "";
         },
         "access_denied", "the client is not found by client_id \"stranger\""},
        {"encrypted hint without a key before iss",
         [](Fixture& f) {
             // This text could not be decrypted even with a key. Getting access_denied rather than
             // the decrypt error shows that the key is looked for first, and the emptied iss shows
             // that both come before the issuer check.
             f.claims.LoginHint = "ENCR_MSISDN:junk";
             f.client.EncMSISDNPrivateKey = nullptr;
             f.claims.ISS = "";
         },
         "access_denied", "enc msisdn private key is not set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.change(f);
        const Status got = Validate(f.claims, f.request, f.client);
        ASSERT_FALSE(got);
        const auto* mc = got.error().As<mcerror::MCError>();
        ASSERT_NE(mc, nullptr);
        EXPECT_EQ(mc->Type, c.type);
        EXPECT_EQ(mc->Description, c.description);
    }
}

// ---- the redirect flow's authorization request ----

// A query that passes every rule; each case changes one parameter.
form::Values AuthorizationQuery(const std::map<std::string, std::string>& changes = {}) {
    std::map<std::string, std::string> params = {{"redirect_uri", "https://sp.example/cb"},
                                                 {"client_id", "client-1"},
                                                 {"response_type", "code"},
                                                 {"scope", "openid mc_kyc_plain"},
                                                 {"acr_values", "2"},
                                                 {"state", "st"},
                                                 {"nonce", "n-1"},
                                                 {"login_hint", "MSISDN:79991234567"}};
    // Assignment by name replaces a default or adds a new parameter such as code_challenge, so no
    // name occurs twice. An empty value does not remove the parameter: the "missing" cases send it
    // with nothing in it, as in state="".
    for (const auto& [k, v] : changes) params[k] = v;
    form::Values q;
    for (const auto& [k, v] : params) q.Add(k, v);
    return q;
}

TEST(ValidateAuthorizationTest, EachRuleWithItsErrorAndForm) {
    repository::Client client{
        .ID = "client-1", .RedirectURI = "https://sp.example/cb", .EncMSISDNPrivateKey = ClientEncKey()};
    // The predicate knows a single scope value, so "openid mc_unknown" is refused for lacking a
    // supported one, while "mc_kyc_plain" alone is refused for lacking openid.
    const AuthorizationRules rules{client, [](std::string_view v) { return v == "mc_kyc_plain"; }, true};
    const std::string encrypted = EncryptMSISDN(ClientEncKey(), kMSISDN);
    struct AuthCase {
        const char* name;
        std::map<std::string, std::string> changes;
        int status;  // 0: accepted
        std::string description;
    };
    // The status tells how the error travels. A bad redirect_uri gives 400, since there is no
    // registered address to send the browser back to, and a malformed login_hint also gives 400;
    // the other refusals in the table go back by redirect as 302. The unknown challenge method is
    // paired with a 43-character challenge, the shortest length RFC 7636 allows, so that only the
    // method is at fault.
    const std::vector<AuthCase> cases = {
        {"all rules pass", {}, 0, ""},
        {"redirect_uri missing", {{"redirect_uri", ""}}, 400, Missing("redirect_uri")},
        {"redirect_uri not the registered one",
         {{"redirect_uri", "https://evil.example/cb"}},
         400,
         Invalid("redirect_uri")},
        {"client_id missing", {{"client_id", ""}}, 302, Missing("client_id")},
        {"client_id unknown", {{"client_id", "other"}}, 302, Invalid("client_id")},
        {"response_type not code", {{"response_type", "token"}}, 302, Invalid("response_type")},
        {"scope without openid", {{"scope", "mc_kyc_plain"}}, 302, Invalid("scope")},
        {"scope with no supported value", {{"scope", "openid mc_unknown"}}, 302, Invalid("scope")},
        {"acr_values missing", {{"acr_values", ""}}, 302, Missing("acr_values")},
        {"state missing", {{"state", ""}}, 302, Missing("state")},
        {"nonce missing", {{"nonce", ""}}, 302, Missing("nonce")},
        {"login_hint of the wrong form", {{"login_hint", "MSISDN:12"}}, 400, kBadLoginHint},
        {"encrypted login_hint", {{"login_hint", "ENCR_MSISDN:" + encrypted}}, 0, ""},
        {"encrypted login_hint that does not decrypt",
         {{"login_hint", "ENCR_MSISDN:AAAA"}},
         302,
         kFailDecrypt},
        {"code_challenge_method unknown",
         {{"code_challenge", std::string(43, 'c')}, {"code_challenge_method", "S512"}},
         302,
         "request parameter \"code_challenge_method\", code challenge method must be \"plain\" or \"S256\""},
        {"code_challenge too short",
         {{"code_challenge", "short"}},
         302,
         "invalid request parameter \"code_challenge\", code challenge must follow the specifications of "
         "RFC-7636"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = ValidateAuthorization(AuthorizationQuery(c.changes), rules);
        if (c.status == 0) {
            EXPECT_TRUE(got) << got.error().Message();
            continue;
        }
        ASSERT_FALSE(got);
        const auto* mc = got.error().As<mcerror::MCError>();
        ASSERT_NE(mc, nullptr);
        EXPECT_EQ(mc->StatusCode, c.status);
        EXPECT_EQ(mc->Description, c.description);
    }
    // Without a key the encrypted hint is refused as access_denied, by redirect.
    repository::Client keyless = client;
    // The key is removed from a copy, which leaves the client used by the table as it was. The new
    // rules reuse the same scope predicate, so the key is the only difference from the accepted
    // encrypted case.
    keyless.EncMSISDNPrivateKey = nullptr;
    const AuthorizationRules keylessRules{keyless, rules.isSupportedScope, true};
    const auto denied =
        ValidateAuthorization(AuthorizationQuery({{"login_hint", "ENCR_MSISDN:" + encrypted}}), keylessRules);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().As<mcerror::MCError>()->Type, "access_denied");
    EXPECT_EQ(denied.error().As<mcerror::MCError>()->StatusCode, 302);
}

TEST(DecryptLoginHintTest, SharedByBothFlows) {
    repository::Client client{.EncMSISDNPrivateKey = ClientEncKey()};
    const std::string encrypted = EncryptMSISDN(ClientEncKey(), kMSISDN);
    // The result has two layers: an empty outer optional means that the hint is not an encrypted
    // one, and the inner value holds either the digits or the reason for failure.
    EXPECT_FALSE(DecryptLoginHint("MSISDN:79991234567", client).has_value()) << "nothing to decrypt";
    // Only the piece between the first and second colon is decrypted, so the tail does no harm to
    // the result.
    const auto digits = DecryptLoginHint("ENCR_MSISDN:" + encrypted + ":tail", client);
    // Both layers are tested before the double dereference below: first that there was something
    // to decrypt, then that it worked.
    ASSERT_TRUE(digits && *digits);
    EXPECT_EQ(**digits, kMSISDN);
    // The bare prefix without a colon still counts as an encrypted hint, so it yields a failure
    // and not the empty optional.
    EXPECT_EQ(DecryptLoginHint("ENCR_MSISDN", client)->error(), EncryptedMSISDNFailure::DecryptFailed);
    // Four base64url characters decode to 3 bytes, while a ciphertext under the 2048-bit key takes
    // 256.
    EXPECT_EQ(DecryptLoginHint("ENCR_MSISDN:AAAA", client)->error(), EncryptedMSISDNFailure::DecryptFailed);
    // Done last, because the checks above need the key. The next hint is a valid ciphertext, so
    // NoKey can come only from the key's absence.
    client.EncMSISDNPrivateKey = nullptr;
    EXPECT_EQ(DecryptLoginHint("ENCR_MSISDN:" + encrypted, client)->error(), EncryptedMSISDNFailure::NoKey);
}

// ---- the token request's client authentication ----

TEST(ValidateTokenRequestTest, ClientAuthentication) {
    const repository::Client client{
        .ID = "client-1", .Secret = "s3cret", .RedirectURI = "https://sp.example/cb"};
    const repository::Client noSecret{.ID = "client-1", .Secret = "", .RedirectURI = "https://sp.example/cb"};
    const std::string verifier(43, 'v');
    // The client is held by reference, so both clients have to be declared before the table and
    // outlive it. Absent credentials are a different input from credentials with an empty
    // password, hence the optional.
    struct TokenCase {
        const char* name;
        const repository::Client& client;
        std::optional<repository::BasicCredentials> creds;
        std::string bodyClientID;
        std::string verifier;
        std::string want;  // error description; empty: accepted
    };
    // A wrong secret, an unknown id and absent credentials all give this one text, so the caller
    // does not learn which part was wrong.
    const std::string invalidClient = "invalid client credentials";
    // Credentials are form-decoded before the comparison: in "s3cre%74" the %74 becomes "t", which
    // gives "s3cret". A verifier can stand in for the secret, but not for the id: "stranger" is
    // refused even with one.
    const std::vector<TokenCase> cases = {
        {"Basic credentials", client, repository::BasicCredentials{"client-1", "s3cret"}, "", "", ""},
        {"form-encoded Basic credentials", client, repository::BasicCredentials{"client-1", "s3cre%74"}, "",
         "", ""},
        {"wrong secret", client, repository::BasicCredentials{"client-1", "nope"}, "", "", invalidClient},
        {"no credentials, no verifier", client, std::nullopt, "client-1", "", invalidClient},
        {"public client with a verifier", client, std::nullopt, "client-1", verifier, ""},
        {"verifier, credentials, no client_id", client, repository::BasicCredentials{"client-1", "s3cret"},
         "", verifier, ""},
        {"unknown client id in the body", client, std::nullopt, "stranger", verifier, invalidClient},
        // An empty secret authenticates nobody, also with empty credentials.
        {"empty secret, empty password", noSecret, repository::BasicCredentials{"client-1", ""}, "", "",
         invalidClient},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Grant type, code and redirect address stay fixed and valid, so the outcome depends on
        // the client id, the verifier and the credentials alone.
        Token t{.AuthCode = "code",
                .GrantType = "authorization_code",
                .RedirectURI = "https://sp.example/cb",
                .ClientID = c.bodyClientID,
                .CodeVerifier = c.verifier};
        const auto got = ValidateTokenRequest(t, c.creds, c.client);
        if (c.want.empty()) {
            ASSERT_TRUE(got) << got.error().Message();
            // Several accepted cases leave the id out of the body, so the returned token request
            // must have had it filled in from the Basic credentials.
            EXPECT_EQ(got->ClientID, "client-1");
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.want);
    }
}

}  // namespace
}  // namespace mno::mcrequest
