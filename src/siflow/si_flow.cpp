#include "siflow/si_flow.h"

#include <optional>
#include <utility>

#include <boost/json/object.hpp>

#include "common/text.h"
#include "crypt/compare.h"
#include "helpers/uuid.h"
#include "idtoken/idtoken.h"
#include "mcerror/mcerror.h"
#include "mcerror/random_errors.h"
#include "mchelper/scope.h"
#include "mcrequest/validate.h"
#include "notifier/service.h"
#include "requestobject/service.h"
#include "state/stores.h"

namespace mno::siflow {
namespace {

using config::AuthenticationMethod;
using config::OperatorVariant;

constexpr std::string_view kEnterCode = "enter_otp_code";

// The request record with its field names, as the debug log shows it.
std::string PlusV(const mcrequest::SIAuth& a) {
    return "{ClientID:" + a.ClientID + " Scope:" + a.Scope + " ResponseType:" + a.ResponseType +
           " MNOHost:" + a.MNOHost + " Time:" + text::FormatRFC3339Nano(a.Time) + "}";
}

}  // namespace

Flow::Flow(std::shared_ptr<logger::Logger> logger, std::shared_ptr<const config::EnvConfig> config,
           repository::Client client, std::shared_ptr<requestobject::Service> requestObjects,
           std::shared_ptr<notifier::Service> notifier, state::Stores& stores, crypt::KeyHandle signingKey,
           const TimeSource& time)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      client_(std::move(client)),
      requestObjects_(std::move(requestObjects)),
      notifier_(std::move(notifier)),
      stores_(stores),
      signingKey_(std::move(signingKey)),
      time_(time) {}

boost::asio::awaitable<Outcome<Started>> Flow::Start(mcrequest::SIAuth request) const {
    constexpr std::string_view kRead = "handleSiAuthorize, h.getRequestSIAuth";
    if (auto valid = mcrequest::ValidateSIRequest(request); !valid) co_return FailAt(kRead, valid.error());
    auto claims = co_await requestObjects_->GetServiceProviderClaims(request.RequestObject);
    if (!claims) {
        co_return FailAt(kRead, Error::Wrap("handler, BaseHandler.getRequestSIAuth, "
                                            "h.RequestObjectService.GetServiceProviderClaims, err: ",
                                            claims.error()));
    }
    request.RequestObjectClaims = std::make_shared<const mcrequest::RequestObjectClaims>(std::move(*claims));
    request.Time = time_.Wall();

    if (auto valid = mcrequest::Validate(*request.RequestObjectClaims, request, client_); !valid) {
        co_return FailAt("handleSiAuthorize, requestSIAuth.RequestObjectClaims.Validate", valid.error());
    }
    if (stores_.Budget().Exhausted()) {
        if (stores_.Budget().ShouldWarn()) {
            logger_->Warnf("handleSiAuthorize, state memory limit reached, new SI requests are refused");
        }
        co_return FailAt("handleSiAuthorize, state memory limit", mcerror::NewServerError());
    }
    MNO_CO_TRY_AT(std::string authReqID, helpers::GetUUIDv4(), "handleSiAuthorize, helpers.GetUUIDv4() authRequestID");
    MNO_CO_TRY_AT(std::string smsOTPID, helpers::GetUUIDv4(), "handleSiAuthorize, helpers.GetUUIDv4() smsOTPID");

    Started started;
    started.authReqID = authReqID;
    started.expiresIn = config_->SIAuthTTLSeconds;
    started.correlationID = request.RequestObjectClaims->CorrelationID;
    if (config_->Variant == OperatorVariant::PureMegafon) {
        started.smsOTPMembers = true;
        started.smsOTPEndpoint = request.MNOHost + "/verify/" + smsOTPID;
    }

    if (logger_->Enabled(logger::Level::Debug)) {
        logger_->Debugf("handleAuthorize, created bunch authRequestID: {}, requestSIAuth: {}", authReqID,
                        PlusV(request));
    }
    // Only the request object's claims are used from here on; the stored record
    // does not keep the raw object (over half a kilobyte per request).
    std::string().swap(request.RequestObject);
    auto stored = std::make_shared<mcrequest::SIAuth>(std::move(request));
    const bool smsOTP = config_->Authentication == AuthenticationMethod::SMSOTP;
    // Only the SMS OTP confirmation reads the stored request back; in the other
    // modes keeping it would only hold memory until it expires.
    if (smsOTP) stores_.SIRequests().Set(authReqID, stored);
    const auto& c = *stored->RequestObjectClaims;
    logger_->Infof(
        "handleSiAuthorize, reply on SI auth request for clientID: {}, nonce: {}, correlationID: {}, authRequestID: {}",
        stored->ClientID, c.Nonce, c.CorrelationID, authReqID);

    // What follows only schedules the outcome and logs its failures: the reply stands.
    if (smsOTP) {
        if (auto st = prepareSMSOTPNotification(*stored, authReqID, smsOTPID); !st) {
            mcerror::LogAndGetMCError(*logger_, "handleSiAuthorize, h.prepareSMSOTPNotification", st.error());
        }
    } else if (config_->Errors == config::ErrorMode::Enabled) {
        if (auto st = errorNotify(*stored, authReqID, config_->SINotifyDelaySeconds); !st) {
            mcerror::LogAndGetMCError(*logger_, "handleSiAuthorize, h.errorNotify", st.error());
        }
    } else if (auto st = makeTokenAndNotify(*stored, authReqID, config_->SINotifyDelaySeconds); !st) {
        mcerror::LogAndGetMCError(*logger_, "handleSiAuthorize, h.makeTokenAndNotify", st.error());
    }
    co_return started;
}

Status Flow::makeTokenAndNotify(const mcrequest::SIAuth& request, const std::string& authReqID,
                                std::int64_t delaySeconds) const {
    const auto& claims = *request.RequestObjectClaims;
    MNO_TRY_WRAP(std::string accessToken, helpers::GetUUIDv4(),
                 "handler, BaseHandler.makeTokenAndNotify, helpers.GetUUIDv4, err: ");
    const idtoken::Params params{claims.Nonce,    request.ClientID, claims.LoginHint,
                                 request.MNOHost, accessToken,      config_->PCR,
                                 config_->AuthenticationMethod,     request.Time,
                                 config_->TokenTTLSeconds};
    MNO_TRY_WRAP(std::string idToken, idtoken::Get(params, signingKey_, time_),
                 "handler, BaseHandler.makeTokenAndNotify, idtoken.Get, err: ");

    notifier::Notification n;
    n.MCRequest.AuthRequestID = authReqID;
    n.MCRequest.AccessToken = accessToken;
    n.MCRequest.IDToken = std::move(idToken);
    n.MCRequest.TokenType = "Bearer";
    n.MCRequest.ExpiresIn = config_->TokenTTLSeconds;
    n.MCRequest.CorrelationID = claims.CorrelationID;
    n.MCRequest.LeadingKYCMatch =
        config_->Variant == OperatorVariant::Megafon ||
        (config_->Variant == OperatorVariant::PureMegafon && config_->Authentication == AuthenticationMethod::SMSOTP);
    if (mchelper::IsPersonalDataScope(request.Scope)) n.MCRequest.JWKSURI = request.MNOHost + "/oidc/jwks";
    n.URI = claims.NotificationURI;
    n.ClientToken = claims.ClientNotificationToken;
    notifier_->Notify(std::move(n), delaySeconds);

    stores_.StoreGrant(accessToken, claims.Scope, claims.CorrelationID);
    return {};
}

Status Flow::errorNotify(const mcrequest::SIAuth& request, const std::string& authReqID,
                         std::int64_t delaySeconds) const {
    MNO_TRY_WRAP(auto drawn, mcerror::GetSIRandomError(config_->Variant),
                 "handler, BaseHandler.errorNotify, mcerror.GetSIRandomError, err: ");
    const auto& claims = *request.RequestObjectClaims;
    notifier::Notification n;
    n.MCRequest.AuthRequestID = authReqID;
    n.MCRequest.Error = drawn->Type;
    n.MCRequest.ErrorDescription = drawn->Description;
    n.MCRequest.CorrelationID = claims.CorrelationID;
    n.URI = claims.NotificationURI;
    n.ClientToken = claims.ClientNotificationToken;
    notifier_->Notify(std::move(n), delaySeconds);
    return {};
}

Status Flow::prepareSMSOTPNotification(const mcrequest::SIAuth& request, const std::string& authReqID,
                                       const std::string& smsOTPID) const {
    constexpr std::string_view kFailed = "handler, BaseHandler.prepareSMSOTPNotification, helpers.GetUUIDv4, err: ";
    const auto& claims = *request.RequestObjectClaims;
    auto session = std::make_shared<mcrequest::VerifySMSOTP>();
    session->ID = smsOTPID;
    session->AuthReqID = authReqID;
    session->CorrelationID = claims.CorrelationID;
    session->VerifyCode = config_->SMSOTPCode;
    session->AttemptsCount = config_->SMSOTPAttemptsCount;
    const std::string endpoint = request.MNOHost + "/verify/" + smsOTPID;

    if (config_->Variant == OperatorVariant::Megafon) {
        MNO_TRY_WRAP(std::string operatorAuthReqID, helpers::GetUUIDv4(), kFailed);
        MNO_TRY_WRAP(std::string operatorCorrelationID, helpers::GetUUIDv4(), kFailed);
        session->SPAuthReqID = authReqID;
        session->AuthReqID = operatorAuthReqID;
        session->CorrelationID = operatorCorrelationID;
        auto send = std::make_shared<boost::json::object>();
        (*send)["auth_req_id"] = operatorAuthReqID;
        (*send)["correlation_id"] = operatorCorrelationID;
        (*send)["verify_code"] = kEnterCode;
        notifier::MegafonSMSOTPNotification n;
        n.MCRequest.AuthRequestID = authReqID;
        n.MCRequest.CorrelationID = claims.CorrelationID;
        n.MCRequest.SMSOTPEndpoint = endpoint;
        n.MCRequest.LeadingKYCMatch = true;
        n.MCRequest.Send = std::move(send);
        n.URI = config_->ClientSMSOTPNotificationURL;
        n.ClientToken = claims.ClientNotificationToken;
        notifier_->SMSOTPNotifyMegafon(std::move(n));
    } else if (config_->Variant == OperatorVariant::Standart) {
        auto send = std::make_shared<boost::json::object>();
        (*send)["verify_code"] = kEnterCode;
        notifier::SMSOTPNotification n;
        n.MCRequest.AuthRequestID = authReqID;
        n.MCRequest.CorrelationID = claims.CorrelationID;
        n.MCRequest.SMSOTPEndpoint = endpoint;
        n.MCRequest.Send = std::move(send);
        n.URI = config_->ClientSMSOTPNotificationURL;
        n.ClientToken = claims.ClientNotificationToken;
        notifier_->SMSOTPNotify(std::move(n), config_->SMSOTPNotificationDelaySeconds);
    }

    stores_.SMSOTPSessions().Set(smsOTPID, session, std::chrono::seconds(config_->SINotifyDelaySeconds));

    notifier::Notification timeout;
    timeout.MCRequest.AuthRequestID = authReqID;
    timeout.MCRequest.Error = "access_failure";
    timeout.MCRequest.ErrorDescription = "timeout";
    timeout.MCRequest.CorrelationID = claims.CorrelationID;
    timeout.URI = claims.NotificationURI;
    timeout.ClientToken = claims.ClientNotificationToken;
    notifier_->Notify(std::move(timeout), config_->SINotifyDelaySeconds);
    return {};
}

Outcome<mcrequest::VerifySMSOTP> Flow::checkCode(const mcrequest::VerifySMSOTP& posted) const {
    constexpr std::string_view kPoint = "handleVerify, h.getVerifiedSMSOTPRequestFromCache";
    const bool pureMegafon = config_->Variant == OperatorVariant::PureMegafon;
    std::optional<Error> failure;
    mcrequest::VerifySMSOTP session;
    // Testing the code and using up an attempt (or the session) is one step
    // under the store's lock: concurrent confirmations never share an attempt.
    const bool found = stores_.SMSOTPSessions().Update(posted.ID, [&](mcrequest::VerifySMSOTP& s) {
        if (pureMegafon && posted.AuthReqID != s.AuthReqID) {
            failure = mcerror::NewInvalidRequestErrorInvalid("auth_req_id");
            return false;
        }
        if (pureMegafon && posted.CorrelationID != s.CorrelationID) {
            failure = mcerror::NewInvalidRequestErrorInvalid("correlation_id");
            return false;
        }
        if (crypt::SecureEquals(posted.VerifyCode, s.VerifyCode)) {
            session = s;
            return true;
        }
        const bool last = s.AttemptsCount == 1;
        s.AttemptsCount -= 1;
        failure = pureMegafon ? mcerror::NewPureMegafonConfirmationSMSOTPFailureError(s.AttemptsCount)
                              : mcerror::NewConfirmationSMSOTPFailureError(s.AttemptsCount);
        return last;
    });
    if (!found) {
        return FailAt(kPoint, pureMegafon ? mcerror::NewPureMegafonVerifySMSOTPNotFoundError()
                                          : mcerror::NewVerifySMSOTPNotFoundError("sms session not found"));
    }
    if (failure) return FailAt(kPoint, *failure);
    return session;
}

Outcome<Confirmed> Flow::Confirm(const mcrequest::VerifySMSOTP& posted) const {
    auto session = checkCode(posted);
    if (!session) return std::unexpected(session.error());
    const std::string& authReqID =
        config_->Variant == OperatorVariant::Megafon ? session->SPAuthReqID : session->AuthReqID;
    const auto stored = stores_.SIRequests().Get(authReqID);
    if (!stored) return FailAt("handleVerify, h.CacheSIAuth.Get(authRequestID)", mcerror::NewServerError());
    if (config_->Errors == config::ErrorMode::Enabled) {
        if (auto st = errorNotify(*stored, authReqID, 0); !st) return FailAt("handleSiAuthorize, errorNotify", st.error());
        return Confirmed{false};
    }
    if (auto st = makeTokenAndNotify(*stored, authReqID, 0); !st) {
        return FailAt("handleVerify, makeTokenAndNotify", st.error());
    }
    logger_->Infof("handleVerify, verify success, run Notify for urlID: {}, correlationID: {}, authRequestID: {}",
                   posted.ID, posted.CorrelationID, posted.AuthReqID);
    return Confirmed{config_->Variant == OperatorVariant::PureMegafon};
}

}  // namespace mno::siflow
