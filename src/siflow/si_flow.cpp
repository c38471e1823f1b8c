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
#include "scenario/scenario.h"
#include "state/stores.h"

namespace mno::siflow {
namespace {

using config::AuthenticationMethod;
using config::OperatorVariant;

constexpr std::string_view kEnterCode = "enter_otp_code";

notifier::Faults FaultsOf(const scenario::Scenario& s) {
    return notifier::Faults{s.notification.duplicate, s.notification.bearer == scenario::Bearer::Wrong,
                            s.notification.bearer == scenario::Bearer::Missing, s.notification.malformedBody};
}

// The request record with its field names, as the debug log shows it.
std::string PlusV(const mcrequest::SIAuth& a) {
    return "{ClientID:" + a.ClientID + " Scope:" + a.Scope + " ResponseType:" + a.ResponseType +
           " MNOHost:" + a.MNOHost + " Time:" + text::FormatRFC3339Nano(a.Time) + "}";
}

}  // namespace

Flow::Flow(std::shared_ptr<logger::Logger> logger, std::shared_ptr<const config::EnvConfig> config,
           repository::Client client, std::shared_ptr<requestobject::Service> requestObjects,
           std::shared_ptr<notifier::Service> notifier, state::Stores& stores, crypt::KeyHandle signingKey,
           const TimeSource& time, std::shared_ptr<const scenario::Table> scenarios)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      client_(std::move(client)),
      requestObjects_(std::move(requestObjects)),
      notifier_(std::move(notifier)),
      stores_(stores),
      signingKey_(std::move(signingKey)),
      time_(time),
      scenarios_(std::move(scenarios)) {}

std::shared_ptr<const scenario::Scenario> Flow::scenarioOf(const std::string& subscriber) const {
    return scenarios_ ? scenarios_->Find(subscriber) : nullptr;
}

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
    request.Subscriber = scenario::SubscriberOf(request.RequestObjectClaims->LoginHint, client_);
    const auto scenario = scenarioOf(request.Subscriber);
    if (scenario && scenario->ErrorAt(scenario::Step::SI)) {
        co_return FailAt("handleSiAuthorize, scenario",
                         scenario::ErrorFor(scenario::Step::SI, scenario->error->code, config_->Variant));
    }
    const std::int64_t delay = scenario && scenario->notifyDelaySeconds ? *scenario->notifyDelaySeconds
                                                                        : config_->SINotifyDelaySeconds;
    if (stores_.Budget().Exhausted()) {
        if (stores_.Budget().ShouldWarn()) {
            logger_->Warnf("handleSiAuthorize, state memory limit reached, new SI requests are refused");
        }
        co_return FailAt("handleSiAuthorize, state memory limit", mcerror::NewServerError());
    }
    MNO_CO_TRY_AT(std::string authReqID, helpers::GetUUIDv4(),
                  "handleSiAuthorize, helpers.GetUUIDv4() authRequestID");
    MNO_CO_TRY_AT(std::string smsOTPID, helpers::GetUUIDv4(),
                  "handleSiAuthorize, helpers.GetUUIDv4() smsOTPID");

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
        "handleSiAuthorize, reply on SI auth request for clientID: {}, nonce: {}, correlationID: {}, "
        "authRequestID: {}",
        stored->ClientID, c.Nonce, c.CorrelationID, authReqID);

    // What follows only schedules the outcome and logs its failures: the reply stands.
    if (smsOTP) {
        if (auto st = prepareSMSOTPNotification(*stored, authReqID, smsOTPID, scenario.get(), delay); !st) {
            mcerror::LogAndGetMCError(*logger_, "handleSiAuthorize, h.prepareSMSOTPNotification", st.error());
        }
    } else if (scenario) {
        // A test subscriber gets what its scenario says, and no random errors.
        if (auto st = applyScenario(stored, authReqID, *scenario, delay); !st) {
            mcerror::LogAndGetMCError(*logger_, "handleSiAuthorize, scenario", st.error());
        }
    } else if (config_->Errors == config::ErrorMode::Enabled) {
        if (auto st = errorNotify(*stored, authReqID, delay); !st) {
            mcerror::LogAndGetMCError(*logger_, "handleSiAuthorize, h.errorNotify", st.error());
        }
    } else if (auto st = makeTokenAndNotify(*stored, authReqID, delay); !st) {
        mcerror::LogAndGetMCError(*logger_, "handleSiAuthorize, h.makeTokenAndNotify", st.error());
    }
    co_return started;
}

Status Flow::applyScenario(const std::shared_ptr<mcrequest::SIAuth>& request, const std::string& authReqID,
                           const scenario::Scenario& s, std::int64_t delaySeconds) const {
    if (s.ErrorAt(scenario::Step::Notification)) {
        notifyError(*request, authReqID, s.error->code, delaySeconds, &s);
        return {};
    }
    switch (s.decision) {
        case scenario::Decision::Approve:
            return makeTokenAndNotify(*request, authReqID, delaySeconds, &s);
        case scenario::Decision::Deny:
            notifyError(*request, authReqID, "access_denied", delaySeconds, &s);
            return {};
        case scenario::Decision::Ignore:
            logger_->Infof("handleSiAuthorize, subscriber {} does not answer, authRequestID: {}",
                           request->Subscriber, authReqID);
            return {};
        case scenario::Decision::Ask:
            stores_.Decisions().Set(authReqID, request);
            logger_->Infof("handleSiAuthorize, waiting for a decision on subscriber {}, authRequestID: {}",
                           request->Subscriber, authReqID);
            return {};
    }
    return {};
}

bool Flow::Settle(std::string_view authReqID, bool approve) const {
    auto pending = stores_.Decisions().Take(authReqID);
    if (!pending) return false;
    const std::string id(authReqID);
    const auto s = scenarioOf(pending->value->Subscriber);
    logger_->Infof("console, authorization {} for subscriber {}, authRequestID: {}",
                   approve ? "approved" : "denied", pending->value->Subscriber, id);
    if (!approve) {
        notifyError(*pending->value, id, "access_denied", 0, s.get());
    } else if (auto st = makeTokenAndNotify(*pending->value, id, 0, s.get()); !st) {
        mcerror::LogAndGetMCError(*logger_, "console, settle", st.error());
    }
    return true;
}

void Flow::notifyError(const mcrequest::SIAuth& request, const std::string& authReqID, std::string_view code,
                       std::int64_t delaySeconds, const scenario::Scenario* s) const {
    const auto& claims = *request.RequestObjectClaims;
    notifier::Notification n;
    n.MCRequest.AuthRequestID = authReqID;
    n.MCRequest.Error = std::string(code);
    n.MCRequest.ErrorDescription = std::string(scenario::Description(code));
    n.MCRequest.CorrelationID = claims.CorrelationID;
    n.URI = claims.NotificationURI;
    n.ClientToken = claims.ClientNotificationToken;
    n.Subscriber = request.Subscriber;
    if (s != nullptr) n.Faults = FaultsOf(*s);
    notifier_->Notify(std::move(n), delaySeconds);
}

Status Flow::makeTokenAndNotify(const mcrequest::SIAuth& request, const std::string& authReqID,
                                std::int64_t delaySeconds, const scenario::Scenario* s) const {
    const auto& claims = *request.RequestObjectClaims;
    MNO_TRY_WRAP(std::string accessToken, helpers::GetUUIDv4(),
                 "handler, BaseHandler.makeTokenAndNotify, helpers.GetUUIDv4, err: ");
    const idtoken::Params params{claims.Nonce,
                                 request.ClientID,
                                 claims.LoginHint,
                                 request.MNOHost,
                                 accessToken,
                                 s && s->pcr ? *s->pcr : config_->PCR,
                                 std::string(config::Text(config_->Authentication)),
                                 request.Time,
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
    n.MCRequest.LeadingKYCMatch = config_->Variant == OperatorVariant::Megafon ||
                                  (config_->Variant == OperatorVariant::PureMegafon &&
                                   config_->Authentication == AuthenticationMethod::SMSOTP);
    if (mchelper::IsPersonalDataScope(request.Scope)) n.MCRequest.JWKSURI = request.MNOHost + "/oidc/jwks";
    n.URI = claims.NotificationURI;
    n.ClientToken = claims.ClientNotificationToken;
    n.Subscriber = request.Subscriber;
    if (s != nullptr) n.Faults = FaultsOf(*s);
    notifier_->Notify(std::move(n), delaySeconds);

    stores_.StoreGrant(accessToken, claims.Scope, claims.CorrelationID, request.Subscriber);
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
    n.Subscriber = request.Subscriber;
    notifier_->Notify(std::move(n), delaySeconds);
    return {};
}

Status Flow::prepareSMSOTPNotification(const mcrequest::SIAuth& request, const std::string& authReqID,
                                       const std::string& smsOTPID, const scenario::Scenario* s,
                                       std::int64_t delaySeconds) const {
    constexpr std::string_view kFailed =
        "handler, BaseHandler.prepareSMSOTPNotification, helpers.GetUUIDv4, err: ";
    const auto& claims = *request.RequestObjectClaims;
    auto session = std::make_shared<mcrequest::VerifySMSOTP>();
    session->ID = smsOTPID;
    session->AuthReqID = authReqID;
    session->CorrelationID = claims.CorrelationID;
    session->VerifyCode = s && s->smsOTPCode ? *s->smsOTPCode : config_->SMSOTPCode;
    session->AttemptsCount = config_->SMSOTPAttemptsCount;
    session->Subscriber = request.Subscriber;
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

    stores_.SMSOTPSessions().Set(smsOTPID, session, std::chrono::seconds(delaySeconds));

    notifier::Notification timeout;
    timeout.MCRequest.AuthRequestID = authReqID;
    timeout.MCRequest.Error = "access_failure";
    timeout.MCRequest.ErrorDescription = "timeout";
    timeout.MCRequest.CorrelationID = claims.CorrelationID;
    timeout.URI = claims.NotificationURI;
    timeout.ClientToken = claims.ClientNotificationToken;
    timeout.Subscriber = request.Subscriber;
    notifier_->Notify(std::move(timeout), delaySeconds);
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
    // A test subscriber's chosen error answers before the code is looked at.
    if (const auto found = stores_.SMSOTPSessions().Get(posted.ID)) {
        const auto s = scenarioOf(found->Subscriber);
        if (s && s->ErrorAt(scenario::Step::Verify)) {
            return FailAt("handleVerify, scenario",
                          scenario::ErrorFor(scenario::Step::Verify, s->error->code, config_->Variant,
                                             found->AttemptsCount));
        }
    }
    auto session = checkCode(posted);
    if (!session) return std::unexpected(session.error());
    const std::string& authReqID =
        config_->Variant == OperatorVariant::Megafon ? session->SPAuthReqID : session->AuthReqID;
    const auto stored = stores_.SIRequests().Get(authReqID);
    if (!stored) return FailAt("handleVerify, h.CacheSIAuth.Get(authRequestID)", mcerror::NewServerError());
    // The right code entered: a test subscriber's decision applies now.
    if (const auto s = scenarioOf(stored->Subscriber)) {
        if (auto st = applyScenario(stored, authReqID, *s, 0); !st)
            return FailAt("handleVerify, scenario", st.error());
        return Confirmed{config_->Variant == OperatorVariant::PureMegafon};
    }
    if (config_->Errors == config::ErrorMode::Enabled) {
        if (auto st = errorNotify(*stored, authReqID, 0); !st)
            return FailAt("handleSiAuthorize, errorNotify", st.error());
        return Confirmed{false};
    }
    if (auto st = makeTokenAndNotify(*stored, authReqID, 0); !st) {
        return FailAt("handleVerify, makeTokenAndNotify", st.error());
    }
    logger_->Infof(
        "handleVerify, verify success, run Notify for urlID: {}, correlationID: {}, authRequestID: {}",
        posted.ID, posted.CorrelationID, posted.AuthReqID);
    return Confirmed{config_->Variant == OperatorVariant::PureMegafon};
}

}  // namespace mno::siflow
