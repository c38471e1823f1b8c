#include "mcrequest/validate.h"

#include <string_view>

#include "crypt/rsa_keys.h"
#include "customregexp/customregexp.h"
#include "mcerror/mcerror.h"

namespace mno::mcrequest {
namespace {

using mcerror::NewAccessDenyError;
using mcerror::NewInvalidRequestErrorInvalid;
using mcerror::NewInvalidRequestErrorInvalidEnhance;
using mcerror::NewInvalidRequestErrorMalformed;
using mcerror::NewInvalidRequestErrorMissing;

// The scope of an authorization that shows the user a message to confirm.
constexpr std::string_view kAuthzScope = "openid mc_authz";
constexpr std::string_view kSIResponseType = "mc_si_async_code";
constexpr std::string_view kEncryptedMSISDNPrefix = "ENCR_MSISDN";

// An encrypted-MSISDN login hint must decrypt under the client's key; the
// number itself is not used.
Status checkEncryptedMSISDN(std::string_view loginHint, const repository::Client& client) {
    const auto first = loginHint.find(':');
    if (loginHint.substr(0, first) != kEncryptedMSISDNPrefix) return {};
    if (!client.EncMSISDNPrivateKey) return Fail(NewAccessDenyError("enc msisdn private key is not set"));
    std::string_view encrypted = loginHint.substr(first + 1);
    encrypted = encrypted.substr(0, encrypted.find(':'));
    if (!crypt::DecryptBase64RSA(encrypted, client.EncMSISDNPrivateKey)) {
        return Fail(NewInvalidRequestErrorInvalidEnhance("login_hint", "fail decrypt ENCR_MSISDN"));
    }
    return {};
}

}  // namespace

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
    if (c.NotificationURI != client.NotificationURI) return Fail(NewInvalidRequestErrorInvalid("notification_uri"));
    if (c.ClientNotificationToken.empty()) return Fail(NewInvalidRequestErrorMissing("client_notification_token"));

    if (c.LoginHint.empty()) return Fail(NewInvalidRequestErrorMissing("login_hint"));
    if (!customregexp::MatchLoginHint(c.LoginHint)) {
        return Fail(NewInvalidRequestErrorInvalidEnhance("login_hint", "allowed PCR:, MSISDN:, ENCR_MSISDN:"));
    }
    if (auto encrypted = checkEncryptedMSISDN(c.LoginHint, client); !encrypted) return encrypted;

    if (c.ISS.empty()) return Fail(NewInvalidRequestErrorMissing("iss"));
    if (c.ISS != client.ID) return Fail(NewInvalidRequestErrorInvalid("iss"));
    if (c.AUD.empty()) return Fail(NewInvalidRequestErrorMissing("aud"));
    if (c.AUD != request.MNOHost) return Fail(NewInvalidRequestErrorInvalid("aud"));
    return {};
}

}  // namespace mno::mcrequest
