// The protocol errors: the only errors whose status, body and code a peer sees.
//
// An MCError is an error node of its own kind: its message is its Description,
// and it may sit anywhere in a chain of wrapping errors; the error senders
// send the first one found in the chain, or a server error when there is none.
// Every constructor returns a new error; MCError objects are never changed
// after construction, so they may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace mno::logger {
class Logger;
}

namespace mno::mcerror {

inline constexpr std::string_view kContentTypeJSON = "application/json; charset=utf-8";
inline constexpr std::string_view kContentTypeText = "text/plain";
inline constexpr std::string_view kLogLevelInfo = "info";  // an answer, not a failure: a poll that waits
inline constexpr std::string_view kLogLevelWarning = "warning";
inline constexpr std::string_view kLogLevelError = "error";

class MCError final : public ErrorNode {
  public:
    MCError(int statusCode, std::string contentType, std::string rawBody, std::string type,
            std::string description, std::string logLevel);

    int StatusCode;           // 302 marks an error that goes back to the client as a redirect
    std::string ContentType;  // empty for redirect errors
    std::string RawBody;      // the reply body, ready to send; empty for redirect errors
    std::string Type;         // the protocol error code ("invalid_request", ...), possibly empty
    std::string Description;
    std::string LogLevel;  // "info", "warning" or "error"
};

// 400 JSON errors with the code "invalid_request".
Error NewInvalidRequestError(std::string_view text);
Error NewInvalidRequestErrorMissing(std::string_view param);  // required parameter %q is missing or empty
Error NewInvalidRequestErrorInvalid(std::string_view param);  // invalid request parameter %q
Error NewInvalidRequestErrorInvalidEnhance(std::string_view param,
                                           std::string_view hint);  // invalid request parameter %q, %s
Error NewInvalidRequestErrorMalformed(
    std::string_view param);  // malformed request, ambiguous values of the %q parameter

Error NewAccessDenyError(std::string_view text);           // 400 JSON "access_denied"
Error NewAccessDenyForbiddenError(std::string_view text);  // 403 JSON "access_denied"
Error NewInvalidClientError();                      // 400 JSON "invalid_client", "invalid client credentials"
Error NewInvalidTokenError(std::string_view text);  // 400 JSON "invalid_token"
// 404 with "invalid_token" in the body although its Type is "invalid_request".
Error NewVerifySMSOTPNotFoundError(std::string_view text);
// 400 {"error":"invalid_request","error_description":"invalid otp code","retry_count":N}
Error NewConfirmationSMSOTPFailureError(std::int64_t retryCount);
// 404 {"status":"session_not_found"}, empty Type.
Error NewPureMegafonVerifySMSOTPNotFoundError();
// 200 {"attempts_count":N,"error":"confirmation_failure","error_description":"..."}
Error NewPureMegafonConfirmationSMSOTPFailureError(std::int64_t attemptsCount);

// The backchannel authentication endpoint's own codes, JSON as the errors
// above, logged at warning level.
Error NewInvalidScopeError(std::string_view text);           // 400 "invalid_scope"
Error NewUnknownUserIDError(std::string_view text);          // 400 "unknown_user_id"
Error NewUnauthorizedClientError(std::string_view text);     // 400 "unauthorized_client"
Error NewInvalidBindingMessageError(std::string_view text);  // 400 "invalid_binding_message"
Error NewExpiredLoginHintTokenError(std::string_view text);  // 400 "expired_login_hint_token"
// 401 "invalid_client", "invalid client credentials": a refused client
// authentication at the backchannel endpoint (the token endpoint answers 400).
Error NewBackchannelInvalidClientError();

// The backchannel grant at the token endpoint. A poll that waits is no
// failure of the client's flow: pending and slow_down are logged at info
// level, the others at warning level.
Error NewAuthorizationPendingError(std::string_view text);  // 400 "authorization_pending"
Error NewSlowDownError(std::string_view text);              // 400 "slow_down"
Error NewExpiredTokenError(std::string_view text);          // 400 "expired_token"
Error NewInvalidGrantError(std::string_view text);          // 400 "invalid_grant"
// 400 with another code the subscriber's answer carries (access_denied, or a
// test subscriber's chosen code).
Error NewGrantError(std::string_view code, std::string_view text);

// 500 plain "Internal Server Error", code "server_error", logged at error level.
Error NewServerError();
// 503 plain "Service Unavailable"; the text only reaches the log.
Error NewServiceUnavailableError(std::string_view text);

// 302 errors that go back to the client's redirect URI; no content type or body.
Error NewInvalidRequestRedirectError(std::string_view text);
Error NewInvalidRequestRedirectErrorMissing(std::string_view param);
Error NewInvalidRequestRedirectErrorInvalid(std::string_view param);
Error NewInvalidRequestRedirectErrorInvalidEnhance(std::string_view param, std::string_view enhance);
Error NewAccessDenyRedirectError(std::string_view text);

// The first MCError of err's chain (err itself first), or a new server error.
// Never null.
std::shared_ptr<const MCError> FindMCError(const Error& err);

// Logs "<errorPoint>, error: <err's message>" at info level when the found
// error's LogLevel is "info", at warning level when it is "warning", else at
// error level, and returns the found
// error. When err's chain carries a diagnosis, the line carries its check and
// what it compared.
std::shared_ptr<const MCError> LogAndGetMCError(const logger::Logger& log, std::string_view errorPoint,
                                                const Error& err);

}  // namespace mno::mcerror
