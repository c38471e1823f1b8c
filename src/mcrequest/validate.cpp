/*
 * Checks the requests of both flows against the configured client and turns the first broken rule
 * into a catalogue error with a diagnosis attached. The helpers Missing and Differs build most of
 * these failures, and DecryptLoginHint serves the redirect flow and the request-object claims
 * alike. In the server-initiated flow ValidateSIRequest tests only that the outer values are
 * present; Validate then ties the claims to them and to the client. The order of the rules is part
 * of the behaviour, because it decides which error a request with several mistakes gets.
 */
#include "mcrequest/validate.h"

#include <string_view>

#include <openssl/evp.h>

#include "common/text.h"
#include "crypt/base64.h"
#include "crypt/compare.h"
#include "crypt/rsa_keys.h"
#include "customregexp/customregexp.h"
#include "diagnosis/checks.h"
#include "mcerror/mcerror.h"
#include "mchelper/scope.h"

namespace mno::mcrequest {
namespace {

namespace checks = diagnosis::checks;
using diagnosis::Diagnose;
using mcerror::NewAccessDenyError;
using mcerror::NewInvalidRequestError;
using mcerror::NewInvalidRequestErrorInvalid;
using mcerror::NewInvalidRequestErrorInvalidEnhance;
using mcerror::NewInvalidRequestErrorMalformed;
using mcerror::NewInvalidRequestErrorMissing;
using mcerror::NewInvalidRequestRedirectError;
using mcerror::NewInvalidRequestRedirectErrorInvalid;
using mcerror::NewInvalidRequestRedirectErrorMissing;

// The scope of an authorization that shows the user a message to confirm.
constexpr std::string_view kAuthzScope = mchelper::kScopeAuthz;
constexpr std::string_view kSIResponseType = "mc_si_async_code";
constexpr std::string_view kCodeResponseType = "code";
constexpr std::string_view kAuthorizationCodeGrant = "authorization_code";
// Written without the colon, because DecryptLoginHint compares it with the text before the first
// colon.
constexpr std::string_view kEncryptedMSISDNPrefix = "ENCR_MSISDN";
constexpr std::string_view kLoginHintForms = "allowed PCR:, MSISDN:, ENCR_MSISDN:";
constexpr std::string_view kLoginHintExpected =
    "MSISDN:<digits>, PCR:<reference> or ENCR_MSISDN:<ciphertext>";
constexpr std::string_view kNoEncKey = "enc msisdn private key is not set";
constexpr std::string_view kDecryptFailed = "fail decrypt ENCR_MSISDN";

// Encodes the 32 raw digest bytes, not their hexadecimal text, as the S256 method of RFC 7636
// requires.
std::string S256(std::string_view verifier) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
    return crypt::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Calls f on each piece of s between single spaces ("a  b" holds an empty piece).
template <class F>
bool AnyPiece(std::string_view s, F&& f) {
    // For "openid mc_authn" the first space is at 6: f gets "openid", 7 characters are dropped,
    // and f gets "mc_authn" as the last piece. An empty s still calls f once, with an empty piece.
    for (;;) {
        const auto pos = s.find(' ');
        if (f(s.substr(0, pos))) return true;
        if (pos == std::string_view::npos) return false;
        s.remove_prefix(pos + 1);
    }
}

// The failure of a required value that was not sent.
Error Missing(Error err, const diagnosis::Check& check) {
    // The expected value is left out because these rules ask only for presence; the received one
    // is shown as empty.
    return Diagnose(err, check, std::nullopt, "");
}

// The failure of a value that differs from the one expected.
Error Differs(Error err, const diagnosis::Check& check, std::string_view expected,
              std::string_view received) {
    return Diagnose(err, check, std::string(expected), std::string(received));
}

}  // namespace

std::optional<std::expected<std::string, EncryptedMSISDNFailure>> DecryptLoginHint(
    std::string_view loginHint, const repository::Client& client) {
    const auto first = loginHint.find(':');
    // Without a colon, first is npos and substr returns the whole hint, so a bare "ENCR_MSISDN"
    // matches too. The prefix must be the entire text before the colon: "ENCR_MSISDN2:x" is not an
    // encrypted hint and gives nullopt.
    if (loginHint.substr(0, first) != kEncryptedMSISDNPrefix) return std::nullopt;
    // Comes before any look at the ciphertext, so a client without a key gets NoKey even when the
    // hint is also malformed.
    if (!client.EncMSISDNPrivateKey) return std::unexpected(EncryptedMSISDNFailure::NoKey);
    // A hint of "ENCR_MSISDN" alone has nothing to decrypt: it fails like a bad ciphertext.
    if (first == std::string_view::npos) return std::unexpected(EncryptedMSISDNFailure::DecryptFailed);
    std::string_view encrypted = loginHint.substr(first + 1);
    // Drops everything from the second colon on. For "ENCR_MSISDN:abc:def" first is 11, the rest
    // is "abc:def" and "abc" is decrypted; with no second colon the whole rest is kept.
    encrypted = encrypted.substr(0, encrypted.find(':'));
    auto digits = crypt::DecryptBase64RSA(encrypted, client.EncMSISDNPrivateKey);
    if (!digits) return std::unexpected(EncryptedMSISDNFailure::DecryptFailed);
    return std::move(*digits);
}

// Copies each value into the record once its rule has passed, and the record is returned only when
// all rules hold. Claims and Subscriber stay empty here, like the fields the header leaves to the
// caller.
Result<DIAuth> ValidateAuthorization(const form::Values& q, const AuthorizationRules& rules) {
    const repository::Client& client = rules.client;
    DIAuth a;

    const std::string_view redirectURI = q.Get("redirect_uri");
    if (redirectURI.empty())
        return Fail(Differs(NewInvalidRequestErrorMissing("redirect_uri"), checks::kRedirectURI,
                            client.RedirectURIsText(), ""));
    // The URI must be one the client accepts and also parse as a URI reference. Keep this ahead of
    // the other rules: the redirect-form errors below send the user to this address, so it has to
    // be checked before the first of them is made.
    if (!client.AcceptsRedirectURI(redirectURI) || !form::IsURIReference(redirectURI)) {
        return Fail(Differs(NewInvalidRequestErrorInvalid("redirect_uri"), checks::kRedirectURI,
                            client.RedirectURIsText(), redirectURI));
    }
    a.RedirectURI = std::string(redirectURI);

    const std::string_view clientID = q.Get("client_id");
    if (clientID.empty())
        return Fail(
            Differs(NewInvalidRequestRedirectErrorMissing("client_id"), checks::kClientID, client.ID, ""));
    if (clientID != client.ID) {
        return Fail(Differs(NewInvalidRequestRedirectErrorInvalid("client_id"), checks::kClientID, client.ID,
                            clientID));
    }
    a.ClientID = std::string(clientID);

    const std::string_view responseType = q.Get("response_type");
    if (responseType.empty()) {
        return Fail(Differs(NewInvalidRequestRedirectErrorMissing("response_type"), checks::kResponseType,
                            kCodeResponseType, ""));
    }
    if (responseType != kCodeResponseType) {
        return Fail(Differs(NewInvalidRequestRedirectErrorInvalid("response_type"), checks::kResponseType,
                            kCodeResponseType, responseType));
    }
    a.ResponseType = std::string(responseType);

    const std::string_view scope = q.Get("scope");
    // Serves only the diagnosis text; the decision is made by the tests below.
    const std::string expectedScope = "openid and one of: " + std::string(rules.scopesSupported);
    if (scope.empty())
        return Fail(
            Differs(NewInvalidRequestRedirectErrorMissing("scope"), checks::kScope, expectedScope, ""));
    // The first test is a substring search over the whole scope, the second asks about one piece
    // at a time. A single supported piece is enough, so unknown values beside it do not fail the
    // request, and the scope is stored as received.
    if (scope.find(mchelper::kScopeOpenID) == std::string_view::npos ||
        !AnyPiece(scope, rules.isSupportedScope)) {
        return Fail(
            Differs(NewInvalidRequestRedirectErrorInvalid("scope"), checks::kScope, expectedScope, scope));
    }
    a.Scope = std::string(scope);

    const std::string_view acr = q.Get("acr_values");
    if (acr.empty())
        return Fail(Missing(NewInvalidRequestRedirectErrorMissing("acr_values"), checks::kACRValues));
    a.ACRValues = std::string(acr);

    const std::string_view state = q.Get("state");
    if (state.empty()) return Fail(Missing(NewInvalidRequestRedirectErrorMissing("state"), checks::kState));
    a.State = std::string(state);

    const std::string_view nonce = q.Get("nonce");
    if (nonce.empty()) return Fail(Missing(NewInvalidRequestRedirectErrorMissing("nonce"), checks::kNonce));
    a.Nonce = std::string(nonce);

    const std::string_view loginHint = q.Get("login_hint");
    // Uses the plain error constructor, not the redirect one, which makes this failure JSON.
    // Turning checkLoginHint off skips only this form test: an encrypted hint must still decrypt
    // below.
    if (rules.checkLoginHint && !customregexp::MatchLoginHint(loginHint)) {
        return Fail(Differs(NewInvalidRequestErrorInvalidEnhance("login_hint", kLoginHintForms),
                            checks::kLoginHint, kLoginHintExpected, loginHint));
    }
    // The outer optional is empty for hints that are not encrypted, and the inner value is an
    // error when decryption failed; only that second case is refused. The digits are dropped here,
    // and LoginHint keeps the text as it was sent.
    if (auto decrypted = DecryptLoginHint(loginHint, client); decrypted && !*decrypted) {
        if (decrypted->error() == EncryptedMSISDNFailure::NoKey) {
            return Fail(Diagnose(mcerror::NewAccessDenyRedirectError(kNoEncKey), checks::kEncMSISDNKey));
        }
        return Fail(
            Diagnose(mcerror::NewInvalidRequestRedirectErrorInvalidEnhance("login_hint", kDecryptFailed),
                     checks::kLoginHintDecrypt));
    }
    a.LoginHint = std::string(loginHint);
    // Optional, so it is stored without a test and may be empty.
    a.CorrelationID = std::string(q.Get("correlation_id"));

    const std::string_view challenge = q.Get("code_challenge");
    // The code challenge is optional. Without one, a code_challenge_method in the query is
    // ignored, whatever it says, and both fields stay empty.
    if (!challenge.empty()) {
        std::string_view method = q.Get("code_challenge_method");
        // RFC 7636 makes "plain" the default. The resolved name is what gets stored, so a record
        // with a challenge has a method as well.
        if (method.empty()) method = "plain";
        if (method != "plain" && method != "S256") {
            return Fail(Differs(
                NewInvalidRequestRedirectError("request parameter \"code_challenge_method\", code challenge "
                                               "method must be \"plain\" or \"S256\""),
                checks::kCodeChallenge, "S256 or plain", method));
        }
        // Applies to both methods, since RFC 7636 gives a plain challenge and an S256 one the same
        // alphabet and length limits.
        if (!customregexp::MatchCodeChallenge(challenge)) {
            return Fail(Diagnose(
                NewInvalidRequestRedirectError("invalid request parameter \"code_challenge\", code challenge "
                                               "must follow the specifications of "
                                               "RFC-7636"),
                checks::kCodeChallenge, "43 to 128 characters of A-Z a-z 0-9 - . _ ~",
                std::string(challenge)));
        }
        a.CodeChallengeMethod = std::string(method);
        a.CodeChallenge = std::string(challenge);
    }
    return a;
}

Result<Token> ValidateTokenRequest(Token t, const std::optional<repository::BasicCredentials>& creds,
                                   const repository::Client& client) {
    // With both a code verifier and a client_id in the body, the credentials are not looked at. In
    // every other case they are checked if they came. The verifier counts here only by being
    // present; its value is compared by CodeVerifierMatches.
    if (t.CodeVerifier.empty() || t.ClientID.empty()) {
        if (!creds) {
            // A verifier without client_id or credentials is not refused here: ClientID stays
            // empty and fails the comparison with client.ID below, as a client_id error.
            if (t.CodeVerifier.empty()) {
                return Fail(Diagnose(
                    mcerror::NewInvalidClientError(), checks::kClientCredentials,
                    "HTTP Basic credentials, or client_id with a code_verifier",
                    std::string(t.ClientID.empty() ? "neither" : "client_id without code_verifier")));
            }
        } else {
            if (!repository::SecretMatches(*creds, client)) {
                // Which client the caller named is shown; no secret, neither the one sent nor the right one.
                return Fail(Diagnose(mcerror::NewInvalidClientError(), checks::kClientSecret));
            }
            // Replaces a client_id sent in the body, so the credentials decide who is calling.
            // When the user name does not match the client, it is kept as sent, so that the
            // comparison below can refuse it and show it in the diagnosis.
            t.ClientID = repository::MatchesClient(*creds, client) ? client.ID : creds->user;
            t.ClientSecret = client.Secret;
        }
    }
    // Reached on each path above that did not fail, so a body client_id and a name from the
    // credentials meet the same rule.
    if (t.ClientID != client.ID)
        return Fail(Differs(mcerror::NewInvalidClientError(), checks::kClientID, client.ID, t.ClientID));
    if (t.AuthCode.empty()) return Fail(Missing(NewInvalidRequestErrorMissing("code"), checks::kCode));
    if (t.GrantType != kAuthorizationCodeGrant) {
        return Fail(
            Differs(NewInvalidRequestErrorInvalidEnhance("grant_type", "must be \"authorization_code\""),
                    checks::kGrantType, kAuthorizationCodeGrant, t.GrantType));
    }
    if (t.RedirectURI.empty()) {
        return Fail(Differs(NewInvalidRequestErrorMissing("redirect_uri"), checks::kRedirectURI,
                            client.RedirectURI, ""));
    }
    if (t.RedirectURI != client.RedirectURI) {
        return Fail(Differs(NewInvalidRequestErrorInvalid("redirect_uri"), checks::kRedirectURI,
                            client.RedirectURI, t.RedirectURI));
    }
    return t;
}

// The caller must pass the method stored with the challenge: with the wrong flag, a verifier is
// compared in the wrong form and a correct one fails.
bool CodeVerifierMatches(std::string_view verifier, std::string_view challenge, bool s256) {
    return s256 ? crypt::SecureEquals(S256(verifier), challenge) : crypt::SecureEquals(verifier, challenge);
}

// Tests presence only. The values are judged later, when Validate compares the claims with them.
Status ValidateSIRequest(const SIAuth& a) {
    if (a.ClientID.empty())
        return Fail(Missing(NewInvalidRequestErrorMissing("client_id"), checks::kClientID));
    if (a.Scope.empty()) return Fail(Missing(NewInvalidRequestErrorMissing("scope"), checks::kScope));
    if (a.ResponseType.empty())
        return Fail(Missing(NewInvalidRequestErrorMissing("response_type"), checks::kResponseType));
    if (a.RequestObject.empty())
        return Fail(Missing(NewInvalidRequestErrorMissing("request"), checks::kRequest));
    return {};
}

Status ValidateConfirmation(const VerifySMSOTP& v, config::OperatorVariant variant) {
    if (v.VerifyCode.empty())
        return Fail(Missing(NewInvalidRequestErrorMissing("verify_code"), checks::kVerifyCode));
    // The code is tested first, so a request lacking both values is told about verify_code.
    if (variant == config::OperatorVariant::PureMegafon && v.AuthReqID.empty()) {
        return Fail(Missing(NewInvalidRequestErrorMissing("auth_req_id"), checks::kSMSSessionIDs));
    }
    return {};
}

// A "malformed" error means that a claim contradicts the outer request, an "invalid" one that it
// differs from the configured client or a fixed value. The claims are checked, never changed, so
// the caller goes on using the same object.
Status Validate(const RequestObjectClaims& c, const SIAuth& request, const repository::Client& client) {
    if (c.ClientID.empty())
        return Fail(Differs(NewInvalidRequestErrorMissing("client_id"), checks::kRequestObjectClientID,
                            client.ID, ""));
    if (c.ClientID != request.ClientID) {
        return Fail(Differs(NewInvalidRequestErrorMalformed("client_id"), checks::kRequestObjectClientID,
                            request.ClientID, c.ClientID));
    }
    // The claim already equals the outer client_id here, so this one comparison also proves that
    // the outer request names the configured client.
    if (c.ClientID != client.ID) {
        return Fail(Differs(NewAccessDenyError("the client is not found by client_id \"" + c.ClientID + "\""),
                            checks::kRequestObjectClientID, client.ID, c.ClientID));
    }

    if (c.Scope.empty())
        return Fail(
            Differs(NewInvalidRequestErrorMissing("scope"), checks::kRequestObjectScope, request.Scope, ""));
    if (c.Scope != request.Scope) {
        return Fail(Differs(NewInvalidRequestErrorMalformed("scope"), checks::kRequestObjectScope,
                            request.Scope, c.Scope));
    }
    // Compares the entire scope string. "openid mc_authz" needs the three claims below, while the
    // same values in another order or with an addition do not trigger these tests.
    if (c.Scope == kAuthzScope) {
        if (c.BindingMessage.empty())
            return Fail(
                Missing(NewInvalidRequestErrorMissing("binding_message"), checks::kRequestObjectClaim));
        if (c.Context.empty())
            return Fail(Missing(NewInvalidRequestErrorMissing("context"), checks::kRequestObjectClaim));
        if (c.ClientName.empty())
            return Fail(Missing(NewInvalidRequestErrorMissing("client_name"), checks::kRequestObjectClaim));
    }

    if (c.Version.empty())
        return Fail(Missing(NewInvalidRequestErrorMissing("version"), checks::kRequestObjectClaim));
    if (c.Nonce.empty())
        return Fail(Missing(NewInvalidRequestErrorMissing("nonce"), checks::kRequestObjectClaim));
    if (c.ACRValues.empty())
        return Fail(Missing(NewInvalidRequestErrorMissing("acr_values"), checks::kRequestObjectClaim));

    if (c.ResponseType.empty()) {
        return Fail(Differs(NewInvalidRequestErrorMissing("response_type"),
                            checks::kRequestObjectResponseType, kSIResponseType, ""));
    }
    if (c.ResponseType != request.ResponseType) {
        return Fail(Differs(NewInvalidRequestErrorMalformed("response_type"),
                            checks::kRequestObjectResponseType, request.ResponseType, c.ResponseType));
    }
    // Needed although the two values agree: if both say "code", the comparison above passes and
    // this one refuses them. A claim of "code" beside an outer "mc_si_async_code" fails earlier,
    // as malformed.
    if (c.ResponseType != kSIResponseType) {
        return Fail(Differs(NewInvalidRequestErrorInvalid("response_type"),
                            checks::kRequestObjectResponseType, kSIResponseType, c.ResponseType));
    }

    // A client that polls gets its result without a notification, so neither the address nor the
    // token is asked for. For the others the address must equal the configured one, while the
    // token only has to be present.
    if (!client.PollsForResult) {
        if (c.NotificationURI.empty()) {
            return Fail(Differs(NewInvalidRequestErrorMissing("notification_uri"), checks::kNotificationURI,
                                client.NotificationURI, ""));
        }
        if (c.NotificationURI != client.NotificationURI) {
            return Fail(Differs(NewInvalidRequestErrorInvalid("notification_uri"), checks::kNotificationURI,
                                client.NotificationURI, c.NotificationURI));
        }
        if (c.ClientNotificationToken.empty()) {
            return Fail(Missing(NewInvalidRequestErrorMissing("client_notification_token"),
                                checks::kClientNotificationToken));
        }
    }

    if (c.LoginHint.empty())
        return Fail(Missing(NewInvalidRequestErrorMissing("login_hint"), checks::kLoginHint));
    // Unlike in the redirect flow, no setting turns this test off.
    if (!customregexp::MatchLoginHint(c.LoginHint)) {
        return Fail(Differs(NewInvalidRequestErrorInvalidEnhance("login_hint", kLoginHintForms),
                            checks::kLoginHint, kLoginHintExpected, c.LoginHint));
    }
    // Only whether the hint decrypts matters here, and the digits are dropped. The errors are the
    // non-redirect kind, as this flow has no redirect to answer with.
    if (auto decrypted = DecryptLoginHint(c.LoginHint, client); decrypted && !*decrypted) {
        if (decrypted->error() == EncryptedMSISDNFailure::NoKey)
            return Fail(Diagnose(NewAccessDenyError(kNoEncKey), checks::kEncMSISDNKey));
        return Fail(Diagnose(NewInvalidRequestErrorInvalidEnhance("login_hint", kDecryptFailed),
                             checks::kLoginHintDecrypt));
    }

    if (c.ISS.empty())
        return Fail(Differs(NewInvalidRequestErrorMissing("iss"), checks::kRequestObjectISS, client.ID, ""));
    // The client issues the request object itself, so its issuer has to be the client's own ID.
    if (c.ISS != client.ID)
        return Fail(
            Differs(NewInvalidRequestErrorInvalid("iss"), checks::kRequestObjectISS, client.ID, c.ISS));
    if (c.AUD.empty())
        return Fail(
            Differs(NewInvalidRequestErrorMissing("aud"), checks::kRequestObjectAUD, request.MNOHost, ""));
    // The caller must set MNOHost before this call: with an empty host, a non-empty audience fails
    // here and an empty one fails above, so no request would pass.
    if (c.AUD != request.MNOHost)
        return Fail(
            Differs(NewInvalidRequestErrorInvalid("aud"), checks::kRequestObjectAUD, request.MNOHost, c.AUD));
    return {};
}

}  // namespace mno::mcrequest
