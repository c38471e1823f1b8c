/*
 * Builds the protocol errors a peer can receive and picks the one to answer with once a request
 * has failed. The factories choose status, code and log level and all end in Make, most JSON ones
 * by way of JSONError and the redirect ones by way of RedirectError. The reply body is rendered at
 * construction, so a finished error carries everything needed to answer. On the way out,
 * LogAndGetMCError has FindMCError search the chain of wrapped errors, logs at the level the found
 * error names and returns it to the caller.
 */
#include "mcerror/mcerror.h"

#include "common/json_writer.h"
#include "common/text.h"
#include "diagnosis/diagnosis.h"
#include "logger/logger.h"

namespace mno::mcerror {
namespace {

constexpr int kStatusFound = 302;

// Copies the views into strings the error owns, so callers may pass views of short-lived buffers.
// The body comes before the type and both are text: swapping them can still compile and would send
// the code as the reply.
Error Make(int status, std::string_view contentType, std::string body, std::string_view type,
           std::string description, std::string_view logLevel) {
    return Error(std::make_shared<const MCError>(status, std::string(contentType), std::move(body),
                                                 std::string(type), std::move(description),
                                                 std::string(logLevel)));
}

// {"error":code,"error_description":description}, both keys always written.
std::string JSONErrorBody(std::string_view code, std::string_view description) {
    json::Writer w;
    w.BeginObject().Member("error", code).Member("error_description", description).EndObject();
    return w.Take();
}

Error JSONError(int status, std::string_view code, std::string description) {
    // The body has to be rendered before the next line moves description away; building it inside
    // the call to Make would leave the order of the two arguments open.
    std::string body = JSONErrorBody(code, description);
    return Make(status, kContentTypeJSON, std::move(body), code, std::move(description), kLogLevelWarning);
}

// Content type and body stay empty, so the code and the description are all that is left to build
// the redirect from.
Error RedirectError(std::string_view type, std::string description) {
    return Make(kStatusFound, {}, {}, type, std::move(description), kLogLevelWarning);
}

std::string MissingText(std::string_view param) {
    return "required parameter " + text::Quote(param) + " is missing or empty";
}

std::string InvalidText(std::string_view param) {
    return "invalid request parameter " + text::Quote(param);
}

// For the parameter scope and the hint "openid is required" the text reads: invalid request
// parameter "scope", openid is required.
std::string InvalidEnhanceText(std::string_view param, std::string_view hint) {
    return InvalidText(param) + ", " + std::string(hint);
}

}  // namespace

// The base class takes description without a move because the Description member still needs it:
// bases are initialised before members, so moving it there would leave Description empty.
MCError::MCError(int statusCode, std::string contentType, std::string rawBody, std::string type,
                 std::string description, std::string logLevel)
    : ErrorNode(description),
      StatusCode(statusCode),
      ContentType(std::move(contentType)),
      RawBody(std::move(rawBody)),
      Type(std::move(type)),
      Description(std::move(description)),
      LogLevel(std::move(logLevel)) {}

Error NewInvalidRequestError(std::string_view text) {
    return JSONError(400, "invalid_request", std::string(text));
}
Error NewInvalidRequestErrorMissing(std::string_view param) {
    return NewInvalidRequestError(MissingText(param));
}
Error NewInvalidRequestErrorInvalid(std::string_view param) {
    return NewInvalidRequestError(InvalidText(param));
}
Error NewInvalidRequestErrorInvalidEnhance(std::string_view param, std::string_view hint) {
    return NewInvalidRequestError(InvalidEnhanceText(param, hint));
}
Error NewInvalidRequestErrorMalformed(std::string_view param) {
    return NewInvalidRequestError("malformed request, ambiguous values of the " + text::Quote(param) +
                                  " parameter");
}

Error NewAccessDenyError(std::string_view text) {
    return JSONError(400, "access_denied", std::string(text));
}
Error NewAccessDenyForbiddenError(std::string_view text) {
    return JSONError(403, "access_denied", std::string(text));
}
Error NewInvalidClientError() {
    return JSONError(400, "invalid_client", "invalid client credentials");
}
Error NewInvalidTokenError(std::string_view text) {
    return JSONError(400, "invalid_token", std::string(text));
}

// Calls Make directly because JSONError would put one and the same code into both the body and
// Type, and here the two differ.
Error NewVerifySMSOTPNotFoundError(std::string_view text) {
    return Make(404, kContentTypeJSON, JSONErrorBody("invalid_token", text), "invalid_request",
                std::string(text), kLogLevelWarning);
}

// Needs its own writer because JSONErrorBody closes the object after two keys. The count is
// written as given, with no range check: a retryCount of 2 ends the body with "retry_count":2.
Error NewConfirmationSMSOTPFailureError(std::int64_t retryCount) {
    constexpr std::string_view kDescription = "invalid otp code";
    json::Writer w;
    w.BeginObject()
        .Member("error", "invalid_request")
        .Member("error_description", kDescription)
        .Member("retry_count", retryCount)
        .EndObject();
    return Make(400, kContentTypeJSON, w.Take(), "invalid_request", std::string(kDescription),
                kLogLevelWarning);
}

// The body has no "error" key and Type is empty, so code that handles this error can't rely on
// either; session_not_found is also the Description, which makes it the logged message.
Error NewPureMegafonVerifySMSOTPNotFoundError() {
    json::Writer w;
    w.BeginObject().Member("status", "session_not_found").EndObject();
    return Make(404, kContentTypeJSON, w.Take(), {}, "session_not_found", kLogLevelWarning);
}

Error NewPureMegafonConfirmationSMSOTPFailureError(std::int64_t attemptsCount) {
    constexpr std::string_view kCode = "confirmation_failure";
    // Sent under a content type that declares UTF-8, so this source has to stay saved in that
    // encoding.
    constexpr std::string_view kDescription = "Ошибка ввода кода";
    json::Writer w;
    w.BeginObject()
        .Member("attempts_count", attemptsCount)
        .Member("error", kCode)
        .Member("error_description", kDescription)
        .EndObject();
    // This variant of the protocol reports a failed confirmation with status 200.
    return Make(200, kContentTypeJSON, w.Take(), kCode, std::string(kDescription), kLogLevelWarning);
}

Error NewInvalidScopeError(std::string_view text) {
    return JSONError(400, "invalid_scope", std::string(text));
}
Error NewUnknownUserIDError(std::string_view text) {
    return JSONError(400, "unknown_user_id", std::string(text));
}
Error NewUnauthorizedClientError(std::string_view text) {
    return JSONError(400, "unauthorized_client", std::string(text));
}
Error NewInvalidBindingMessageError(std::string_view text) {
    return JSONError(400, "invalid_binding_message", std::string(text));
}
Error NewExpiredLoginHintTokenError(std::string_view text) {
    return JSONError(400, "expired_login_hint_token", std::string(text));
}
Error NewBackchannelInvalidClientError() {
    return JSONError(401, "invalid_client", "invalid client credentials");
}

// Goes through Make rather than JSONError, which would fix the level at warning; the same holds
// for NewSlowDownError.
Error NewAuthorizationPendingError(std::string_view text) {
    return Make(400, kContentTypeJSON, JSONErrorBody("authorization_pending", text), "authorization_pending",
                std::string(text), kLogLevelInfo);
}
Error NewSlowDownError(std::string_view text) {
    return Make(400, kContentTypeJSON, JSONErrorBody("slow_down", text), "slow_down", std::string(text),
                kLogLevelInfo);
}
Error NewExpiredTokenError(std::string_view text) {
    return JSONError(400, "expired_token", std::string(text));
}
Error NewInvalidGrantError(std::string_view text) {
    return JSONError(400, "invalid_grant", std::string(text));
}
// The code is not checked against a list: whatever the caller passes becomes both the "error"
// value of the body and Type.
Error NewGrantError(std::string_view code, std::string_view text) {
    return JSONError(400, code, std::string(text));
}

// The capitalised text is the reply body and the lower-case one the description, so nothing about
// the cause that led here reaches the peer through this error.
Error NewServerError() {
    return Make(500, kContentTypeText, "Internal Server Error", "server_error", "internal server error",
                kLogLevelError);
}

// Type is left empty, so a reader of Type must cope with no code here; the body is fixed whatever
// text says.
Error NewServiceUnavailableError(std::string_view text) {
    return Make(503, kContentTypeText, "Service Unavailable", {}, std::string(text), kLogLevelError);
}

Error NewInvalidRequestRedirectError(std::string_view text) {
    return RedirectError("invalid_request", std::string(text));
}
Error NewInvalidRequestRedirectErrorMissing(std::string_view param) {
    return NewInvalidRequestRedirectError(MissingText(param));
}
Error NewInvalidRequestRedirectErrorInvalid(std::string_view param) {
    return NewInvalidRequestRedirectError(InvalidText(param));
}
Error NewInvalidRequestRedirectErrorInvalidEnhance(std::string_view param, std::string_view enhance) {
    return NewInvalidRequestRedirectError(InvalidEnhanceText(param, enhance));
}
Error NewAccessDenyRedirectError(std::string_view text) {
    return RedirectError("access_denied", std::string(text));
}

// Walks from the outermost error inwards and stops at the first match: with a 403 error wrapped
// around a 400 one, the 403 is returned. The loop holds pointers into the chain, which err keeps
// alive, while the result shares ownership and may outlive err. An err without a node skips the
// loop and gets the server error.
std::shared_ptr<const MCError> FindMCError(const Error& err) {
    for (const auto* node = &err.Node(); *node; node = &(*node)->Cause()) {
        if (auto found = std::dynamic_pointer_cast<const MCError>(*node)) return found;
    }
    // Make always creates an MCError, so this cast succeeds; the returned pointer keeps the node
    // alive after the temporary Error is gone.
    return std::dynamic_pointer_cast<const MCError>(NewServerError().Node());
}

std::shared_ptr<const MCError> LogAndGetMCError(const logger::Logger& log, std::string_view errorPoint,
                                                const Error& err) {
    auto found = FindMCError(err);
    // Any level text other than the info and warning constants, an empty one included, falls
    // through to Error, so a mistyped level is logged louder rather than lost.
    const auto level = found->LogLevel == kLogLevelInfo      ? logger::Level::Info
                       : found->LogLevel == kLogLevelWarning ? logger::Level::Warning
                                                             : logger::Level::Error;
    // Saves the formatting when the level is switched off, yet still returns the error, since the
    // caller needs it for the reply whether or not a line is written.
    if (!log.Enabled(level)) return found;
    // Uses the message of err, not of the found error: for a plain internal failure the found
    // error is only the generic server error, and the real cause would be missing from the log.
    const std::string msg = fmt::format("{}, error: {}", errorPoint, err.Message());
    // A failure that names its check carries it on its line too.
    if (const auto* d = diagnosis::Find(err)) {
        log.LogWith(level, msg, diagnosis::LogMembers(*d));
    } else {
        log.Log(level, msg);
    }
    return found;
}

}  // namespace mno::mcerror
