// The backchannel authentication endpoint: an authenticated client's request
// becomes an auth_req_id at once; the result waits at the token endpoint
// (poll), is announced (ping) or pushed. The path answers only while some
// client of the clients table names a delivery mode: without one it is the
// plain 404 it always was.
#include "ciba/messages.h"
#include "cibaflow/ciba_flow.h"
#include "clientauth/authenticator.h"
#include "clients/registry.h"
#include "diagnosis/checks.h"
#include "endpoints/basic_auth.h"
#include "endpoints/body.h"
#include "endpoints/endpoints.h"
#include "httpserver/request_info.h"
#include "mcerror/mcerror.h"

namespace mno::endpoints {
namespace {

// A refusal of client authentication, as the backchannel answers it: 401, its diagnosis kept.
Error Unauthorized(const Error& err) {
    const diagnosis::Diagnosis* d = diagnosis::Find(err);
    Error refused = mcerror::NewBackchannelInvalidClientError();
    if (d == nullptr) return refused;
    return diagnosis::Diagnose(refused, *d->check, d->expected, d->received,
                               d->cause.empty() ? err.Message() : d->cause);
}

}  // namespace

AsyncEndpoint BackchannelEndpoint(BackchannelDeps deps) {
    return
        [deps = std::move(deps)](const Request& req, Response& res) -> boost::asio::awaitable<Outcome<void>> {
            if (!deps.clients->Summarize()->backchannel) {
                NotFound(res);
                req.diagnosis = diagnosis::Make(diagnosis::checks::kPath, std::nullopt, req.path,
                                                "no client of the clients table names a "
                                                "backchannel_token_delivery_mode");
                co_return Outcome<void>{};
            }
            auto form = ReadBodyForm(req);
            if (!form) {
                co_return FailAt("handleBackchannel, read form",
                                 diagnosis::Diagnose(mcerror::NewInvalidRequestError("invalid request body"),
                                                     diagnosis::checks::kBody, "a form body", std::nullopt,
                                                     form.error().Message()));
            }
            const std::string host = httpserver::GetRequestHost(req);
            const clientauth::Input input{*form, ReadBasicAuth(req), host + "/oidc/bc-authorize", host};
            auto who = co_await deps.authenticator->Authenticate(input);
            if (!who)
                co_return FailAt("handleBackchannel, clientauth.Authenticate", Unauthorized(who.error()));
            if (who->pkceRequired && who->method != clients::AuthMethod::None) {
                // The configured client's PKCE allowance has no place here: no code is exchanged.
                co_return FailAt(
                    "handleBackchannel, clientauth.Authenticate",
                    diagnosis::Diagnose(
                        mcerror::NewBackchannelInvalidClientError(), diagnosis::checks::kClientAuthMethod,
                        std::string(clients::AuthMethodName(who->client->authMethod)), "client_id alone"));
            }
            std::shared_ptr<const clients::Client> client = who->client;
            std::string issuer = host;
            auto started = co_await deps.flow->Start(*form, std::move(client), std::move(issuer));
            if (!started) co_return std::unexpected(started.error());
            std::string body = ciba::BackchannelReply(started->authReqID, started->expiresIn, started->mode,
                                                      started->intervalSeconds);
            body += '\n';
            httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", std::move(body));
            co_return Outcome<void>{};
        };
}

}  // namespace mno::endpoints
