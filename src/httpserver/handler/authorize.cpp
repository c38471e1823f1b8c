#include <chrono>

#include "common/form.h"
#include "common/text.h"
#include "crypt/rsa_keys.h"
#include "customregexp/customregexp.h"
#include "helpers/uuid.h"
#include "httphelper/request_info.h"
#include "httpserver/handler/base_handler.h"
#include "mcerror/mcerror.h"
#include "mcerror/random_errors.h"
#include "personaldata/service.h"

namespace mno::handler {

namespace http = boost::beast::http;

namespace {

std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto pos = s.find(sep);
        parts.push_back(s.substr(0, pos));
        if (pos == std::string_view::npos) return parts;
        s.remove_prefix(pos + 1);
    }
}

// The record with its field names, as the debug log shows it.
std::string PlusV(const mcrequest::DIAuth& a) {
    return "{RedirectURI:" + a.RedirectURI + " ClientID:" + a.ClientID + " ResponseType:" + a.ResponseType +
           " Scope:" + a.Scope + " Claims:" + a.Claims + " ACRValues:" + a.ACRValues + " State:" + a.State +
           " Nonce:" + a.Nonce + " CorrelationID:" + a.CorrelationID + " LoginHint:" + a.LoginHint +
           " CodeChallengeMethod:" + a.CodeChallengeMethod + " CodeChallenge:" + a.CodeChallenge +
           " MNOHost:" + a.MNOHost + " Time:" + text::FormatRFC3339Nano(a.Time) + "}";
}

}  // namespace

Result<mcrequest::DIAuth> BaseHandler::getDIAuthRequest(const Request& req) const {
    const form::Values q = form::Parse(req.rawQuery).values;
    mcrequest::DIAuth a;

    const std::string_view redirectURI = q.Get("redirect_uri");
    if (redirectURI.empty()) return Fail(mcerror::NewInvalidRequestErrorMissing("redirect_uri"));
    if (redirectURI != Client.RedirectURI) return Fail(mcerror::NewInvalidRequestErrorInvalid("redirect_uri"));
    if (!httpserver::ReplaceQuery(redirectURI, "")) return Fail(mcerror::NewInvalidRequestErrorInvalid("redirect_uri"));
    a.RedirectURI = std::string(redirectURI);

    const std::string_view clientID = q.Get("client_id");
    if (clientID.empty()) return Fail(mcerror::NewInvalidRequestRedirectErrorMissing("client_id"));
    if (clientID != Client.ID) return Fail(mcerror::NewInvalidRequestRedirectErrorInvalid("client_id"));
    a.ClientID = std::string(clientID);

    const std::string_view responseType = q.Get("response_type");
    if (responseType.empty()) return Fail(mcerror::NewInvalidRequestRedirectErrorMissing("response_type"));
    if (responseType != "code") return Fail(mcerror::NewInvalidRequestRedirectErrorInvalid("response_type"));
    a.ResponseType = std::string(responseType);

    const std::string_view scope = q.Get("scope");
    if (scope.empty()) return Fail(mcerror::NewInvalidRequestRedirectErrorMissing("scope"));
    if (scope.find("openid") == std::string_view::npos) {
        return Fail(mcerror::NewInvalidRequestRedirectErrorInvalid("scope"));
    }
    const auto supported = PersonalDataService->GetSupportedScopes().scopes;
    bool known = false;
    for (const auto piece : SplitAll(scope, ' ')) {
        if (std::find(supported.begin(), supported.end(), piece) != supported.end()) known = true;
    }
    if (!known) return Fail(mcerror::NewInvalidRequestRedirectErrorInvalid("scope"));
    a.Scope = std::string(scope);

    const std::string_view acr = q.Get("acr_values");
    if (acr.empty()) return Fail(mcerror::NewInvalidRequestRedirectErrorMissing("acr_values"));
    a.ACRValues = std::string(acr);

    const std::string_view state = q.Get("state");
    if (state.empty()) return Fail(mcerror::NewInvalidRequestRedirectErrorMissing("state"));
    a.State = std::string(state);

    const std::string_view nonce = q.Get("nonce");
    if (nonce.empty()) return Fail(mcerror::NewInvalidRequestRedirectErrorMissing("nonce"));
    a.Nonce = std::string(nonce);

    const std::string_view loginHint = q.Get("login_hint");
    if (EnvConfig->AuthenticationMethod != "SEAM_OK" && !customregexp::MatchLoginHint(loginHint)) {
        return Fail(mcerror::NewInvalidRequestErrorInvalidEnhance("login_hint", "allowed PCR:, MSISDN:, ENCR_MSISDN:"));
    }
    const auto pieces = SplitAll(loginHint, ':');
    if (pieces[0] == "ENCR_MSISDN") {
        if (!Client.EncMSISDNPrivateKey) {
            return Fail(mcerror::NewAccessDenyRedirectError("enc msisdn private key is not set"));
        }
        // A hint of "ENCR_MSISDN" alone has nothing to decrypt: it fails like a bad ciphertext.
        if (pieces.size() < 2 || !crypt::DecryptBase64RSA(pieces[1], Client.EncMSISDNPrivateKey)) {
            return Fail(mcerror::NewInvalidRequestRedirectErrorInvalidEnhance("login_hint", "fail decrypt ENCR_MSISDN"));
        }
    }
    a.LoginHint = std::string(loginHint);
    a.CorrelationID = std::string(q.Get("correlation_id"));

    const std::string_view challenge = q.Get("code_challenge");
    if (!challenge.empty()) {
        std::string_view method = q.Get("code_challenge_method");
        if (method.empty()) method = "plain";
        if (method != "plain" && method != "S256") {
            return Fail(mcerror::NewInvalidRequestRedirectError(
                "request parameter \"code_challenge_method\", code challenge method must be \"plain\" or \"S256\""));
        }
        if (!customregexp::MatchCodeChallenge(challenge)) {
            return Fail(mcerror::NewInvalidRequestRedirectError(
                "invalid request parameter \"code_challenge\", code challenge must follow the specifications of "
                "RFC-7636"));
        }
        a.CodeChallengeMethod = std::string(method);
        a.CodeChallenge = std::string(challenge);
    }

    a.MNOHost = httphelper::GetRequestHost(req);
    a.Time = std::chrono::system_clock::now();
    return a;
}

void BaseHandler::handleAuthorize(const Request& req, Response& res) const {
    if (req.msg.method() != http::verb::get) {
        httpserver::PlainError(res, http::status::method_not_allowed, "Method Not Allowed");
        return;
    }
    auto diAuth = getDIAuthRequest(req);
    if (!diAuth) {
        sendErrorAndLog(req, res, diAuth.error(), "handleAuthorize, h.getDIAuthRequest");
        return;
    }
    if (EnvConfig->ErrorMode == "enabled") {
        if (auto st = makeErrorRedirect(req, res, *diAuth); !st) {
            sendErrorAndLog(req, res, st.error(), "handleAuthorize, h.makeErrorRedirect");
        }
        return;
    }
    auto code = helpers::GetUUIDv4();
    if (!code) {
        sendErrorAndLog(req, res, code.error(), "handleAuthorize, helpers.GetUUIDv4");
        return;
    }
    auto record = std::make_shared<mcrequest::DIAuth>(std::move(*diAuth));
    CacheDIAuth->Set(*code, record);
    if (Logger->Enabled(logger::Level::Debug)) {
        Logger->Debugf("handleAuthorize, created bunch authCode: {}, diAuthRequest: {}", text::Mask(*code),
                       PlusV(*record));
    }
    makeSuccessRedirect(req, res, *code, *record);
}

void BaseHandler::makeSuccessRedirect(const Request& req, Response& res, const std::string& authCode,
                                      const mcrequest::DIAuth& diAuth) const {
    form::Values q;
    q.Add("code", authCode);
    q.Add("state", diAuth.State);
    if (!diAuth.CorrelationID.empty()) q.Add("correlation_id", diAuth.CorrelationID);
    // The redirect URI parsed when the request was accepted, so this cannot fail.
    const std::string location = httpserver::ReplaceQuery(diAuth.RedirectURI, q.Encode()).value_or(diAuth.RedirectURI);
    httpserver::Redirect(req, res, location);

    std::string logged = location;
    if (const auto pos = logged.find("code=" + authCode); pos != std::string::npos) {
        logged.replace(pos + 5, authCode.size(), text::Mask(authCode));
    }
    Logger->Infof("handleAuthorize, create authCode: {}, make redirect: {}", text::Mask(authCode), logged);
}

Status BaseHandler::makeErrorRedirect(const Request& req, Response& res, const mcrequest::DIAuth& diAuth) const {
    auto drawn = mcerror::GetDIRandomError();
    if (!drawn) return FailWrap("handler, BaseHandler.makeErrorRedirect, mcerror.GetDIRandomError, err: ", drawn.error());
    form::Values q;
    q.Add("error", (*drawn)->Type);
    q.Add("error_description", (*drawn)->Description);
    q.Add("state", diAuth.State);
    if (!diAuth.CorrelationID.empty()) q.Add("correlation_id", diAuth.CorrelationID);
    const std::string location = httpserver::ReplaceQuery(diAuth.RedirectURI, q.Encode()).value_or(diAuth.RedirectURI);
    httpserver::Redirect(req, res, location);
    Logger->Infof("handleAuthorize, make redirect: {}", location);
    return {};
}

}  // namespace mno::handler
