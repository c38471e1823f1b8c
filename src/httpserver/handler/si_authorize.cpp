// The server-initiated flow's endpoints: SI authorization and the SMS OTP confirmation.
#include "common/json_writer.h"
#include "diagnosis/checks.h"
#include "httpserver/handler/body.h"
#include "httpserver/handler/endpoints.h"
#include "httpserver/request_info.h"
#include "mcerror/mcerror.h"
#include "mcrequest/validate.h"
#include "siflow/si_flow.h"

namespace mno::handler {
namespace {

// Erases each match and searches on from the same position, so "aabb" without "ab" becomes "ab":
// the pair joined by the removal starts before that position. The text to remove must not be
// empty, or the loop would never end.
std::string RemoveAll(std::string s, std::string_view what) {
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos))
        s.erase(pos, what.size());
    return s;
}

}  // namespace

// Reads the four request fields, lets the flow start the authorization and writes its result as
// JSON. Every failure returns before the response is touched, as the router expects.
AsyncEndpoint SIAuthorizeEndpoint(std::shared_ptr<const siflow::Flow> flow) {
    return [flow = std::move(flow)](const Request& req,
                                    Response& res) -> boost::asio::awaitable<Outcome<void>> {
        mcrequest::SIAuth a;
        // The table holds pointers into the request record, so the reader fills it in place and
        // the record must outlive the call.
        const json::StringField fields[] = {{"client_id", &a.ClientID},
                                            {"scope", &a.Scope},
                                            {"response_type", &a.ResponseType},
                                            {"request", &a.RequestObject}};
        if (auto read = ReadBodyRecord(req, fields, "handler, BaseHandler.getRequestSIAuth, "); !read) {
            co_return FailAt("handleSiAuthorize, h.getRequestSIAuth", read.error());
        }
        // Set before the next line moves the record into the flow; it must not be read after that.
        a.MNOHost = httpserver::GetRequestHost(req);
        auto started = co_await flow->Start(std::move(a));
        // The flow's failure is passed on unchanged, keeping the point it was raised at, whereas
        // read errors get theirs from FailAt here.
        if (!started) co_return std::unexpected(started.error());

        json::Writer w;
        w.BeginObject().Member("auth_req_id", started->authReqID).Member("expires_in", started->expiresIn);
        // Left out rather than sent as an empty string.
        if (!started->correlationID.empty()) w.Member("correlation_id", started->correlationID);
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

// Confirms an SMS code: the session id comes from the path, the other values from the JSON body.
// The body is read only once the content type and id have passed, and the flow is called only
// after validation.
AsyncEndpoint VerifyEndpoint(std::shared_ptr<const siflow::Flow> flow, config::OperatorVariant variant) {
    return [flow = std::move(flow), variant](const Request& req,
                                             Response& res) -> boost::asio::awaitable<Outcome<void>> {
        constexpr std::string_view kRead = "handleVerify, h.getVerifySMSOTPRequest";
        mcrequest::VerifySMSOTP v;
        // "/verify/abc" gives "abc"; a bare "/verify/" gives the empty id refused below.
        v.ID = RemoveAll(req.path, "/verify/");
        if (req.Header("Content-Type").find("application/json") == std::string_view::npos) {
            co_return FailAt(kRead,
                             diagnosis::Diagnose(mcerror::NewInvalidRequestError("invalid content-type"),
                                                 diagnosis::checks::kContentType, "application/json",
                                                 std::string(req.Header("Content-Type"))));
        }
        if (v.ID.empty()) {
            co_return FailAt(kRead,
                             diagnosis::Diagnose(mcerror::NewVerifySMSOTPNotFoundError("url id not found"),
                                                 diagnosis::checks::kSMSSessionUnknown, std::nullopt, ""));
        }
        const json::StringField fields[] = {{"auth_req_id", &v.AuthReqID},
                                            {"correlation_id", &v.CorrelationID},
                                            {"verify_code", &v.VerifyCode}};
        // Limited to JSON, in line with the content type check above.
        if (auto read = ReadBodyRecord(req, fields, "handler, BaseHandler.getVerifySMSOTPRequest, ",
                                       BodyForms::JSONOnly);
            !read) {
            co_return FailAt(kRead, read.error());
        }
        if (auto valid = mcrequest::ValidateConfirmation(v, variant); !valid)
            co_return FailAt(kRead, valid.error());

        auto confirmed = flow->Confirm(v);
        if (!confirmed) co_return std::unexpected(confirmed.error());
        // The flow decides whether the caller gets a status object or just the 200.
        if (confirmed->statusBody) {
            httpserver::Reply(res, http::status::ok, "application/json", "{\"status\":\"ok\"}\n");
        } else {
            res.result(http::status::ok);
        }
        co_return Outcome<void>{};
    };
}

}  // namespace mno::handler
