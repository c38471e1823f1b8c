// The SI authorization endpoint: a signed request object becomes an auth_req_id
// at once; the outcome follows by notification.
#include "common/json_writer.h"
#include "endpoints/body.h"
#include "endpoints/endpoints.h"
#include "httpserver/request_info.h"
#include "siflow/si_flow.h"

namespace mno::endpoints {
AsyncEndpoint SIAuthorizeEndpoint(std::shared_ptr<const siflow::Flow> flow) {
    // This is a coroutine, so the closure holding flow, as well as req and res, must stay alive
    // until it finishes, across the wait for Start.
    return [flow = std::move(flow)](const Request& req,
                                    Response& res) -> boost::asio::awaitable<Outcome<void>> {
        mcrequest::SIAuth a;
        // The table points into a, and reading the body fills the record through it; a must
        // therefore not be moved before the read is done.
        const json::StringField fields[] = {{"client_id", &a.ClientID},
                                            {"scope", &a.Scope},
                                            {"response_type", &a.ResponseType},
                                            {"request", &a.RequestObject}};
        if (auto read = ReadBodyRecord(req, fields, "handler, BaseHandler.getRequestSIAuth, "); !read) {
            co_return FailAt("handleSiAuthorize, h.getRequestSIAuth", read.error());
        }
        // The host comes from the request and has no entry in the field table, so it is not one of
        // the body's members.
        a.MNOHost = httpserver::GetRequestHost(req);
        // Start takes over the record, so a must not be read after this line.
        auto started = co_await flow->Start(std::move(a));
        // The flow's error goes on as it is; no error point is added here, unlike for the body
        // error above.
        if (!started) co_return std::unexpected(started.error());

        json::Writer w;
        w.BeginObject().Member("auth_req_id", started->authReqID).Member("expires_in", started->expiresIn);
        // An empty correlation id is left out of the reply, not sent as an empty string.
        if (!started->correlationID.empty()) w.Member("correlation_id", started->correlationID);
        // The three SMS OTP members appear together or not at all.
        if (started->smsOTPMembers) {
            w.Member("smsotp_enabled", true)
                .Member("leading_kyc_match", true)
                .Member("smsotp_endpoint", started->smsOTPEndpoint);
        }
        w.EndObject();
        std::string body = w.Take();
        body += '\n';
        httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", std::move(body));
        co_return Outcome<void>{};
    };
}

}  // namespace mno::endpoints
