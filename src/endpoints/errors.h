// The error senders: how an endpoint answers a failure.
//
// Endpoints report every failure once, through SendErrorAndLog, which logs it
// and answers with the protocol error found in its chain: a JSON reply, a
// plain-text reply, or a redirect back to the client.
#pragma once

#include <string_view>

#include "common/error.h"
#include "httpserver/message.h"
#include "mcerror/mcerror.h"

namespace mno::logger {
class Logger;
}

namespace mno::endpoints {

// Logs err with errorPoint (the handler's name, ", ", the failing step) and
// writes the complete reply: a redirect for status 302, JSON when the error's
// content type is JSON, else a plain error reply with the error's raw body.
// The request keeps why it failed (req.diagnosis): the check err's chain
// names, else one chosen by the reply's status.
void SendErrorAndLog(const logger::Logger& log, const httpserver::Request& req, httpserver::Response& res,
                     const Error& err, std::string_view errorPoint);

// The error's status with its raw body byte for byte as JSON.
void SendJSONError(httpserver::Response& res, const mcerror::MCError& mcErr);

// 302 to the request's "redirect_uri" with its query replaced by error,
// error_description and, when non-empty in the request, state and
// correlation_id. An unparsable redirect_uri gets a plain 400 instead.
void SendRedirectError(const httpserver::Request& req, httpserver::Response& res,
                       const mcerror::MCError& mcErr);

}  // namespace mno::endpoints
