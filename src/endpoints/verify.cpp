// The SMS OTP confirmation endpoint: the code the subscriber entered, posted
// to the session's own path.
#include "diagnosis/checks.h"
#include "endpoints/body.h"
#include "endpoints/endpoints.h"
#include "mcerror/mcerror.h"
#include "mcrequest/validate.h"
#include "siflow/si_flow.h"

namespace mno::endpoints {
namespace {

// Searching resumes where the last piece was cut, so text that joins across the cut is not
// removed: taking "ab" out of "aabb" leaves "ab". The text to remove must not be empty, since an
// empty string is found at once each time and the loop would not end.
std::string RemoveAll(std::string s, std::string_view what) {
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos))
        s.erase(pos, what.size());
    return s;
}

}  // namespace

AsyncEndpoint VerifyEndpoint(std::shared_ptr<const siflow::Flow> flow, config::OperatorVariant variant) {
    return [flow = std::move(flow), variant](const Request& req,
                                             Response& res) -> boost::asio::awaitable<Outcome<void>> {
        constexpr std::string_view kRead = "handleVerify, h.getVerifySMSOTPRequest";
        mcrequest::VerifySMSOTP v;
        // "/verify/abc" gives the id "abc"; "/verify/" alone gives an empty id, which is refused
        // below.
        v.ID = RemoveAll(req.path, "/verify/");
        // A substring test, so "application/json; charset=utf-8" passes. It comes before the id
        // test, so a request wrong in both ways is told about its content type.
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
        // The session id is not among these fields: it comes from the path, and the body supplies
        // the other three values.
        const json::StringField fields[] = {{"auth_req_id", &v.AuthReqID},
                                            {"correlation_id", &v.CorrelationID},
                                            {"verify_code", &v.VerifyCode}};
        // Forms are not accepted here, unlike at the token endpoint, which reads JSON or a form.
        if (auto read = ReadBodyRecord(req, fields, "handler, BaseHandler.getVerifySMSOTPRequest, ",
                                       BodyForms::JSONOnly);
            !read) {
            co_return FailAt(kRead, read.error());
        }
        // Runs once the path's id and the body's fields are both in v, because it judges the whole
        // record by the rules of the operator variant.
        if (auto valid = mcrequest::ValidateConfirmation(v, variant); !valid)
            co_return FailAt(kRead, valid.error());

        // A plain call with nothing awaited: the confirmation has succeeded or failed before a
        // reply is chosen.
        auto confirmed = flow->Confirm(v);
        if (!confirmed) co_return std::unexpected(confirmed.error());
        // The flow decides the form of success: a small JSON status, or a 200 on which no body is
        // set here.
        if (confirmed->statusBody) {
            httpserver::Reply(res, http::status::ok, "application/json", "{\"status\":\"ok\"}\n");
        } else {
            res.result(http::status::ok);
        }
        co_return Outcome<void>{};
    };
}

}  // namespace mno::endpoints
