/*
 * Turns an endpoint's failure into a log entry, a diagnosis kept on the request and one complete
 * reply. SendErrorAndLog gets the protocol error back from the logging step, and that error's
 * status and content type pick the sender: redirect, JSON or plain text. The diagnosis is stored
 * before the sender runs, so it does not depend on which reply goes out. The redirect sender can
 * still end in a plain 400, when the request gives it no usable target.
 */
#include "endpoints/errors.h"

#include "common/form.h"
#include "diagnosis/checks.h"
#include "logger/logger.h"

namespace mno::endpoints {
namespace {

namespace http = httpserver::http;

constexpr int kStatusFound = 302;

http::status ToStatus(int code) {
    return static_cast<http::status>(code);
}

// The diagnosis of a failure: the one its chain carries, with the log's text
// as its reason; a failure that names no check is the service's own (5xx) or
// stays unexplained.
std::shared_ptr<const diagnosis::Diagnosis> DiagnosisOf(const Error& err, const mcerror::MCError& mcErr,
                                                        std::string_view errorPoint) {
    const auto* found = diagnosis::Find(err);
    std::string reason = diagnosis::Reason(errorPoint, err, found);
    if (found != nullptr) {
        // Copied because the diagnosis in the chain is const and its reason is replaced here; the
        // one inside err stays as it was.
        auto d = std::make_shared<diagnosis::Diagnosis>(*found);
        d->reason = std::move(reason);
        return d;
    }
    // With no check named, a 503 becomes kServerError, while a 400 or a 302 becomes kUnexplained.
    const auto& check =
        mcErr.StatusCode >= 500 ? diagnosis::checks::kServerError : diagnosis::checks::kUnexplained;
    return diagnosis::Make(check, std::nullopt, std::nullopt, std::move(reason));
}

}  // namespace

void SendErrorAndLog(const logger::Logger& log, const httpserver::Request& req, httpserver::Response& res,
                     const Error& err, std::string_view errorPoint) {
    const auto mcErr = mcerror::LogAndGetMCError(log, errorPoint, err);
    req.diagnosis = DiagnosisOf(err, *mcErr, errorPoint);
    // The status is tested before the content type, so a 302 redirects even when the error's
    // content type is JSON.
    if (mcErr->StatusCode == kStatusFound) {
        SendRedirectError(req, res, *mcErr);
    } else if (mcErr->ContentType.find("application/json") != std::string::npos) {
        SendJSONError(res, *mcErr);
    } else {
        httpserver::PlainError(res, ToStatus(mcErr->StatusCode), mcErr->RawBody);
    }
}

void SendJSONError(httpserver::Response& res, const mcerror::MCError& mcErr) {
    httpserver::Reply(res, ToStatus(mcErr.StatusCode), mcerror::kContentTypeJSON, mcErr.RawBody);
}

void SendRedirectError(const httpserver::Request& req, httpserver::Response& res,
                       const mcerror::MCError& mcErr) {
    const form::Values query = form::Parse(req.rawQuery).values;
    form::Values params;
    params.Add("error", mcErr.Type);
    params.Add("error_description", mcErr.Description);
    if (const auto state = query.Get("state"); !state.empty()) params.Add("state", std::string(state));
    if (const auto id = query.Get("correlation_id"); !id.empty()) {
        params.Add("correlation_id", std::string(id));
    }

    // The registered URI's own query is dropped; scheme, authority, path and fragment stay.
    const auto location = form::ReplaceQuery(query.Get("redirect_uri"), params.Encode());
    // Without a location there is nowhere to send the browser, so the error is answered directly;
    // the return keeps the empty location from being dereferenced below.
    if (!location) {
        const auto invalid = mcerror::FindMCError(mcerror::NewInvalidRequestErrorInvalid("redirect_uri"));
        httpserver::PlainError(res, http::status::bad_request, invalid->Description);
        return;
    }

    httpserver::Redirect(req, res, *location);
}

}  // namespace mno::endpoints
