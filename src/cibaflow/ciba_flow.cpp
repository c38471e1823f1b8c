/*
 * Carries a backchannel authorization from the request to the redeemed tokens. Start and Hold each
 * build a record and give it to begin, which takes the subscriber's answer from the scenario
 * policy, stores the record and then has the client notified. An answer is written by decide, with
 * a time from which it counts; when the policy asks for a decision, it comes later through Settle.
 * Redeem and List read the same CIBA store, so the record there is what links the separate calls.
 * It must be stored before the notification goes out, because a pinged client polls for it.
 */
#include "cibaflow/ciba_flow.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "ciba/id_token_hint.h"
#include "ciba/poll.h"
#include "ciba/poll_reply.h"
#include "clients/registry.h"
#include "diagnosis/checks.h"
#include "helpers/uuid.h"
#include "idtoken/idtoken.h"
#include "mcerror/mcerror.h"
#include "notifier/service.h"
#include "personaldata/store.h"
#include "scenario/scenario.h"
#include "signing/key_ring.h"
#include "state/stores.h"

namespace mno::cibaflow {
namespace {

namespace checks = diagnosis::checks;
using clients::DeliveryMode;

// The switch has no default, so a compiler that checks enumerations can point out a mode added
// later. Poll shares the return at the end with values outside the enumerators.
mcrequest::DeliveryMode RecordMode(DeliveryMode mode) {
    switch (mode) {
        case DeliveryMode::Push:
            return mcrequest::DeliveryMode::Push;
        case DeliveryMode::Ping:
            return mcrequest::DeliveryMode::Ping;
        case DeliveryMode::Poll:
            break;
    }
    return mcrequest::DeliveryMode::Poll;
}

// The views point at string literals, so they stay valid after the call.
std::string_view ModeName(mcrequest::DeliveryMode mode) {
    switch (mode) {
        case mcrequest::DeliveryMode::Push:
            return "push";
        case mcrequest::DeliveryMode::Ping:
            return "ping";
        case mcrequest::DeliveryMode::Poll:
            break;
    }
    return "poll";
}

// Keeps fractions: a gap of 1500 ms becomes 1.5.
double Seconds(TimeSource::Duration d) {
    return std::chrono::duration<double>(d).count();
}

// A test subscriber's error at the request step, in the backchannel's codes.
Error ScenarioFailure(std::string_view code, const std::string& subscriber) {
    // A server_error is answered without the scenario's description. Codes other than these two
    // become invalid_request, but still with the description of the code that was configured.
    Error err = code == "access_denied"  ? mcerror::NewAccessDenyForbiddenError(scenario::Description(code))
                : code == "server_error" ? mcerror::NewServerError()
                                         : mcerror::NewInvalidRequestError(scenario::Description(code));
    return diagnosis::Inject(std::move(err), checks::kScenarioError, diagnosis::InjectedBy::Scenario,
                             subscriber);
}

// Puts one space between values and none at the ends: "openid" and "phone" give "openid phone",
// and an empty list gives an empty text.
std::string Joined(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) out += (out.empty() ? "" : " ") + v;
    return out;
}

}  // namespace

// Sets up the rules that requests share. The list of scopes is text made once here, while the
// scope test asks the data store at each call. The verifier of request objects is borrowed as a
// plain pointer; d_ has to keep it alive.
Flow::Flow(Deps deps) : d_(std::move(deps)) {
    rules_.isSupportedScope = [store = d_.dataStore](std::string_view v) {
        return store->IsSupportedScope(v);
    };
    rules_.scopesSupported = Joined(d_.dataStore->GetSupportedScopes().scopes);
    rules_.requestObjects = d_.requestObjects.get();
}

scenario::Policy Flow::policyOf(const std::string& subscriber) const {
    return scenario::Policy::Of(d_.scenarios.get(), subscriber);
}

// Finds whom an ID token hint speaks of: the name of a test subscriber if one matches, else "PCR:"
// with the token's sub, else an empty text. An error is returned only when the hint itself fails
// verification.
Result<std::string> Flow::subscriberOfIDToken(std::string_view idToken, const clients::Client& client,
                                              const std::string& issuer) const {
    // Without a key ring the lookup gives an empty handle instead of following a null pointer.
    const ciba::ServiceKeyLookup keyOf = [this](std::string_view kid, crypt::SigAlg alg) {
        return d_.keys ? d_.keys->KeyFor(kid, alg) : crypt::KeyHandle{};
    };
    MNO_TRY(auto claims, ciba::VerifyIDTokenHint(idToken, keyOf, issuer, client.id));
    // A test subscriber is found again by the hash of the login hint it signed in with.
    if (!claims.hashedLoginHint.empty() && d_.scenarios) {
        // A hash cannot be turned back into a login hint, so candidate names are hashed and
        // compared. An empty result means no match, and the sub is used instead.
        std::string named = d_.scenarios->FindSubscriber(
            [&](std::string_view name) { return idtoken::HashedLoginHint(name) == claims.hashedLoginHint; });
        if (!named.empty()) return named;
    }
    // An empty sub is no error here: the empty text tells the caller that the hint names nobody.
    if (claims.sub.empty()) return std::string();
    return "PCR:" + claims.sub;
}

// Each early return comes before begin, so a request refused here leaves no record in the CIBA
// store.
boost::asio::awaitable<Outcome<Started>> Flow::Start(const form::Values& form,
                                                     std::shared_ptr<const clients::Client> client,
                                                     std::string issuer) const {
    // The reference stays valid across the wait below because the shared pointer is a parameter
    // and lives in the coroutine's frame.
    const clients::Client& c = *client;
    // A copy for this request: the hint verifier set next depends on this issuer, and rules_ is
    // shared by concurrent calls.
    ciba::BackchannelRules rules = rules_;
    rules.verifyIDTokenHint = [this, &issuer](std::string_view idToken, const clients::Client& who) {
        return subscriberOfIDToken(idToken, who, issuer);
    };
    // The parser gets its own copy to consume. The original has to stay intact, as the verifier
    // above refers to it and the record takes it later.
    std::string addressedTo = issuer;
    auto parsed = co_await ciba::ParseBackchannelRequest(form, c, std::move(addressedTo), rules);
    if (!parsed) co_return FailAt("handleBackchannel, ciba.ParseBackchannelRequest", parsed.error());
    ciba::BackchannelRequest& r = *parsed;

    const auto policy = policyOf(r.subscriber);
    if (const auto code = policy.ErrorCodeAt(scenario::Step::SI); !code.empty())
        co_return FailAt("handleBackchannel, scenario", ScenarioFailure(code, r.subscriber));
    // The refusal does not depend on ShouldWarn, which only decides whether this one is also
    // logged.
    if (d_.stores.Budget().Exhausted()) {
        if (d_.stores.Budget().ShouldWarn()) {
            d_.logger->Warnf(
                "handleBackchannel, state memory limit reached, new backchannel requests are refused");
        }
        co_return FailAt("handleBackchannel, state memory limit",
                         diagnosis::Diagnose(mcerror::NewServerError(), checks::kStateMemory));
    }
    MNO_CO_TRY_AT(std::string authReqID, helpers::GetUUIDv4(), "handleBackchannel, helpers.GetUUIDv4");

    Started started;
    started.authReqID = authReqID;
    // The client's requested lifetime wins over the configured one.
    started.expiresIn = r.requestedExpiry.value_or(d_.config->SIAuthTTLSeconds);
    started.mode = r.mode;
    // A push client is sent its tokens and Redeem turns it away, so it is given no polling
    // interval.
    started.intervalSeconds = r.mode == DeliveryMode::Push ? 0 : kIntervalSeconds;

    mcrequest::CIBARequest record;
    record.ClientID = c.id;
    record.Subscriber = r.subscriber;
    record.Scope = std::move(r.scope);
    record.Mode = RecordMode(r.mode);
    record.IntervalSeconds = started.intervalSeconds;
    // Counting starts at the issue, so the first poll also has a moment to be measured from. This
    // is the monotonic clock; Issued below is wall time.
    record.LastPoll = d_.time.Now();
    record.Issued = d_.time.Wall();
    record.LoginHint = std::move(r.loginHint);
    // The issuer can be moved now, because the hint verifier that refers to it has done its work
    // in the parser.
    record.Issuer = std::move(issuer);
    record.NotificationURI = c.notificationEndpoint;
    record.NotificationToken = std::move(r.clientNotificationToken);
    record.BindingMessage = std::move(r.bindingMessage);
    // Logged before begin, which takes the record over.
    d_.logger->Infof(
        "handleBackchannel, reply on backchannel request for clientID: {}, mode: {}, subscriber: {}, "
        "authRequestID: {}",
        c.id, ModeName(record.Mode), record.Subscriber, authReqID);
    begin(authReqID, std::move(record), started.expiresIn);
    co_return started;
}

// Enters a request whose id the caller already has. It refuses nothing and returns nothing; from
// begin on, the record goes the same way as one made by Start, marked by FromSI and carrying the
// nonce and correlation id that Start leaves unset.
void Flow::Hold(SIHold hold) const {
    mcrequest::CIBARequest record;
    record.ClientID = std::move(hold.clientID);
    record.Subscriber = std::move(hold.subscriber);
    record.Scope = std::move(hold.scope);
    record.Mode = RecordMode(hold.mode);
    record.IntervalSeconds = kIntervalSeconds;
    record.LastPoll = d_.time.Now();
    record.Issued = d_.time.Wall();
    record.LoginHint = std::move(hold.loginHint);
    record.Nonce = std::move(hold.nonce);
    record.Issuer = std::move(hold.issuer);
    record.CorrelationID = std::move(hold.correlationID);
    record.NotificationURI = std::move(hold.notificationURI);
    record.NotificationToken = std::move(hold.notificationToken);
    record.FromSI = true;
    begin(hold.authReqID, std::move(record), hold.expiresIn);
}

// Takes the record by value, since decide fills in the answer before the record is moved into the
// store. A lifetime of 0 or less is stored as 1 s.
void Flow::begin(const std::string& authReqID, mcrequest::CIBARequest record, std::int64_t expiresIn) const {
    const auto policy = policyOf(record.Subscriber);
    const std::int64_t delay = policy.NotifyDelay(d_.config->SINotifyDelaySeconds);
    std::optional<notifier::Notification> note;
    // An error set for the notification step comes before the decision: even a subscriber set to
    // approve then ends in that error.
    if (const auto code = policy.ErrorCodeAt(scenario::Step::Notification); !code.empty()) {
        note = decide(authReqID, record, policy, false, code, delay);
    } else {
        switch (policy.GetDecision()) {
            case scenario::Decision::Approve:
                note = decide(authReqID, record, policy, true, {}, delay);
                break;
            case scenario::Decision::Deny:
                note = decide(authReqID, record, policy, false, "access_denied", delay);
                break;
            // No answer is written, so the request stays unanswered until its lifetime runs out.
            case scenario::Decision::Ignore:
                d_.logger->Infof("handleBackchannel, subscriber {} does not answer, authRequestID: {}",
                                 record.Subscriber, authReqID);
                break;
            // The flag is what lets Settle answer this request later.
            case scenario::Decision::Ask:
                record.AwaitingDecision = true;
                d_.logger->Infof(
                    "handleBackchannel, waiting for a decision on subscriber {}, authRequestID: {}",
                    record.Subscriber, authReqID);
                break;
        }
    }
    // Stored before anyone is told, so that a ping's poll finds it.
    d_.stores.CIBA().Set(authReqID, std::make_shared<mcrequest::CIBARequest>(std::move(record)),
                         std::chrono::seconds(std::max<std::int64_t>(expiresIn, 1)));
    // There is no note for a poll client or for a request still without an answer. The delay is
    // the one AnswerAt was set with, so the client is not told before the answer counts.
    if (note) d_.notifier->Notify(std::move(*note), delay);
}

// Writes the answer into the record and returns the notification to send, if the mode has one.
// Storing the record and sending the note are left to the caller, as begin works on a new record
// and Settle on a copy.
std::optional<notifier::Notification> Flow::decide(const std::string& authReqID,
                                                   mcrequest::CIBARequest& record,
                                                   const scenario::Policy& policy, bool approve,
                                                   std::string_view code, std::int64_t delaySeconds) const {
    // Monotonic time, like the now that Redeem polls with. A delay of 5 counts from 5 s ahead, and
    // a negative one counts at once.
    record.AnswerAt = d_.time.Now() + std::chrono::seconds(std::max<std::int64_t>(delaySeconds, 0));
    notifier::Notification n;
    n.MCRequest.AuthRequestID = authReqID;
    if (approve) {
        auto tokens = issue(authReqID, record, policy);
        if (!tokens) {
            // The subscriber approved, the service failed: the client hears a server error.
            mcerror::LogAndGetMCError(*d_.logger, "handleBackchannel, issue tokens", tokens.error());
            record.Error = "server_error";
            record.ErrorDescription = std::string(scenario::Description("server_error"));
        } else {
            // The note takes its copies first, because the token set is moved into the record
            // below.
            n.MCRequest.AccessToken = tokens->AccessToken;
            n.MCRequest.IDToken = tokens->IDToken;
            n.MCRequest.ExpiresIn = tokens->ExpiresIn;
            record.Tokens = std::move(*tokens);
        }
    } else {
        record.Error = std::string(code);
        record.ErrorDescription = std::string(scenario::Description(code));
        // A scenario's error at the notification step, or the subscriber's (or console's) denial.
        n.Cause = policy.ErrorCodeAt(scenario::Step::Notification).empty() ? notifier::ErrorCause::Denied
                                                                           : notifier::ErrorCause::Scenario;
    }
    // Covers a denial as well as an approval whose tokens could not be issued.
    if (!record.Error.empty()) {
        n.MCRequest.Error = record.Error;
        n.MCRequest.ErrorDescription = record.ErrorDescription;
    }
    // A poll client learns the answer from the record at its next poll, so the note is dropped.
    if (record.Mode == mcrequest::DeliveryMode::Poll) return std::nullopt;
    n.Style = record.Mode == mcrequest::DeliveryMode::Ping ? notifier::Style::BackchannelPing
                                                           : notifier::Style::BackchannelPush;
    n.URI = record.NotificationURI;
    n.ClientToken = record.NotificationToken;
    n.Subscriber = record.Subscriber;
    n.Faults = policy.NotifierFaults();
    // When the client is not found, the note keeps its default for VerifyTLS.
    if (const auto client = d_.clients ? d_.clients->Find(record.ClientID) : nullptr)
        n.VerifyTLS = client->tlsVerify;
    return n;
}

// Makes the access token, then the ID token that is built with it, and stores the grant last, so a
// failed ID token leaves no grant behind.
Result<mcrequest::TokenSet> Flow::issue(const std::string& authReqID, const mcrequest::CIBARequest& record,
                                        const scenario::Policy& policy) const {
    MNO_TRY_WRAP(std::string accessToken, helpers::GetUUIDv4(), "cibaflow, issue, helpers.GetUUIDv4, err: ");
    idtoken::Params params;
    params.Nonce = record.Nonce;
    params.ClientID = record.ClientID;
    params.LoginHint = record.LoginHint;
    params.MNOHost = record.Issuer;
    params.AccessToken = accessToken;
    params.PCR = policy.PCR(d_.config->PCR);
    params.AMR = std::string(config::Text(d_.config->Authentication));
    params.Time = d_.time.Wall();
    params.TokenTTL = d_.config->TokenTTLSeconds;
    params.AuthReqID = authReqID;
    const auto client = d_.clients ? d_.clients->Find(record.ClientID) : nullptr;
    // Without a registered client to ask, RS256 is used.
    const crypt::SigAlg alg = client ? client->idTokenAlg : crypt::SigAlg::RS256;
    auto s = d_.keys->SignerFor(alg);
    // Passes on the alg that came with the key, not the one asked for, so that key and algorithm
    // stay together.
    const idtoken::Signer signer{std::move(s.kid), std::move(s.key), s.alg};
    MNO_TRY_WRAP(std::string idToken, idtoken::Get(params, signer, d_.time),
                 "cibaflow, issue, idtoken.Get, err: ");
    // Has to come before the return, which moves the access token away.
    d_.stores.StoreGrant(accessToken, record.Scope, record.CorrelationID, record.Subscriber, record.ClientID);
    return mcrequest::TokenSet{std::move(accessToken), std::move(idToken), d_.config->TokenTTLSeconds};
}

// A push client is refused before Poll runs, so its attempt changes nothing in the stored request.
Outcome<mcrequest::TokenSet> Flow::Redeem(std::string_view authReqID, const clients::Client& client) const {
    if (client.deliveryMode == DeliveryMode::Push) {
        return FailAt("handleToken, backchannel grant",
                      diagnosis::Diagnose(mcerror::NewUnauthorizedClientError(
                                              "a push client receives its tokens by notification"),
                                          checks::kCIBAUnauthorizedClient, "a poll or ping client", "push"));
    }
    // Ending the request is the work of Poll; PollReply only words the outcome. The client's own
    // id goes along, so that another client's request is not handed out.
    MNO_TRY_AT(auto tokens,
               ciba::PollReply(ciba::Poll(d_.stores.CIBA(), authReqID, client.id, d_.time.Now())),
               "handleToken, ciba.Poll");
    d_.logger->Infof("handleToken, backchannel grant redeemed, clientID: {}, authRequestID: {}", client.id,
                     authReqID);
    return tokens;
}

bool Flow::Settle(std::string_view authReqID, bool approve) const {
    // The request leaves the console's hands at once; its answer is made outside the store's lock.
    std::optional<mcrequest::CIBARequest> copy;
    // The flag is cleared and the copy taken in one locked step, so of two calls for the same
    // request only one goes on to answer it.
    d_.stores.CIBA().Update(authReqID, [&](mcrequest::CIBARequest& r) {
        if (r.AwaitingDecision) {
            r.AwaitingDecision = false;
            copy = r;
        }
        return false;
    });
    // Nothing was waiting: the id is not in the store, the request was settled before, or it never
    // needed a decision.
    if (!copy) return false;
    const std::string id(authReqID);
    const auto policy = policyOf(copy->Subscriber);
    d_.logger->Infof("console, authorization {} for subscriber {}, authRequestID: {}",
                     approve ? "approved" : "denied", copy->Subscriber, id);
    // A delay of 0 makes the answer count at once. An approval needs no code, since decide reads
    // the code only for a refusal.
    auto note = decide(id, *copy, policy, approve, approve ? std::string_view() : "access_denied", 0);
    // Writes back just the answer's fields. Polls may have changed the counters and the interval
    // since the copy was made, and storing the whole copy would undo that.
    d_.stores.CIBA().Update(authReqID, [&](mcrequest::CIBARequest& r) {
        r.AnswerAt = copy->AnswerAt;
        r.Tokens = std::move(copy->Tokens);
        r.Error = std::move(copy->Error);
        r.ErrorDescription = std::move(copy->ErrorDescription);
        return false;
    });
    // Sent after the answer is in the store, so that a pinged client finds it.
    if (note) d_.notifier->Notify(std::move(*note), 0);
    return true;
}

// One reading of the clock serves the whole list, so its rows are judged at the same moment.
std::vector<Waiting> Flow::List() const {
    std::vector<Waiting> out;
    const auto now = d_.time.Now();
    d_.stores.CIBA().ForEachLive([&](const std::string& id, const mcrequest::CIBARequest& r, auto left) {
        Waiting w;
        w.authReqID = id;
        w.clientID = r.ClientID;
        w.subscriber = r.Subscriber;
        w.scope = r.Scope;
        w.mode = std::string(ModeName(r.Mode));
        const bool answered = now >= r.AnswerAt;
        // The order of the tests matters: an open decision comes first, and a stored answer shows
        // only once its time has come. An approval with a delay of 10 s reads "waiting" for 10 s
        // and then "approved".
        w.state = r.AwaitingDecision             ? "decision"
                  : answered && r.Tokens         ? "approved"
                  : answered && !r.Error.empty() ? "denied"
                                                 : "waiting";
        w.bindingMessage = r.BindingMessage;
        w.fromSI = r.FromSI;
        w.intervalSeconds = r.IntervalSeconds;
        w.polls = r.Polls;
        w.earlyPolls = r.EarlyPolls;
        w.shortestGapSeconds = Seconds(r.ShortestGap);
        w.expiresInSeconds = Seconds(left);
        out.push_back(std::move(w));
    });
    // The request that expires soonest comes first; the order of equal ones is not fixed.
    std::sort(out.begin(), out.end(),
              [](const Waiting& a, const Waiting& b) { return a.expiresInSeconds < b.expiresInSeconds; });
    return out;
}

}  // namespace mno::cibaflow
