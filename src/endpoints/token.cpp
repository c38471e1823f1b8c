// The token endpoint: a code of the redirect flow redeemed for an access
// token and a signed ID token. The configured client authenticates as it
// always has; a client of the clients table by its registered method.
#include "ciba/messages.h"
#include "cibaflow/ciba_flow.h"
#include "clientauth/authenticator.h"
#include "clients/registry.h"
#include "common/json_writer.h"
#include "diagnosis/checks.h"
#include "endpoints/basic_auth.h"
#include "endpoints/body.h"
#include "endpoints/endpoints.h"
#include "httpserver/request_info.h"
#include "mcerror/mcerror.h"
#include "redirectflow/redirect_flow.h"

namespace mno::endpoints {
namespace {

constexpr std::string_view kCIBAGrant = "urn:openid:params:grant-type:ciba";

void WriteTokens(Response& res, const redirectflow::TokenReply& reply) {
    json::Writer w;
    w.BeginObject()
        .Member("access_token", reply.accessToken)
        .Member("id_token", reply.idToken)
        .Member("token_type", "Bearer")
        .Member("expires_in", reply.expiresIn);
    if (!reply.correlationID.empty()) w.Member("correlation_id", reply.correlationID);
    if (!reply.jwksURI.empty()) w.Member("jwks_uri", reply.jwksURI);
    w.EndObject();
    std::string body = w.Take();
    body += '\n';
    httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", std::move(body));
}

}  // namespace

AsyncEndpoint TokenEndpoint(TokenDeps deps) {
    return [deps = std::move(deps)](const Request& req,
                                    Response& res) -> boost::asio::awaitable<Outcome<void>> {
        mcrequest::Token t;
        const json::StringField fields[] = {
            {"correlation_id", &t.CorrelationID}, {"code", &t.AuthCode},
            {"grant_type", &t.GrantType},         {"redirect_uri", &t.RedirectURI},
            {"client_id", &t.ClientID},           {"code_verifier", &t.CodeVerifier},
        };
        // The form is read once, for the record, the credentials and the backchannel grant.
        const Result<form::Values> form = ReadBodyForm(req);
        if (auto read = ReadBodyRecord(req, fields, "handler, BaseHandler.getRequestToken, ",
                                       BodyForms::JSONOrForm, &form);
            !read) {
            co_return FailAt("handleToken, h.getRequestToken", read.error());
        }
        // Credentials in the body come in a form (client_secret_post, JWT assertions).
        const ClientCredentials credentials = BodyCredentials(form, t.ClientID);
        const std::string mnoHost = httpserver::GetRequestHost(req);
        auto basic = ReadBasicAuth(req);
        // A client of the clients table proves itself by its registered method;
        // every other request is the configured client's, checked as it always was.
        const auto named = deps.clients ? deps.clients->Find(NamedClient(basic, credentials)) : nullptr;
        if (named && !named->configured && deps.authenticator) {
            const form::Values body = credentials.Form();
            const clientauth::Input input{body, std::move(basic), mnoHost + "/oidc/token", mnoHost};
            auto who = co_await deps.authenticator->Authenticate(input);
            if (!who) co_return FailAt("handleToken, clientauth.Authenticate", who.error());
            if (t.GrantType == kCIBAGrant && deps.ciba) {
                // The backchannel grant: a poll by auth_req_id, read from the form.
                const std::string authReqID = form ? std::string(form->Get("auth_req_id")) : std::string();
                if (authReqID.empty()) {
                    co_return FailAt(
                        "handleToken, backchannel grant",
                        diagnosis::Diagnose(mcerror::NewInvalidRequestErrorMissing("auth_req_id"),
                                            diagnosis::checks::kCIBAGrant,
                                            "the auth_req_id of the backchannel reply", ""));
                }
                auto tokens = deps.ciba->Redeem(authReqID, *who->client);
                if (!tokens) co_return std::unexpected(tokens.error());
                std::string body = ciba::TokenReply(*tokens);
                body += '\n';
                httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", std::move(body));
                co_return Outcome<void>{};
            }
            auto reply = deps.flow->TokenFor(std::move(t), *who->client, who->pkceRequired, mnoHost);
            if (!reply) co_return std::unexpected(reply.error());
            WriteTokens(res, *reply);
            co_return Outcome<void>{};
        }
        auto reply = deps.flow->Token(std::move(t), basic, mnoHost);
        if (!reply) co_return std::unexpected(reply.error());
        WriteTokens(res, *reply);
        co_return Outcome<void>{};
    };
}

}  // namespace mno::endpoints
