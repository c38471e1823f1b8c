/*
 * Answers an SI authorization request at once and delivers its outcome separately. Start checks
 * the request, fills in the reply and picks one route: hand over to ciba_, open an SMS code
 * session, follow the subscriber's scenario, send a drawn error, or send tokens. With an SMS code
 * the outcome waits for Confirm, and with Decision::Ask it waits for Settle; both pick up the
 * record that Start made and finish through the same notify methods. What has to last between
 * these calls lies in stores_, keyed by the ids that Start draws.
 */
#include "siflow/si_flow.h"

#include <optional>
#include <utility>

#include <boost/json/object.hpp>

#include "cibaflow/ciba_flow.h"
#include "clients/registry.h"
#include "common/text.h"
#include "crypt/compare.h"
#include "diagnosis/checks.h"
#include "helpers/uuid.h"
#include "idtoken/idtoken.h"
#include "mcerror/mcerror.h"
#include "mcerror/random_errors.h"
#include "mchelper/scope.h"
#include "mcrequest/validate.h"
#include "notifier/service.h"
#include "requestobject/service.h"
#include "scenario/scenario.h"
#include "signing/key_ring.h"
#include "state/stores.h"

namespace mno::siflow {
namespace {

using config::AuthenticationMethod;
using config::OperatorVariant;
using notifier::ErrorCause;
namespace checks = diagnosis::checks;

// Sent as the verify_code value in the SMS OTP notifications. The expected code itself goes into
// the session and the outbox instead.
constexpr std::string_view kEnterCode = "enter_otp_code";

// A token or error notification for request, addressed as its request object
// says, with the subscriber's faults; the caller fills in the outcome.
notifier::Notification Envelope(const mcrequest::SIAuth& request, const std::string& authReqID,
                                const scenario::Policy& policy) {
    // The pointer is not tested: Start sets RequestObjectClaims before any envelope is built, and
    // stored records keep it.
    const auto& claims = *request.RequestObjectClaims;
    notifier::Notification n;
    n.MCRequest.AuthRequestID = authReqID;
    n.MCRequest.CorrelationID = claims.CorrelationID;
    n.URI = claims.NotificationURI;
    n.ClientToken = claims.ClientNotificationToken;
    n.Subscriber = request.Subscriber;
    n.Faults = policy.NotifierFaults();
    return n;
}

// The request record with its field names, as the debug log shows it.
std::string PlusV(const mcrequest::SIAuth& a) {
    return "{ClientID:" + a.ClientID + " Scope:" + a.Scope + " ResponseType:" + a.ResponseType +
           " MNOHost:" + a.MNOHost + " Time:" + text::FormatRFC3339Nano(a.Time) + "}";
}

}  // namespace

// clients, keys, ciba and scenarios may be null, and the code allows for that. logger, config,
// requestObjects and notifier are used without a test and must be set.
Flow::Flow(std::shared_ptr<logger::Logger> logger, std::shared_ptr<const config::EnvConfig> config,
           repository::Client client, std::shared_ptr<requestobject::Service> requestObjects,
           std::shared_ptr<notifier::Service> notifier, state::Stores& stores, crypt::KeyHandle signingKey,
           const TimeSource& time, std::shared_ptr<const scenario::Table> scenarios,
           std::shared_ptr<const clients::Registry> clients, std::shared_ptr<const signing::KeyRing> keys,
           std::shared_ptr<const cibaflow::Flow> ciba)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      client_(std::move(client)),
      requestObjects_(std::move(requestObjects)),
      notifier_(std::move(notifier)),
      stores_(stores),
      signingKey_(std::move(signingKey)),
      time_(time),
      scenarios_(std::move(scenarios)),
      clients_(std::move(clients)),
      keys_(std::move(keys)),
      ciba_(std::move(ciba)) {}

// Without a key ring one key signs for everyone with RS256, whatever algorithm the client's record
// names. With a ring the client's idTokenAlg picks the key, and a client not in the registry gets
// RS256.
idtoken::Signer Flow::signerFor(const std::string& clientID) const {
    const auto named = clients_ ? clients_->Find(clientID) : nullptr;
    if (!keys_) return idtoken::Signer{"sigKey", signingKey_, crypt::SigAlg::RS256};
    auto s = keys_->SignerFor(named ? named->idTokenAlg : crypt::SigAlg::RS256);
    return idtoken::Signer{std::move(s.kid), std::move(s.key), s.alg};
}

// Adds to Envelope the one setting that depends on the client's record. For an unknown client, or
// the configured one, VerifyTLS keeps the value a Notification starts with.
notifier::Notification Flow::envelope(const mcrequest::SIAuth& request, const std::string& authReqID,
                                      const scenario::Policy& policy) const {
    notifier::Notification n = Envelope(request, authReqID, policy);
    // A client of the table chooses whether its certificate is checked.
    if (const auto named = clients_ ? clients_->Find(request.ClientID) : nullptr; named && !named->configured)
        n.VerifyTLS = named->tlsVerify;
    return n;
}

// Looks the subscriber up afresh on each call, so Start, Confirm and Settle can see different
// entries for one authorization if the table changes in between.
scenario::Policy Flow::policyOf(const std::string& subscriber) const {
    return scenario::Policy::Of(scenarios_.get(), subscriber);
}

// Every refusal comes before the first write to stores_ here. Once a route is chosen, its failures
// are only logged and the client still gets Started. The request is taken by value because the
// coroutine suspends while the object is read, and a caller's object might be gone by then.
boost::asio::awaitable<Outcome<Started>> Flow::Start(mcrequest::SIAuth request) const {
    constexpr std::string_view kRead = "handleSiAuthorize, h.getRequestSIAuth";
    if (auto valid = mcrequest::ValidateSIRequest(request); !valid) co_return FailAt(kRead, valid.error());
    // The client the request names; an unknown one is checked as the configured client always was.
    const std::shared_ptr<const clients::Client> named =
        clients_ ? clients_->Find(request.ClientID) : nullptr;
    // A reference into the record stays valid across the co_await because named, a local of the
    // coroutine, keeps the record alive.
    const repository::Client& client = named ? named->repository : client_;
    // Moved out and then on to the service, so the raw text is not copied; request.RequestObject
    // must not be read after this.
    std::string object = std::move(request.RequestObject);
    // Two statements, not a conditional of two awaits (the compiler mishandles the latter).
    Result<mcrequest::RequestObjectClaims> claims = Fail("no claims");
    // Both branches overwrite the error that claims starts with, so "no claims" never reaches a
    // client.
    if (named) {
        claims = co_await requestObjects_->GetServiceProviderClaims(std::move(object), *named);
    } else {
        claims = co_await requestObjects_->GetServiceProviderClaims(std::move(object));
    }
    if (!claims) {
        co_return FailAt(kRead, Error::Wrap("handler, BaseHandler.getRequestSIAuth, "
                                            "h.RequestObjectService.GetServiceProviderClaims, err: ",
                                            claims.error()));
    }
    request.RequestObjectClaims = std::make_shared<const mcrequest::RequestObjectClaims>(std::move(*claims));
    // Taken once and kept in the record: makeTokenAndNotify passes this time to the ID token, even
    // after a long wait for a code or a decision.
    request.Time = time_.Wall();

    if (auto valid = mcrequest::Validate(*request.RequestObjectClaims, request, client); !valid) {
        co_return FailAt("handleSiAuthorize, requestSIAuth.RequestObjectClaims.Validate", valid.error());
    }
    // Uses the same client that the claims were just validated against. An empty result is no
    // failure: it leads to a Policy without a scenario.
    request.Subscriber = scenario::SubscriberOf(request.RequestObjectClaims->LoginHint, client);
    const auto policy = policyOf(request.Subscriber);
    // Stands before the budget test and the ids, so a scripted error is answered even when the
    // memory limit is reached.
    if (auto failure = policy.FailureAt(scenario::Step::SI, config_->Variant))
        co_return FailAt("handleSiAuthorize, scenario", std::move(*failure));
    const std::int64_t delay = policy.NotifyDelay(config_->SINotifyDelaySeconds);
    // Refuses only new requests: Confirm and Settle do not test the budget, so authorizations
    // already under way can still finish. ShouldWarn decides whether this refusal also writes a
    // log line.
    if (stores_.Budget().Exhausted()) {
        if (stores_.Budget().ShouldWarn()) {
            logger_->Warnf("handleSiAuthorize, state memory limit reached, new SI requests are refused");
        }
        co_return FailAt("handleSiAuthorize, state memory limit",
                         diagnosis::Diagnose(mcerror::NewServerError(), checks::kStateMemory));
    }
    // Two separate ids: authReqID names the authorization and keys SIRequests and Decisions, while
    // smsOTPID keys the code session and ends the /verify/ address. Both are drawn before anything
    // is stored, so a failure can still refuse the request.
    MNO_CO_TRY_AT(std::string authReqID, helpers::GetUUIDv4(),
                  "handleSiAuthorize, helpers.GetUUIDv4() authRequestID");
    MNO_CO_TRY_AT(std::string smsOTPID, helpers::GetUUIDv4(),
                  "handleSiAuthorize, helpers.GetUUIDv4() smsOTPID");

    Started started;
    started.authReqID = authReqID;
    started.expiresIn = config_->SIAuthTTLSeconds;
    started.correlationID = request.RequestObjectClaims->CorrelationID;
    // This variant learns the address from the reply, because prepareSMSOTPNotification sends it
    // no message carrying one.
    if (config_->Variant == OperatorVariant::PureMegafon) {
        started.smsOTPMembers = true;
        started.smsOTPEndpoint = request.MNOHost + "/verify/" + smsOTPID;
    }

    // The level is tested first so that the PlusV text is not built for nothing.
    if (logger_->Enabled(logger::Level::Debug)) {
        logger_->Debugf("handleAuthorize, created bunch authRequestID: {}, requestSIAuth: {}", authReqID,
                        PlusV(request));
    }
    // Only the request object's claims are used from here on; the stored record
    // does not keep the raw object (over half a kilobyte per request).
    std::string().swap(request.RequestObject);
    // request must not be read after this move. The stores and the routes below share this one
    // record.
    auto stored = std::make_shared<mcrequest::SIAuth>(std::move(request));
    // A poll or ping client takes its result at the token endpoint.
    const bool held = named && ciba_ && named->deliveryMode != clients::DeliveryMode::Push;
    // held outranks SMS OTP: a poll or ping client gets no code session even when the service is
    // set to that method.
    const bool smsOTP = !held && config_->Authentication == AuthenticationMethod::SMSOTP;
    // Only the SMS OTP confirmation reads the stored request back; in the other
    // modes keeping it would only hold memory until it expires.
    if (smsOTP) stores_.SIRequests().Set(authReqID, stored);
    const auto& c = *stored->RequestObjectClaims;
    logger_->Infof(
        "handleSiAuthorize, reply on SI auth request for clientID: {}, nonce: {}, correlationID: {}, "
        "authRequestID: {}",
        stored->ClientID, c.Nonce, c.CorrelationID, authReqID);

    // What follows only schedules the outcome and logs its failures: the reply stands.
    if (held) {
        // named cannot be null here, since held requires it. The policy and the delay are not
        // passed on, only the subscriber's name.
        ciba_->Hold({authReqID, named->id, named->deliveryMode, stored->Subscriber, c.Scope, c.LoginHint,
                     c.Nonce, stored->MNOHost, c.CorrelationID, c.NotificationURI, c.ClientNotificationToken,
                     started.expiresIn});
    } else if (smsOTP) {
        // Tested before the scenario route, so in SMS OTP mode a scripted decision waits until
        // Confirm has seen the right code. Until then the entry supplies only the code and the
        // delay.
        if (auto st = prepareSMSOTPNotification(*stored, authReqID, smsOTPID, policy, delay); !st) {
            mcerror::LogAndGetMCError(*logger_, "handleSiAuthorize, h.prepareSMSOTPNotification", st.error());
        }
    } else if (policy.Scripted()) {
        // A test subscriber gets what its scenario says, and no random errors.
        if (auto st = applyScenario(stored, authReqID, policy, delay); !st) {
            mcerror::LogAndGetMCError(*logger_, "handleSiAuthorize, scenario", st.error());
        }
    } else if (config_->Errors == config::ErrorMode::Enabled) {
        if (auto st = errorNotify(*stored, authReqID, delay); !st) {
            mcerror::LogAndGetMCError(*logger_, "handleSiAuthorize, h.errorNotify", st.error());
        }
    } else if (auto st = makeTokenAndNotify(*stored, authReqID, delay, policy); !st) {
        mcerror::LogAndGetMCError(*logger_, "handleSiAuthorize, h.makeTokenAndNotify", st.error());
    }
    co_return started;
}

// A notification error outranks the decision: an entry with "deny" and "server_error" at
// "notification" sends server_error. Start calls this with the outcome's delay, Confirm with 0.
// Only the approve route can return an error.
Status Flow::applyScenario(const std::shared_ptr<mcrequest::SIAuth>& request, const std::string& authReqID,
                           const scenario::Policy& policy, std::int64_t delaySeconds) const {
    if (const auto code = policy.ErrorCodeAt(scenario::Step::Notification); !code.empty()) {
        notifyError(*request, authReqID, code, delaySeconds, policy, ErrorCause::Scenario);
        return {};
    }
    switch (policy.GetDecision()) {
        case scenario::Decision::Approve:
            return makeTokenAndNotify(*request, authReqID, delaySeconds, policy);
        case scenario::Decision::Deny:
            notifyError(*request, authReqID, "access_denied", delaySeconds, policy, ErrorCause::Denied);
            return {};
        // Nothing is sent and nothing is put into Decisions, so Settle cannot finish this
        // authorization later either.
        case scenario::Decision::Ignore:
            logger_->Infof("handleSiAuthorize, subscriber {} does not answer, authRequestID: {}",
                           request->Subscriber, authReqID);
            return {};
        case scenario::Decision::Ask:
            // The record waits here under authReqID for Settle. delaySeconds is not kept with it:
            // after the decision the notification goes out with a delay of 0.
            stores_.Decisions().Set(authReqID, request);
            logger_->Infof("handleSiAuthorize, waiting for a decision on subscriber {}, authRequestID: {}",
                           request->Subscriber, authReqID);
            return {};
    }
    return {};
}

// Take removes the waiting record, so a second call for the same id returns false and the client
// gets one outcome. True means that a record was waiting, not that tokens were sent: a failure to
// make them is only logged.
bool Flow::Settle(std::string_view authReqID, bool approve) const {
    auto pending = stores_.Decisions().Take(authReqID);
    if (!pending) return false;
    const std::string id(authReqID);
    // Faults and the PCR follow the table as it is now. The entry's notification error is not
    // consulted again; applyScenario looked at it before the wait.
    const auto policy = policyOf(pending->value->Subscriber);
    logger_->Infof("console, authorization {} for subscriber {}, authRequestID: {}",
                   approve ? "approved" : "denied", pending->value->Subscriber, id);
    if (!approve) {
        notifyError(*pending->value, id, "access_denied", 0, policy, ErrorCause::Denied);
    } else if (auto st = makeTokenAndNotify(*pending->value, id, 0, policy); !st) {
        mcerror::LogAndGetMCError(*logger_, "console, settle", st.error());
    }
    return true;
}

// code may be a view into the scenario that policy holds. It is copied into the notification,
// which can be due after that policy is gone.
void Flow::notifyError(const mcrequest::SIAuth& request, const std::string& authReqID, std::string_view code,
                       std::int64_t delaySeconds, const scenario::Policy& policy, ErrorCause cause) const {
    notifier::Notification n = envelope(request, authReqID, policy);
    n.MCRequest.Error = std::string(code);
    n.MCRequest.ErrorDescription = std::string(scenario::Description(code));
    n.Cause = cause;
    notifier_->Notify(std::move(n), delaySeconds);
}

// The steps that can fail, drawing the access token and making the ID token, come before Notify
// and StoreGrant, so an error means nothing was sent and no grant stored.
Status Flow::makeTokenAndNotify(const mcrequest::SIAuth& request, const std::string& authReqID,
                                std::int64_t delaySeconds, const scenario::Policy& policy) const {
    const auto& claims = *request.RequestObjectClaims;
    MNO_TRY_WRAP(std::string accessToken, helpers::GetUUIDv4(),
                 "handler, BaseHandler.makeTokenAndNotify, helpers.GetUUIDv4, err: ");
    // The fields are positional and many neighbours are strings, so a swapped pair could still
    // compile. claims.LoginHint is the hint as the request object gave it, not the decrypted
    // Subscriber.
    const idtoken::Params params{claims.Nonce,
                                 request.ClientID,
                                 claims.LoginHint,
                                 request.MNOHost,
                                 accessToken,
                                 policy.PCR(config_->PCR),
                                 std::string(config::Text(config_->Authentication)),
                                 request.Time,
                                 config_->TokenTTLSeconds};
    MNO_TRY_WRAP(std::string idToken, idtoken::Get(params, signerFor(request.ClientID), time_),
                 "handler, BaseHandler.makeTokenAndNotify, idtoken.Get, err: ");

    notifier::Notification n = envelope(request, authReqID, policy);
    // Copied, not moved like the ID token, because StoreGrant still needs it below.
    n.MCRequest.AccessToken = accessToken;
    n.MCRequest.IDToken = std::move(idToken);
    n.MCRequest.TokenType = "Bearer";
    // The same setting went into the ID token's parameters, so the two lifetimes agree.
    n.MCRequest.ExpiresIn = config_->TokenTTLSeconds;
    // True for Megafon with any authentication method, for PureMegafon only with SMS OTP, and
    // false for other variants.
    n.MCRequest.LeadingKYCMatch = config_->Variant == OperatorVariant::Megafon ||
                                  (config_->Variant == OperatorVariant::PureMegafon &&
                                   config_->Authentication == AuthenticationMethod::SMSOTP);
    if (mchelper::IsPersonalDataScope(request.Scope)) n.MCRequest.JWKSURI = request.MNOHost + "/oidc/jwks";
    notifier_->Notify(std::move(n), delaySeconds);

    stores_.StoreGrant(accessToken, claims.Scope, claims.CorrelationID, request.Subscriber, request.ClientID);
    return {};
}

Status Flow::errorNotify(const mcrequest::SIAuth& request, const std::string& authReqID,
                         std::int64_t delaySeconds) const {
    MNO_TRY_WRAP(auto drawn, mcerror::GetSIRandomError(config_->Variant),
                 "handler, BaseHandler.errorNotify, mcerror.GetSIRandomError, err: ");
    // Only a subscriber without a scenario meets the error mode: no faults.
    notifier::Notification n = envelope(request, authReqID, scenario::Policy());
    // The description comes with the drawn error, not from scenario::Description as in
    // notifyError. The cause below tells it from a scripted error or a denial.
    n.MCRequest.Error = drawn->Type;
    n.MCRequest.ErrorDescription = drawn->Description;
    n.Cause = ErrorCause::ErrorMode;
    notifier_->Notify(std::move(n), delaySeconds);
    return {};
}

// Opens the session that Confirm checks, records the message in the outbox and schedules the
// timeout notification. The extra Megafon ids are drawn before anything is sent or stored here, so
// a failure to get one leaves no half-open session.
Status Flow::prepareSMSOTPNotification(const mcrequest::SIAuth& request, const std::string& authReqID,
                                       const std::string& smsOTPID, const scenario::Policy& policy,
                                       std::int64_t delaySeconds) const {
    constexpr std::string_view kFailed =
        "handler, BaseHandler.prepareSMSOTPNotification, helpers.GetUUIDv4, err: ";
    const auto& claims = *request.RequestObjectClaims;
    auto session = std::make_shared<mcrequest::VerifySMSOTP>();
    session->ID = smsOTPID;
    session->AuthReqID = authReqID;
    session->CorrelationID = claims.CorrelationID;
    // The expected code is fixed now; a later change of the subscriber's entry does not alter it.
    session->VerifyCode = policy.SMSOTPCode(config_->SMSOTPCode);
    session->AttemptsCount = config_->SMSOTPAttemptsCount;
    session->Subscriber = request.Subscriber;
    const std::string endpoint = request.MNOHost + "/verify/" + smsOTPID;

    if (config_->Variant == OperatorVariant::Megafon) {
        MNO_TRY_WRAP(std::string operatorAuthReqID, helpers::GetUUIDv4(), kFailed);
        MNO_TRY_WRAP(std::string operatorCorrelationID, helpers::GetUUIDv4(), kFailed);
        // The session takes a new pair of ids, and the client's own id moves to SPAuthReqID.
        // Confirm depends on that: SIRequests is keyed by the client's id, so a search by the new
        // one would find nothing.
        session->SPAuthReqID = authReqID;
        session->AuthReqID = operatorAuthReqID;
        session->CorrelationID = operatorCorrelationID;
        auto send = std::make_shared<boost::json::object>();
        (*send)["auth_req_id"] = operatorAuthReqID;
        (*send)["correlation_id"] = operatorCorrelationID;
        (*send)["verify_code"] = kEnterCode;
        notifier::MegafonSMSOTPNotification n;
        // The outer ids are the client's own; the newly drawn pair travels inside Send.
        n.MCRequest.AuthRequestID = authReqID;
        n.MCRequest.CorrelationID = claims.CorrelationID;
        n.MCRequest.SMSOTPEndpoint = endpoint;
        n.MCRequest.LeadingKYCMatch = true;
        n.MCRequest.Send = std::move(send);
        n.URI = config_->ClientSMSOTPNotificationURL;
        n.ClientToken = claims.ClientNotificationToken;
        notifier_->SMSOTPNotifyMegafon(std::move(n));
    } else if (config_->Variant == OperatorVariant::Standart) {
        // The session keeps the client's ids here, so Send needs only verify_code. The delay
        // passed below is a setting of its own, separate from the delay of the outcome.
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

    // The session's lifetime equals the delay of the timeout notification below: with 60, the code
    // can be entered for 60 seconds, and then access_failure is due.
    stores_.SMSOTPSessions().Set(smsOTPID, session, std::chrono::seconds(delaySeconds));
    // The console's outbox keeps the message after the session ends; its
    // expiry follows the session's (0: the store's default, below 0: none).
    const auto lifetime = delaySeconds != 0 ? std::chrono::seconds(delaySeconds)
                                            : std::chrono::seconds(config_->SIAuthTTLSeconds);
    // With a delay of 0 and SIAuthTTLSeconds of 300 the message expires in 300 seconds. A negative
    // delay can come only from the configuration, since ParseScenario refuses one, and gives
    // MonoTime::max(). The message shares smsOTPID with the session, which is how checkCode and
    // Confirm report to it.
    stores_.Outbox().Sent(state::SMSMessage{
        smsOTPID, authReqID, request.Subscriber, session->VerifyCode, session->AttemptsCount,
        lifetime > std::chrono::seconds::zero() ? time_.Now() + lifetime : TimeSource::MonoTime::max(),
        state::SMSState::Waiting});

    // The timeout is sent as it is: a subscriber's faults apply to the outcome that replaces it.
    notifier::Notification timeout = envelope(request, authReqID, scenario::Policy());
    // A scenario can choose the same code and text for the notification step; Cause is what marks
    // this one as a real timeout.
    timeout.MCRequest.Error = "access_failure";
    timeout.MCRequest.ErrorDescription = "timeout";
    timeout.Cause = ErrorCause::SMSOTPTimeout;
    notifier_->Notify(std::move(timeout), delaySeconds);
    return {};
}

// The callback's return value says whether the session is finished: true for the right code or the
// last wrong one, false to keep it. The verdict comes out through failure, which stays empty when
// the code was right.
Outcome<mcrequest::VerifySMSOTP> Flow::checkCode(const mcrequest::VerifySMSOTP& posted) const {
    constexpr std::string_view kPoint = "handleVerify, h.getVerifiedSMSOTPRequestFromCache";
    const bool pureMegafon = config_->Variant == OperatorVariant::PureMegafon;
    std::optional<Error> failure;
    mcrequest::VerifySMSOTP session;
    // Testing the code and using up an attempt (or the session) is one step
    // under the store's lock: concurrent confirmations never share an attempt.
    const bool found = stores_.SMSOTPSessions().Update(posted.ID, [&](mcrequest::VerifySMSOTP& s) {
        // Only PureMegafon has the two ids compared. A mismatch returns before the code is looked
        // at, so it costs no attempt.
        if (pureMegafon && posted.AuthReqID != s.AuthReqID) {
            failure = diagnosis::Diagnose(mcerror::NewInvalidRequestErrorInvalid("auth_req_id"),
                                          checks::kSMSSessionIDs, s.AuthReqID, posted.AuthReqID);
            return false;
        }
        if (pureMegafon && posted.CorrelationID != s.CorrelationID) {
            failure = diagnosis::Diagnose(mcerror::NewInvalidRequestErrorInvalid("correlation_id"),
                                          checks::kSMSSessionIDs, s.CorrelationID, posted.CorrelationID);
            return false;
        }
        if (crypt::SecureEquals(posted.VerifyCode, s.VerifyCode)) {
            // Copied out because the session is used up once the callback returns true, and
            // Confirm still needs its ids.
            session = s;
            return true;
        }
        // Read before the count goes down. Starting from 3, wrong codes report 2, 1 and 0; at the
        // third the count was 1, so last is true and the session ends.
        const bool last = s.AttemptsCount == 1;
        s.AttemptsCount -= 1;
        stores_.Outbox().Attempted(posted.ID, s.AttemptsCount);
        failure = diagnosis::Diagnose(
            pureMegafon ? mcerror::NewPureMegafonConfirmationSMSOTPFailureError(s.AttemptsCount)
                        : mcerror::NewConfirmationSMSOTPFailureError(s.AttemptsCount),
            checks::kSMSOTPCode);
        return last;
    });
    // The fate only picks the diagnosis. The client gets the same not-found error in all three
    // cases, in the form of its variant.
    if (!found) {
        using Fate = ExpiringCache<mcrequest::VerifySMSOTP>::Fate;
        const Fate fate = stores_.SMSOTPSessions().FateOf(posted.ID);
        const auto& check = fate == Fate::Expired ? checks::kSMSSessionExpired
                            : fate == Fate::Used  ? checks::kSMSSessionUsed
                                                  : checks::kSMSSessionUnknown;
        return FailAt(
            kPoint,
            diagnosis::Diagnose(pureMegafon ? mcerror::NewPureMegafonVerifySMSOTPNotFoundError()
                                            : mcerror::NewVerifySMSOTPNotFoundError("sms session not found"),
                                check, std::nullopt, posted.ID));
    }
    if (failure) return FailAt(kPoint, *failure);
    return session;
}

// Once checkCode succeeds the session is used up, so an error further down cannot be retried with
// the same code. The outcome is sent with a delay of 0.
Outcome<Confirmed> Flow::Confirm(const mcrequest::VerifySMSOTP& posted) const {
    // A test subscriber's chosen error answers before the code is looked at.
    if (const auto found = stores_.SMSOTPSessions().Get(posted.ID)) {
        // A scripted refusal reports the current AttemptsCount and uses none of it up, so repeated
        // posts see the same number. Without a session there is no subscriber to look up, and
        // checkCode gives the answer.
        if (auto failure = policyOf(found->Subscriber)
                               .FailureAt(scenario::Step::Verify, config_->Variant, found->AttemptsCount))
            return FailAt("handleVerify, scenario", std::move(*failure));
    }
    auto session = checkCode(posted);
    if (!session) return std::unexpected(session.error());
    stores_.Outbox().Confirmed(posted.ID);
    // The request was stored under the client's id, which for Megafon is SPAuthReqID.
    const std::string& authReqID =
        config_->Variant == OperatorVariant::Megafon ? session->SPAuthReqID : session->AuthReqID;
    const auto stored = stores_.SIRequests().Get(authReqID);
    // The code was right but the request record is gone, so there is nothing left to build a
    // notification from.
    if (!stored) return FailAt("handleVerify, h.CacheSIAuth.Get(authRequestID)", mcerror::NewServerError());
    // The right code entered: a test subscriber's decision applies now.
    if (const auto policy = policyOf(stored->Subscriber); policy.Scripted()) {
        // The decision may also send nothing or wait for Settle; the code still counts as
        // confirmed.
        if (auto st = applyScenario(stored, authReqID, policy, 0); !st)
            return FailAt("handleVerify, scenario", st.error());
        return Confirmed{config_->Variant == OperatorVariant::PureMegafon};
    }
    if (config_->Errors == config::ErrorMode::Enabled) {
        // The right code brings no tokens in this mode. Confirmed is false here for every variant,
        // unlike on the other two routes.
        if (auto st = errorNotify(*stored, authReqID, 0); !st)
            return FailAt("handleSiAuthorize, errorNotify", st.error());
        return Confirmed{false};
    }
    // Scripted subscribers have returned above, so an empty Policy fits: the configured PCR and no
    // faults.
    if (auto st = makeTokenAndNotify(*stored, authReqID, 0, scenario::Policy()); !st) {
        return FailAt("handleVerify, makeTokenAndNotify", st.error());
    }
    logger_->Infof(
        "handleVerify, verify success, run Notify for urlID: {}, correlationID: {}, authRequestID: {}",
        posted.ID, posted.CorrelationID, posted.AuthReqID);
    return Confirmed{config_->Variant == OperatorVariant::PureMegafon};
}

}  // namespace mno::siflow
