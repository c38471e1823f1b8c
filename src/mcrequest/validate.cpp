#include "mcrequest/validate.h"

#include <string_view>

#include <openssl/evp.h>

#include "crypt/base64.h"
#include "crypt/compare.h"
#include "crypt/rsa_keys.h"
#include "customregexp/customregexp.h"
#include "mcerror/mcerror.h"
#include "mchelper/scope.h"

namespace mno::mcrequest {
namespace {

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
constexpr std::string_view kEncryptedMSISDNPrefix = "ENCR_MSISDN";
constexpr std::string_view kLoginHintForms = "allowed PCR:, MSISDN:, ENCR_MSISDN:";
constexpr std::string_view kNoEncKey = "enc msisdn private key is not set";
constexpr std::string_view kDecryptFailed = "fail decrypt ENCR_MSISDN";

std::string S256(std::string_view verifier) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
    return crypt::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Calls f on each piece of s between single spaces ("a  b" holds an empty piece).
template <class F>
bool AnyPiece(std::string_view s, F&& f) {
    for (;;) {
        const auto pos = s.find(' ');
        if (f(s.substr(0, pos))) return true;
        if (pos == std::string_view::npos) return false;
        s.remove_prefix(pos + 1);
    }
}

}  // namespace

std::optional<std::expected<std::string, EncryptedMSISDNFailure>> DecryptLoginHint(
    std::string_view loginHint, const repository::Client& client) {
    const auto first = loginHint.find(':');
    if (loginHint.substr(0, first) != kEncryptedMSISDNPrefix) return std::nullopt;
    if (!client.EncMSISDNPrivateKey) return std::unexpected(EncryptedMSISDNFailure::NoKey);
    // A hint of "ENCR_MSISDN" alone has nothing to decrypt: it fails like a bad ciphertext.
    if (first == std::string_view::npos) return std::unexpected(EncryptedMSISDNFailure::DecryptFailed);
    std::string_view encrypted = loginHint.substr(first + 1);
    encrypted = encrypted.substr(0, encrypted.find(':'));
    auto digits = crypt::DecryptBase64RSA(encrypted, client.EncMSISDNPrivateKey);
    if (!digits) return std::unexpected(EncryptedMSISDNFailure::DecryptFailed);
    return std::move(*digits);
}

Result<DIAuth> ValidateAuthorization(const form::Values& q, const AuthorizationRules& rules) {
    const repository::Client& client = rules.client;
    DIAuth a;

    const std::string_view redirectURI = q.Get("redirect_uri");
    if (redirectURI.empty()) return Fail(NewInvalidRequestErrorMissing("redirect_uri"));
    if (redirectURI != client.RedirectURI) return Fail(NewInvalidRequestErrorInvalid("redirect_uri"));
    if (!form::IsURIReference(redirectURI)) return Fail(NewInvalidRequestErrorInvalid("redirect_uri"));
    a.RedirectURI = std::string(redirectURI);

    const std::string_view clientID = q.Get("client_id");
    if (clientID.empty()) return Fail(NewInvalidRequestRedirectErrorMissing("client_id"));
    if (clientID != client.ID) return Fail(NewInvalidRequestRedirectErrorInvalid("client_id"));
    a.ClientID = std::string(clientID);

    const std::string_view responseType = q.Get("response_type");
    if (responseType.empty()) return Fail(NewInvalidRequestRedirectErrorMissing("response_type"));
    if (responseType != kCodeResponseType)
        return Fail(NewInvalidRequestRedirectErrorInvalid("response_type"));
    a.ResponseType = std::string(responseType);

    const std::string_view scope = q.Get("scope");
    if (scope.empty()) return Fail(NewInvalidRequestRedirectErrorMissing("scope"));
    if (scope.find(mchelper::kScopeOpenID) == std::string_view::npos) {
        return Fail(NewInvalidRequestRedirectErrorInvalid("scope"));
    }
    if (!AnyPiece(scope, rules.isSupportedScope)) return Fail(NewInvalidRequestRedirectErrorInvalid("scope"));
    a.Scope = std::string(scope);

    const std::string_view acr = q.Get("acr_values");
    if (acr.empty()) return Fail(NewInvalidRequestRedirectErrorMissing("acr_values"));
    a.ACRValues = std::string(acr);

    const std::string_view state = q.Get("state");
    if (state.empty()) return Fail(NewInvalidRequestRedirectErrorMissing("state"));
    a.State = std::string(state);

    const std::string_view nonce = q.Get("nonce");
    if (nonce.empty()) return Fail(NewInvalidRequestRedirectErrorMissing("nonce"));
    a.Nonce = std::string(nonce);

    const std::string_view loginHint = q.Get("login_hint");
    if (rules.checkLoginHint && !customregexp::MatchLoginHint(loginHint)) {
        return Fail(NewInvalidRequestErrorInvalidEnhance("login_hint", kLoginHintForms));
    }
    if (auto decrypted = DecryptLoginHint(loginHint, client); decrypted && !*decrypted) {
        if (decrypted->error() == EncryptedMSISDNFailure::NoKey) {
            return Fail(mcerror::NewAccessDenyRedirectError(kNoEncKey));
        }
        return Fail(mcerror::NewInvalidRequestRedirectErrorInvalidEnhance("login_hint", kDecryptFailed));
    }
    a.LoginHint = std::string(loginHint);
    a.CorrelationID = std::string(q.Get("correlation_id"));

    const std::string_view challenge = q.Get("code_challenge");
    if (!challenge.empty()) {
        std::string_view method = q.Get("code_challenge_method");
        if (method.empty()) method = "plain";
        if (method != "plain" && method != "S256") {
            return Fail(
                NewInvalidRequestRedirectError("request parameter \"code_challenge_method\", code challenge "
                                               "method must be \"plain\" or \"S256\""));
        }
        if (!customregexp::MatchCodeChallenge(challenge)) {
            return Fail(
                NewInvalidRequestRedirectError("invalid request parameter \"code_challenge\", code challenge "
                                               "must follow the specifications of "
                                               "RFC-7636"));
        }
        a.CodeChallengeMethod = std::string(method);
        a.CodeChallenge = std::string(challenge);
    }
    return a;
}

Result<Token> ValidateTokenRequest(Token t, const std::optional<repository::BasicCredentials>& creds,
                                   const repository::Client& client) {
    if (t.CodeVerifier.empty() || t.ClientID.empty()) {
        if (!creds) {
            if (t.CodeVerifier.empty()) return Fail(mcerror::NewInvalidClientError());
        } else {
            if (!repository::SecretMatches(*creds, client)) return Fail(mcerror::NewInvalidClientError());
            t.ClientID = repository::MatchesClient(*creds, client) ? client.ID : creds->user;
            t.ClientSecret = client.Secret;
        }
    }
    if (t.ClientID != client.ID) return Fail(mcerror::NewInvalidClientError());
    if (t.AuthCode.empty()) return Fail(NewInvalidRequestErrorMissing("code"));
    if (t.GrantType != kAuthorizationCodeGrant) {
        return Fail(NewInvalidRequestErrorInvalidEnhance("grant_type", "must be \"authorization_code\""));
    }
    if (t.RedirectURI.empty()) return Fail(NewInvalidRequestErrorMissing("redirect_uri"));
    if (t.RedirectURI != client.RedirectURI) return Fail(NewInvalidRequestErrorInvalid("redirect_uri"));
    return t;
}

bool CodeVerifierMatches(std::string_view verifier, std::string_view challenge, bool s256) {
    return s256 ? crypt::SecureEquals(S256(verifier), challenge) : crypt::SecureEquals(verifier, challenge);
}

Status ValidateSIRequest(const SIAuth& a) {
    if (a.ClientID.empty()) return Fail(NewInvalidRequestErrorMissing("client_id"));
    if (a.Scope.empty()) return Fail(NewInvalidRequestErrorMissing("scope"));
    if (a.ResponseType.empty()) return Fail(NewInvalidRequestErrorMissing("response_type"));
    if (a.RequestObject.empty()) return Fail(NewInvalidRequestErrorMissing("request"));
    return {};
}

Status ValidateConfirmation(const VerifySMSOTP& v, config::OperatorVariant variant) {
    if (v.VerifyCode.empty()) return Fail(NewInvalidRequestErrorMissing("verify_code"));
    if (variant == config::OperatorVariant::PureMegafon && v.AuthReqID.empty()) {
        return Fail(NewInvalidRequestErrorMissing("auth_req_id"));
    }
    return {};
}

Status Validate(const RequestObjectClaims& c, const SIAuth& request, const repository::Client& client) {
    if (c.ClientID.empty()) return Fail(NewInvalidRequestErrorMissing("client_id"));
    if (c.ClientID != request.ClientID) return Fail(NewInvalidRequestErrorMalformed("client_id"));
    if (c.ClientID != client.ID) {
        return Fail(NewAccessDenyError("the client is not found by client_id \"" + c.ClientID + "\""));
    }

    if (c.Scope.empty()) return Fail(NewInvalidRequestErrorMissing("scope"));
    if (c.Scope != request.Scope) return Fail(NewInvalidRequestErrorMalformed("scope"));
    if (c.Scope == kAuthzScope) {
        if (c.BindingMessage.empty()) return Fail(NewInvalidRequestErrorMissing("binding_message"));
        if (c.Context.empty()) return Fail(NewInvalidRequestErrorMissing("context"));
        if (c.ClientName.empty()) return Fail(NewInvalidRequestErrorMissing("client_name"));
    }

    if (c.Version.empty()) return Fail(NewInvalidRequestErrorMissing("version"));
    if (c.Nonce.empty()) return Fail(NewInvalidRequestErrorMissing("nonce"));
    if (c.ACRValues.empty()) return Fail(NewInvalidRequestErrorMissing("acr_values"));

    if (c.ResponseType.empty()) return Fail(NewInvalidRequestErrorMissing("response_type"));
    if (c.ResponseType != request.ResponseType) return Fail(NewInvalidRequestErrorMalformed("response_type"));
    if (c.ResponseType != kSIResponseType) return Fail(NewInvalidRequestErrorInvalid("response_type"));

    if (c.NotificationURI.empty()) return Fail(NewInvalidRequestErrorMissing("notification_uri"));
    if (c.NotificationURI != client.NotificationURI)
        return Fail(NewInvalidRequestErrorInvalid("notification_uri"));
    if (c.ClientNotificationToken.empty())
        return Fail(NewInvalidRequestErrorMissing("client_notification_token"));

    if (c.LoginHint.empty()) return Fail(NewInvalidRequestErrorMissing("login_hint"));
    if (!customregexp::MatchLoginHint(c.LoginHint)) {
        return Fail(NewInvalidRequestErrorInvalidEnhance("login_hint", kLoginHintForms));
    }
    if (auto decrypted = DecryptLoginHint(c.LoginHint, client); decrypted && !*decrypted) {
        if (decrypted->error() == EncryptedMSISDNFailure::NoKey) return Fail(NewAccessDenyError(kNoEncKey));
        return Fail(NewInvalidRequestErrorInvalidEnhance("login_hint", kDecryptFailed));
    }

    if (c.ISS.empty()) return Fail(NewInvalidRequestErrorMissing("iss"));
    if (c.ISS != client.ID) return Fail(NewInvalidRequestErrorInvalid("iss"));
    if (c.AUD.empty()) return Fail(NewInvalidRequestErrorMissing("aud"));
    if (c.AUD != request.MNOHost) return Fail(NewInvalidRequestErrorInvalid("aud"));
    return {};
}

}  // namespace mno::mcrequest
