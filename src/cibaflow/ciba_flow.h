// The backchannel flow's domain steps, for clients that take their result by
// poll, by ping or by a push in the backchannel form.
//
// Start: an authenticated client's backchannel request becomes an
// auth_req_id at once. Hold: an SI authorization of a poll or ping client
// (already verified by the SI flow) is kept the same way. The subscriber's
// answer comes as for the operator's flow: the default subscriber approves
// after the notify delay, a test subscriber denies, ignores, fails at a step
// or waits for the console. The answer is kept with the request, counting
// from the moment the subscriber gives it; a ping or push client is told by
// the notifier then. Redeem: the token endpoint's poll.
//
// No HTTP here: the endpoints authenticate the client, read the request and
// write the result; every failure carries its error point for the one error
// sender.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ciba/backchannel_request.h"
#include "ciba/request_object.h"
#include "clients/client.h"
#include "common/failure.h"
#include "common/form.h"
#include "common/time_source.h"
#include "config/config.h"
#include "logger/logger.h"
#include "mcrequest/records.h"

namespace mno::clients {
class Registry;
}
namespace mno::signing {
class KeyRing;
}
namespace mno::notifier {
class Service;
struct Notification;
}  // namespace mno::notifier
namespace mno::personaldata {
class Store;
}
namespace mno::scenario {
class Table;
class Policy;
}  // namespace mno::scenario
namespace mno::state {
class Stores;
}

namespace mno::cibaflow {

// How long a poll or ping client waits between polls at first.
inline constexpr std::int64_t kIntervalSeconds = 5;

// What the backchannel endpoint answers.
struct Started {
    std::string authReqID;
    std::int64_t expiresIn = 0;
    clients::DeliveryMode mode = clients::DeliveryMode::Poll;
    std::int64_t intervalSeconds = 0;
};

// An SI authorization of a poll or ping client, as the SI flow verified it.
struct SIHold {
    std::string authReqID;
    std::string clientID;
    clients::DeliveryMode mode = clients::DeliveryMode::Poll;
    std::string subscriber;
    std::string scope;
    std::string loginHint;
    std::string nonce;
    std::string issuer;
    std::string correlationID;
    std::string notificationURI;    // ping: where the ping goes
    std::string notificationToken;  // ping: its bearer
    std::int64_t expiresIn = 0;
};

// A backchannel request as the console lists it.
struct Waiting {
    std::string authReqID;
    std::string clientID;
    std::string subscriber;
    std::string scope;
    std::string mode;   // "poll", "ping" or "push"
    std::string state;  // "waiting", "decision", "approved" or "denied"
    std::string bindingMessage;
    bool fromSI = false;
    std::int64_t intervalSeconds = 0;
    std::uint32_t polls = 0;
    std::uint32_t earlyPolls = 0;
    double shortestGapSeconds = 0;
    double expiresInSeconds = 0;
};

struct Deps {
    std::shared_ptr<logger::Logger> logger;
    std::shared_ptr<const config::EnvConfig> config;
    state::Stores& stores;
    std::shared_ptr<notifier::Service> notifier;
    std::shared_ptr<const signing::KeyRing> keys;
    std::shared_ptr<const clients::Registry> clients;
    std::shared_ptr<const personaldata::Store> dataStore;
    std::shared_ptr<const scenario::Table> scenarios;
    std::shared_ptr<const ciba::RequestObjectVerifier> requestObjects;  // may be null: none accepted
    const TimeSource& time;
};

// Read-only after start-up; safe from any thread.
class Flow {
  public:
    explicit Flow(Deps deps);

    // The backchannel request of client (already authenticated) in form,
    // addressed to issuer (the origin the client reached).
    [[nodiscard]] boost::asio::awaitable<Outcome<Started>> Start(
        const form::Values& form, std::shared_ptr<const clients::Client> client, std::string issuer) const;

    // Keeps an SI authorization of a poll or ping client for the token
    // endpoint; its answer comes as the subscriber's policy says. Failures
    // are logged: the SI reply stands.
    void Hold(SIHold hold) const;

    // The token endpoint's poll of authReqID by client (already authenticated).
    [[nodiscard]] Outcome<mcrequest::TokenSet> Redeem(std::string_view authReqID,
                                                      const clients::Client& client) const;

    // The console's decision on a request that waits for one; false when none waits.
    bool Settle(std::string_view authReqID, bool approve) const;

    // Every live request, soonest to expire first.
    [[nodiscard]] std::vector<Waiting> List() const;

  private:
    // Stores record under authReqID with the subscriber's answer, then tells
    // a ping or push client when it is due.
    void begin(const std::string& authReqID, mcrequest::CIBARequest record, std::int64_t expiresIn) const;
    // The subscriber's answer in record (tokens when approve, else the error
    // code), counting delaySeconds from now; the notification that tells the
    // client, or none for a poll client.
    [[nodiscard]] std::optional<notifier::Notification> decide(const std::string& authReqID,
                                                               mcrequest::CIBARequest& record,
                                                               const scenario::Policy& policy, bool approve,
                                                               std::string_view code,
                                                               std::int64_t delaySeconds) const;
    // The access token (its grant stored) and the ID token of an approval.
    [[nodiscard]] Result<mcrequest::TokenSet> issue(const std::string& authReqID,
                                                    const mcrequest::CIBARequest& record,
                                                    const scenario::Policy& policy) const;
    [[nodiscard]] scenario::Policy policyOf(const std::string& subscriber) const;
    [[nodiscard]] Result<std::string> subscriberOfIDToken(std::string_view idToken,
                                                          const clients::Client& client,
                                                          const std::string& issuer) const;

    Deps d_;
    ciba::BackchannelRules rules_;
};

}  // namespace mno::cibaflow
