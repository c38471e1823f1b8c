/*
 * Exchanges an authorization code for an access token and an ID token. getRequestToken reads the
 * body and authenticates the client; handleToken then looks up the authorization stored under the
 * code, checks the code verifier if one was sent, and creates both tokens. sendJSONToken builds
 * the reply, after which the grant is stored under the new access token. Each failing step answers
 * through sendErrorAndLog and returns, so later steps can rely on the earlier ones.
 */
#include <openssl/evp.h>

#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "crypt/base64.h"
#include "customregexp/customregexp.h"
#include "helpers/uuid.h"
#include "httphelper/request_info.h"
#include "httpserver/handler/base_handler.h"
#include "httpserver/handler/basic_auth.h"
#include "httpserver/handler/body.h"
#include "idtoken/idtoken.h"
#include "mcerror/mcerror.h"

namespace mno::handler {

namespace http = boost::beast::http;

namespace {

// Hashes the verifier with SHA-256, whose 32 bytes fill the buffer exactly, and encodes the raw
// digest rather than its hex form. The result is compared as text with the stored challenge, so
// both must use the same base64url form.
std::string S256(std::string_view verifier) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
    return crypt::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace

// Parses and checks the token request without looking up the code. On success the client id and
// redirect URI equal the configured ones, the code is not empty and the grant type is
// "authorization_code". Client errors are reported before errors in the other parameters.
Result<mcrequest::Token> BaseHandler::getRequestToken(const Request& req) const {
    mcrequest::Token t;
    const std::string_view contentType = req.Header("Content-Type");
    // A substring test, so "application/json; charset=utf-8" is accepted too.
    if (contentType.find("application/json") != std::string_view::npos) {
        // Each entry points into the request record, which the reader fills directly; the form
        // branch below copies the same six fields by hand. A new field has to be added to both.
        const json::StringField fields[] = {
            {"correlation_id", &t.CorrelationID}, {"code", &t.AuthCode},   {"grant_type", &t.GrantType},
            {"redirect_uri", &t.RedirectURI},     {"client_id", &t.ClientID}, {"code_verifier", &t.CodeVerifier},
        };
        Status read = ReadBodyJSONFields(req, fields);
        if (!read) return FailWrap("handler, BaseHandler.getRequestToken, decode JSON body, err: ", read.error());
    } else if (contentType.find("application/x-www-form-urlencoded") != std::string_view::npos) {
        auto values = ReadBodyForm(req);
        if (!values) return FailWrap("handler, BaseHandler.getRequestToken, parse form, err: ", values.error());
        t.CorrelationID = values->Get("correlation_id");
        t.AuthCode = values->Get("code");
        t.GrantType = values->Get("grant_type");
        t.RedirectURI = values->Get("redirect_uri");
        t.CodeVerifier = values->Get("code_verifier");
        t.ClientID = values->Get("client_id");
    } else {
        return Fail(mcerror::NewInvalidRequestError("invalid content-type"));
    }

    // Without a verifier the client authenticates with its secret. A client that
    // sends a verifier and Basic credentials but no client_id in the body (RFC 9700)
    // authenticates with the credentials too.
    if (t.CodeVerifier.empty() || t.ClientID.empty()) {
        const auto creds = ReadBasicAuth(req);
        if (!creds) {
            // With a verifier, missing credentials are not yet an error: the client id stays empty
            // and the comparison below decides.
            if (t.CodeVerifier.empty()) return Fail(mcerror::NewInvalidClientError());
        } else {
            if (!SecretMatches(*creds, Client)) return Fail(mcerror::NewInvalidClientError());
            // Replaces any client_id from the body. Credentials that MatchesClient accepts get the
            // configured id; otherwise the user name is kept as sent and must pass the comparison
            // below.
            t.ClientID = MatchesClient(*creds, Client) ? Client.ID : creds->user;
            t.ClientSecret = Client.Secret;
        }
    }
    // Both ways of identifying the client meet here: an id from the body and one taken from the
    // credentials.
    if (t.ClientID != Client.ID) return Fail(mcerror::NewInvalidClientError());
    if (t.AuthCode.empty()) return Fail(mcerror::NewInvalidRequestErrorMissing("code"));
    if (t.GrantType != "authorization_code") {
        return Fail(mcerror::NewInvalidRequestErrorInvalidEnhance("grant_type", "must be \"authorization_code\""));
    }
    if (t.RedirectURI.empty()) return Fail(mcerror::NewInvalidRequestErrorMissing("redirect_uri"));
    if (t.RedirectURI != Client.RedirectURI) return Fail(mcerror::NewInvalidRequestErrorInvalid("redirect_uri"));
    return t;
}

// Writes the success reply. The correlation_id member appears only when the authorization had one,
// and jwks_uri only for a scope that contains "mc_kyc_plain".
Status BaseHandler::sendJSONToken(Response& res, const std::string& accessToken, const std::string& idToken,
                                  const std::string& mnoURL, std::int64_t expiresIn,
                                  const mcrequest::DIAuth& requestDIAuth) const {
    json::Writer w;
    w.BeginObject()
        .Member("access_token", accessToken)
        .Member("id_token", idToken)
        .Member("token_type", "Bearer")
        .Member("expires_in", expiresIn);
    if (!requestDIAuth.CorrelationID.empty()) w.Member("correlation_id", requestDIAuth.CorrelationID);
    // A substring search over the whole scope string, so "openid mc_kyc_plain" matches, as would a
    // longer scope name containing that text.
    if (requestDIAuth.Scope.find("mc_kyc_plain") != std::string::npos) w.Member("jwks_uri", mnoURL + "/oidc/jwks");
    w.EndObject();
    std::string body = w.Take();
    body += '\n';
    httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", std::move(body));
    return {};
}

// Runs the exchange in a fixed order: method, request, stored authorization, verifier, tokens,
// reply, grant.
void BaseHandler::handleToken(const Request& req, Response& res) const {
    if (req.msg.method() != http::verb::post) {
        httpserver::PlainError(res, http::status::method_not_allowed, "Method Not Allowed");
        return;
    }
    auto token = getRequestToken(req);
    if (!token) {
        sendErrorAndLog(req, res, token.error(), "handleToken, h.getRequestToken");
        return;
    }
    // From here on the nonce, scope, login hint and challenge come from this record, not from the
    // token request.
    const auto diAuth = CacheDIAuth->Get(token->AuthCode);
    if (!diAuth) {
        sendErrorAndLog(req, res, mcerror::NewInvalidRequestError("invalid code"), "handleToken, CacheDIAuth.Get");
        return;
    }

    if (!token->CodeVerifier.empty()) {
        // The format is checked first, so a malformed verifier gets its own message instead of a
        // failed comparison.
        if (!customregexp::MatchCodeChallenge(token->CodeVerifier)) {
            sendErrorAndLog(req, res,
                            mcerror::NewInvalidRequestError("invalid request parameter \"code_verifier\", code verifier "
                                                            "must follow the specifications of RFC-7636"),
                            "handleToken, customregexp.CodeChallenge.MatchString");
            return;
        }
        // The method is the one recorded with the authorization; the token request cannot choose
        // it. S256 compares the hash of the verifier, plain the verifier itself.
        if (diAuth->CodeChallengeMethod == "S256") {
            if (S256(token->CodeVerifier) != diAuth->CodeChallenge) {
                sendErrorAndLog(req, res, mcerror::NewInvalidRequestError("failed to verify \"code_verifier\""),
                                "handleToken, CodeChallenge S256");
                return;
            }
        } else if (diAuth->CodeChallengeMethod == "plain") {
            if (token->CodeVerifier != diAuth->CodeChallenge) {
                sendErrorAndLog(req, res, mcerror::NewInvalidRequestError("failed to verify \"code_verifier\""),
                                "handleToken, CodeChallenge plain");
                return;
            }
        } else {
            // An empty method also ends here, so a verifier sent for an authorization that
            // recorded no method is refused.
            sendErrorAndLog(req, res,
                            mcerror::NewInvalidRequestError("unsupported code challenge method \"" +
                                                            diAuth->CodeChallengeMethod + "\""),
                            "handleToken, h.getRequestToken");
            return;
        }
    }

    Logger->Debugf("handleToken, use for create tokens, authCode: {}, nonce: {}, clientID: {}",
                   text::Mask(token->AuthCode), diAuth->Nonce, diAuth->ClientID);

    // Created before the ID token because it is one of that token's parameters.
    auto accessToken = helpers::GetUUIDv4();
    if (!accessToken) {
        sendErrorAndLog(req, res, accessToken.error(), "handleToken, helpers.GetUUIDv4()");
        return;
    }
    // The values are matched by position, and several neighbours have like types, so swapping two
    // could still compile. Keep the order in step with idtoken::Params.
    idtoken::Params params{diAuth->Nonce,   diAuth->ClientID,   diAuth->LoginHint,
                           diAuth->MNOHost, *accessToken,       EnvConfig->PCR,
                           EnvConfig->AuthenticationMethod,     diAuth->Time,
                           EnvConfig->TokenTTLSeconds};
    auto idToken = idtoken::Get(params, PrivateMNOKey);
    if (!idToken) {
        sendErrorAndLog(req, res, idToken.error(), "handleToken, idtoken.Get");
        return;
    }
    // The lifetime sent as expires_in is the same setting passed to the ID token above, which
    // keeps the two in agreement.
    if (auto st = sendJSONToken(res, *accessToken, *idToken, httphelper::GetRequestHost(req),
                                EnvConfig->TokenTTLSeconds, *diAuth);
        !st) {
        sendErrorAndLog(req, res, st.error(), "handleToken, sendJSONToken");
        return;
    }

    // Stored last, so a request that failed at an earlier step leaves no grant behind.
    storeGrant(*accessToken, diAuth->Scope, diAuth->CorrelationID);
    Logger->Infof(
        "handleToken, response on request authCode: {}, correlationID: {}, nonce: {}, accessToken: {}, idToken: {}",
        text::Mask(token->AuthCode), diAuth->CorrelationID, diAuth->Nonce, text::Mask(*accessToken),
        text::Mask(*idToken));
}

}  // namespace mno::handler
