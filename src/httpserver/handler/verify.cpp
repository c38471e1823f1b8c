/*
 * Checks the code a subscriber received by SMS and, if it matches, completes the waiting
 * server-initiated authorization. getVerifySMSOTPRequest reads the posted values,
 * getVerifiedSMSOTPRequestFromCache tests them against the cached session and counts attempts, and
 * handleVerify uses the matched session to find the stored authorization and send the
 * notification. KorvanelMode affects which ids are required, which errors are given and what the
 * final reply holds.
 */
#include "common/json_read.h"
#include "httpserver/handler/base_handler.h"
#include "httpserver/handler/body.h"
#include "mcerror/mcerror.h"

namespace mno::handler {

namespace http = boost::beast::http;

namespace {

// Used to strip the route prefix, so "/verify/abc" becomes "abc". The second argument must not be
// empty, or the loop would not end.
std::string RemoveAll(std::string s, std::string_view what) {
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) s.erase(pos, what.size());
    return s;
}

}  // namespace

// The session id is taken from the path, never from the body, and an empty one is refused before
// the body is read.
Result<mcrequest::VerifySMSOTP> BaseHandler::getVerifySMSOTPRequest(const Request& req) const {
    if (req.Header("Content-Type").find("application/json") == std::string_view::npos) {
        return Fail(mcerror::NewInvalidRequestError("invalid content-type"));
    }
    mcrequest::VerifySMSOTP v;
    v.ID = RemoveAll(req.path, "/verify/");
    if (v.ID.empty()) return Fail(mcerror::NewVerifySMSOTPNotFoundError("url id not found"));
    const json::StringField fields[] = {
        {"auth_req_id", &v.AuthReqID}, {"correlation_id", &v.CorrelationID}, {"verify_code", &v.VerifyCode}};
    Status read = ReadBodyJSONFields(req, fields);
    if (!read) return FailWrap("handler, BaseHandler.getVerifySMSOTPRequest, decode JSON body, err: ", read.error());
    if (v.VerifyCode.empty()) return Fail(mcerror::NewInvalidRequestErrorMissing("verify_code"));
    // Only this mode compares the id with the session later, so only here is it mandatory.
    if (EnvConfig->KorvanelMode == "pure-megafon" && v.AuthReqID.empty()) {
        return Fail(mcerror::NewInvalidRequestErrorMissing("auth_req_id"));
    }
    return v;
}

Result<mcrequest::VerifySMSOTP> BaseHandler::getVerifiedSMSOTPRequestFromCache(
    const mcrequest::VerifySMSOTP& posted) const {
    const bool pureMegafon = EnvConfig->KorvanelMode == "pure-megafon";
    std::optional<Error> failure;
    mcrequest::VerifySMSOTP session;
    // Testing the code and using up an attempt (or the session) is one step
    // under the cache's lock: concurrent confirmations never share an attempt.
    const bool found = CacheSMSOTPVerify->Update(posted.ID, [&](mcrequest::VerifySMSOTP& s) {
        // A wrong id returns before the counter is touched, so it costs no attempt; the same holds
        // for the correlation id below.
        if (pureMegafon && posted.AuthReqID != s.AuthReqID) {
            failure = mcerror::NewInvalidRequestErrorInvalid("auth_req_id");
            return false;
        }
        if (pureMegafon && posted.CorrelationID != s.CorrelationID) {
            failure = mcerror::NewInvalidRequestErrorInvalid("correlation_id");
            return false;
        }
        if (posted.VerifyCode == s.VerifyCode) {
            // Copied out because the cached entry may be used only inside this callback.
            session = s;
            return true;
        }
        // Taken before the decrement. Starting from 3, wrong codes report 2, 1 and 0 attempts
        // left, and the third one returns true, as a match does.
        const bool last = s.AttemptsCount == 1;
        s.AttemptsCount -= 1;
        failure = pureMegafon ? mcerror::NewPureMegafonConfirmationSMSOTPFailureError(s.AttemptsCount)
                              : mcerror::NewConfirmationSMSOTPFailureError(s.AttemptsCount);
        return last;
    });
    if (!found) {
        return Fail(pureMegafon ? mcerror::NewPureMegafonVerifySMSOTPNotFoundError()
                                : mcerror::NewVerifySMSOTPNotFoundError("sms session not found"));
    }
    // Every callback path except the match sets a failure, so without one the session has been
    // filled.
    if (failure) return Fail(*failure);
    return session;
}

boost::asio::awaitable<void> BaseHandler::handleVerify(const Request& req, Response& res) const {
    // Comes before the method check, so with another authentication method even a GET is answered
    // as an unknown path.
    if (EnvConfig->AuthenticationMethod != "SMS_OTP") {
        handleNotFound(req, res);
        co_return;
    }
    if (req.msg.method() != http::verb::post) {
        httpserver::PlainError(res, http::status::method_not_allowed, "Method Not Allowed");
        co_return;
    }
    auto posted = getVerifySMSOTPRequest(req);
    if (!posted) {
        sendErrorAndLog(req, res, posted.error(), "handleVerify, h.getVerifySMSOTPRequest");
        co_return;
    }
    auto session = getVerifiedSMSOTPRequestFromCache(*posted);
    if (!session) {
        sendErrorAndLog(req, res, session.error(), "handleVerify, h.getVerifiedSMSOTPRequestFromCache");
        co_return;
    }
    // Which id keys the stored authorization depends on the mode. Both come from the matched
    // session, not from the posted body.
    const std::string& authReqID = EnvConfig->KorvanelMode == "megafon" ? session->SPAuthReqID : session->AuthReqID;
    const auto stored = CacheSIAuth->Get(authReqID);
    if (!stored) {
        // The code has already matched at this point, so a missing authorization is reported as a
        // server error, not as a mistake in the request.
        sendErrorAndLog(req, res, mcerror::NewServerError(), "handleVerify, h.CacheSIAuth.Get(authRequestID)");
        co_return;
    }
    // In this mode errorNotify replaces makeTokenAndNotify, while the caller who posted the right
    // code still gets a 200.
    if (EnvConfig->ErrorMode == "enabled") {
        if (auto st = errorNotify(*stored, authReqID, 0); !st) {
            sendErrorAndLog(req, res, st.error(), "handleSiAuthorize, errorNotify");
            co_return;
        }
        res.result(http::status::ok);
        co_return;
    }
    if (auto st = makeTokenAndNotify(*stored, authReqID, 0); !st) {
        sendErrorAndLog(req, res, st.error(), "handleVerify, makeTokenAndNotify");
        co_return;
    }
    Logger->Infof("handleVerify, verify success, run Notify for urlID: {}, correlationID: {}, authRequestID: {}",
                  posted->ID, posted->CorrelationID, posted->AuthReqID);
    if (EnvConfig->KorvanelMode == "pure-megafon") {
        httpserver::Reply(res, http::status::ok, "application/json", "{\"status\":\"ok\"}\n");
    } else {
        res.result(http::status::ok);
    }
}

}  // namespace mno::handler
