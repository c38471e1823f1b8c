#include <chrono>

#include <boost/json/object.hpp>

#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "helpers/uuid.h"
#include "httphelper/request_info.h"
#include "httpserver/handler/base_handler.h"
#include "httpserver/handler/body.h"
#include "idtoken/idtoken.h"
#include "mcerror/mcerror.h"
#include "mcerror/random_errors.h"
#include "mchelper/scope.h"
#include "mcrequest/validate.h"
#include "notifier/service.h"
#include "requestobject/service.h"

namespace mno::handler {

namespace http = boost::beast::http;

namespace {

// The request record with its field names, as the debug log shows it.
std::string PlusV(const mcrequest::SIAuth& a) {
    return "{ClientID:" + a.ClientID + " Scope:" + a.Scope + " ResponseType:" + a.ResponseType +
           " MNOHost:" + a.MNOHost + " Time:" + text::FormatRFC3339Nano(a.Time) + "}";
}

}  // namespace

boost::asio::awaitable<Result<mcrequest::SIAuth>> BaseHandler::getRequestSIAuth(const Request& req) const {
    mcrequest::SIAuth a;
    const std::string_view contentType = req.Header("Content-Type");
    if (contentType.find("application/json") != std::string_view::npos) {
        const json::StringField fields[] = {
            {"client_id", &a.ClientID}, {"scope", &a.Scope}, {"response_type", &a.ResponseType}, {"request", &a.RequestObject}};
        Status read = ReadBodyJSONFields(req, fields);
        if (!read) co_return FailWrap("handler, BaseHandler.getRequestSIAuth, decode JSON body, err: ", read.error());
    } else if (contentType.find("application/x-www-form-urlencoded") != std::string_view::npos) {
        auto values = ReadBodyForm(req);
        if (!values) co_return FailWrap("handler, BaseHandler.getRequestSIAuth, parse form, err: ", values.error());
        a.ClientID = values->Get("client_id");
        a.Scope = values->Get("scope");
        a.ResponseType = values->Get("response_type");
        a.RequestObject = values->Get("request");
    } else {
        co_return Fail(mcerror::NewInvalidRequestError("invalid content-type"));
    }
    if (a.ClientID.empty()) co_return Fail(mcerror::NewInvalidRequestErrorMissing("client_id"));
    if (a.Scope.empty()) co_return Fail(mcerror::NewInvalidRequestErrorMissing("scope"));
    if (a.ResponseType.empty()) co_return Fail(mcerror::NewInvalidRequestErrorMissing("response_type"));
    if (a.RequestObject.empty()) co_return Fail(mcerror::NewInvalidRequestErrorMissing("request"));

    auto claims = co_await RequestObjectService->GetServiceProviderClaims(a.RequestObject);
    if (!claims) {
        co_return FailWrap("handler, BaseHandler.getRequestSIAuth, h.RequestObjectService.GetServiceProviderClaims, err: ",
                           claims.error());
    }
    a.RequestObjectClaims = std::make_shared<const mcrequest::RequestObjectClaims>(std::move(*claims));
    a.MNOHost = httphelper::GetRequestHost(req);
    a.Time = std::chrono::system_clock::now();
    co_return a;
}

Status BaseHandler::sendJSONSiAuthorize(Response& res, const mcrequest::SIAuth& request, const std::string& authReqID,
                                        const std::string& smsOTPID) const {
    json::Writer w;
    w.BeginObject().Member("auth_req_id", authReqID).Member("expires_in", EnvConfig->SIAuthTTLSeconds);
    if (!request.RequestObjectClaims->CorrelationID.empty()) {
        w.Member("correlation_id", request.RequestObjectClaims->CorrelationID);
    }
    if (EnvConfig->KorvanelMode == "pure-megafon") {
        w.Member("smsotp_enabled", true)
            .Member("leading_kyc_match", true)
            .Member("smsotp_endpoint", request.MNOHost + "/verify/" + smsOTPID);
    }
    w.EndObject();
    std::string body = w.Take();
    body += '\n';
    httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", std::move(body));
    return {};
}

boost::asio::awaitable<void> BaseHandler::handleSiAuthorize(const Request& req, Response& res) const {
    if (req.msg.method() != http::verb::post) {
        httpserver::PlainError(res, http::status::method_not_allowed, "Method Not Allowed");
        co_return;
    }
    auto request = co_await getRequestSIAuth(req);
    if (!request) {
        sendErrorAndLog(req, res, request.error(), "handleSiAuthorize, h.getRequestSIAuth");
        co_return;
    }
    if (auto st = mcrequest::Validate(*request->RequestObjectClaims, *request, Client); !st) {
        sendErrorAndLog(req, res, st.error(), "handleSiAuthorize, requestSIAuth.RequestObjectClaims.Validate");
        co_return;
    }
    auto authReqID = helpers::GetUUIDv4();
    if (!authReqID) {
        sendErrorAndLog(req, res, authReqID.error(), "handleSiAuthorize, helpers.GetUUIDv4() authRequestID");
        co_return;
    }
    auto smsOTPID = helpers::GetUUIDv4();
    if (!smsOTPID) {
        sendErrorAndLog(req, res, smsOTPID.error(), "handleSiAuthorize, helpers.GetUUIDv4() smsOTPID");
        co_return;
    }
    if (auto st = sendJSONSiAuthorize(res, *request, *authReqID, *smsOTPID); !st) {
        sendErrorAndLog(req, res, st.error(), "handleSiAuthorize, sendJSONSiAuthorize");
        co_return;
    }
    if (Logger->Enabled(logger::Level::Debug)) {
        Logger->Debugf("handleAuthorize, created bunch authRequestID: {}, requestSIAuth: {}", *authReqID,
                       PlusV(*request));
    }
    // Only the request object's claims are used from here on; the stored record
    // does not keep the raw object (over half a kilobyte per request).
    std::string().swap(request->RequestObject);
    auto stored = std::make_shared<mcrequest::SIAuth>(std::move(*request));
    // Only the SMS OTP confirmation reads the stored request back; in the other
    // modes keeping it would only hold memory until it expires.
    if (EnvConfig->AuthenticationMethod == "SMS_OTP") CacheSIAuth->Set(*authReqID, stored);
    const auto& claims = *stored->RequestObjectClaims;
    Logger->Infof(
        "handleSiAuthorize, reply on SI auth request for clientID: {}, nonce: {}, correlationID: {}, authRequestID: {}",
        stored->ClientID, claims.Nonce, claims.CorrelationID, *authReqID);

    // The reply is ready; what follows only schedules the outcome and logs its failures.
    if (EnvConfig->AuthenticationMethod == "SMS_OTP") {
        if (auto st = prepareSMSOTPNotification(*stored, *authReqID, *smsOTPID); !st) {
            mcerror::LogAndGetMCError(*Logger, "handleSiAuthorize, h.prepareSMSOTPNotification", st.error());
        }
    } else if (EnvConfig->ErrorMode == "enabled") {
        if (auto st = errorNotify(*stored, *authReqID, EnvConfig->SINotifyDelaySeconds); !st) {
            mcerror::LogAndGetMCError(*Logger, "handleSiAuthorize, h.errorNotify", st.error());
        }
    } else if (auto st = makeTokenAndNotify(*stored, *authReqID, EnvConfig->SINotifyDelaySeconds); !st) {
        mcerror::LogAndGetMCError(*Logger, "handleSiAuthorize, h.makeTokenAndNotify", st.error());
    }
}

Status BaseHandler::makeTokenAndNotify(const mcrequest::SIAuth& request, const std::string& authReqID,
                                       std::int64_t delaySeconds) const {
    const auto& claims = *request.RequestObjectClaims;
    auto accessToken = helpers::GetUUIDv4();
    if (!accessToken) return FailWrap("handler, BaseHandler.makeTokenAndNotify, helpers.GetUUIDv4, err: ", accessToken.error());
    idtoken::Params params{claims.Nonce,   request.ClientID, claims.LoginHint,
                           request.MNOHost, *accessToken,     EnvConfig->PCR,
                           EnvConfig->AuthenticationMethod,   request.Time,
                           EnvConfig->TokenTTLSeconds};
    auto idToken = idtoken::Get(params, PrivateMNOKey);
    if (!idToken) return FailWrap("handler, BaseHandler.makeTokenAndNotify, idtoken.Get, err: ", idToken.error());

    notifier::Notification n;
    n.MCRequest.AuthRequestID = authReqID;
    n.MCRequest.AccessToken = *accessToken;
    n.MCRequest.IDToken = std::move(*idToken);
    n.MCRequest.TokenType = "Bearer";
    n.MCRequest.ExpiresIn = EnvConfig->TokenTTLSeconds;
    n.MCRequest.CorrelationID = claims.CorrelationID;
    n.MCRequest.LeadingKYCMatch = EnvConfig->KorvanelMode == "megafon" ||
                                  (EnvConfig->KorvanelMode == "pure-megafon" && EnvConfig->AuthenticationMethod == "SMS_OTP");
    if (mchelper::IsPersonalDataScope(request.Scope)) n.MCRequest.JWKSURI = request.MNOHost + "/oidc/jwks";
    n.URI = claims.NotificationURI;
    n.ClientToken = claims.ClientNotificationToken;
    NotifierService->Notify(std::move(n), delaySeconds);

    storeGrant(*accessToken, claims.Scope, claims.CorrelationID);
    return {};
}

Status BaseHandler::errorNotify(const mcrequest::SIAuth& request, const std::string& authReqID,
                                std::int64_t delaySeconds) const {
    auto drawn = mcerror::GetSIRandomError(EnvConfig->KorvanelMode);
    if (!drawn) return FailWrap("handler, BaseHandler.errorNotify, mcerror.GetSIRandomError, err: ", drawn.error());
    const auto& claims = *request.RequestObjectClaims;
    notifier::Notification n;
    n.MCRequest.AuthRequestID = authReqID;
    n.MCRequest.Error = (*drawn)->Type;
    n.MCRequest.ErrorDescription = (*drawn)->Description;
    n.MCRequest.CorrelationID = claims.CorrelationID;
    n.URI = claims.NotificationURI;
    n.ClientToken = claims.ClientNotificationToken;
    NotifierService->Notify(std::move(n), delaySeconds);
    return {};
}

Status BaseHandler::prepareSMSOTPNotification(const mcrequest::SIAuth& request, const std::string& authReqID,
                                              const std::string& smsOTPID) const {
    const auto& claims = *request.RequestObjectClaims;
    auto session = std::make_shared<mcrequest::VerifySMSOTP>();
    session->ID = smsOTPID;
    session->AuthReqID = authReqID;
    session->CorrelationID = claims.CorrelationID;
    session->VerifyCode = EnvConfig->SMSOTPCode;
    session->AttemptsCount = EnvConfig->SMSOTPAttemptsCount;
    const std::string endpoint = request.MNOHost + "/verify/" + smsOTPID;

    if (EnvConfig->KorvanelMode == "megafon") {
        auto u1 = helpers::GetUUIDv4();
        if (!u1) return FailWrap("handler, BaseHandler.prepareSMSOTPNotification, helpers.GetUUIDv4, err: ", u1.error());
        auto u2 = helpers::GetUUIDv4();
        if (!u2) return FailWrap("handler, BaseHandler.prepareSMSOTPNotification, helpers.GetUUIDv4, err: ", u2.error());
        session->SPAuthReqID = authReqID;
        session->AuthReqID = *u1;
        session->CorrelationID = *u2;
        auto send = std::make_shared<boost::json::object>();
        (*send)["auth_req_id"] = *u1;
        (*send)["correlation_id"] = *u2;
        (*send)["verify_code"] = "enter_otp_code";
        notifier::MegafonSMSOTPNotification n;
        n.MCRequest.AuthRequestID = authReqID;
        n.MCRequest.CorrelationID = claims.CorrelationID;
        n.MCRequest.SMSOTPEndpoint = endpoint;
        n.MCRequest.LeadingKYCMatch = true;
        n.MCRequest.Send = std::move(send);
        n.URI = EnvConfig->ClientSMSOTPNotificationURL;
        n.ClientToken = claims.ClientNotificationToken;
        NotifierService->SMSOTPNotifyMegafon(std::move(n));
    } else if (EnvConfig->KorvanelMode == "standart") {
        auto send = std::make_shared<boost::json::object>();
        (*send)["verify_code"] = "enter_otp_code";
        notifier::SMSOTPNotification n;
        n.MCRequest.AuthRequestID = authReqID;
        n.MCRequest.CorrelationID = claims.CorrelationID;
        n.MCRequest.SMSOTPEndpoint = endpoint;
        n.MCRequest.Send = std::move(send);
        n.URI = EnvConfig->ClientSMSOTPNotificationURL;
        n.ClientToken = claims.ClientNotificationToken;
        NotifierService->SMSOTPNotify(std::move(n), EnvConfig->SMSOTPNotificationDelaySeconds);
    }

    CacheSMSOTPVerify->Set(smsOTPID, session, std::chrono::seconds(EnvConfig->SINotifyDelaySeconds));

    notifier::Notification timeout;
    timeout.MCRequest.AuthRequestID = authReqID;
    timeout.MCRequest.Error = "access_failure";
    timeout.MCRequest.ErrorDescription = "timeout";
    timeout.MCRequest.CorrelationID = claims.CorrelationID;
    timeout.URI = claims.NotificationURI;
    timeout.ClientToken = claims.ClientNotificationToken;
    NotifierService->Notify(std::move(timeout), EnvConfig->SINotifyDelaySeconds);
    return {};
}

}  // namespace mno::handler
