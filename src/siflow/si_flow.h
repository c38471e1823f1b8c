// The server-initiated flow's domain steps.
//
// Start: a verified request object becomes an SI authorization with its
// auth_req_id; its outcome follows asynchronously: a token notification (the
// tokens issued and their grant stored), an error notification in error mode,
// or, with SMS_OTP, an SMS OTP session with its notification and a pending
// timeout notification. Confirm: the right one-time password replaces that
// timeout by the outcome, at once.
//
// No HTTP here: the endpoints read the request, call a step and write its
// result; every failure carries its error point for the one error sender.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/failure.h"
#include "common/time_source.h"
#include "config/config.h"
#include "crypt/key.h"
#include "idtoken/idtoken.h"
#include "logger/logger.h"
#include "mcrequest/records.h"
#include "repository/client.h"

namespace mno::clients {
class Registry;
}
namespace mno::signing {
class KeyRing;
}
namespace mno::cibaflow {
class Flow;
}
namespace mno::notifier {
class Service;
struct Notification;
enum class ErrorCause : std::uint8_t;
}  // namespace mno::notifier
namespace mno::requestobject {
class Service;
}
namespace mno::state {
class Stores;
}
namespace mno::scenario {
class Table;
class Policy;
}  // namespace mno::scenario

namespace mno::siflow {

// What the SI authorization endpoint answers.
struct Started {
    std::string authReqID;
    std::int64_t expiresIn = 0;
    std::string correlationID;   // empty: left out
    bool smsOTPMembers = false;  // pure-megafon: smsotp_enabled, leading_kyc_match and smsotp_endpoint follow
    std::string smsOTPEndpoint;
};

// What the confirmation endpoint answers: 200, with {"status":"ok"} when statusBody.
struct Confirmed {
    bool statusBody = false;
};

// Read-only after start-up; safe from any thread.
class Flow {
  public:
    Flow(std::shared_ptr<logger::Logger> logger, std::shared_ptr<const config::EnvConfig> config,
         repository::Client client, std::shared_ptr<requestobject::Service> requestObjects,
         std::shared_ptr<notifier::Service> notifier, state::Stores& stores, crypt::KeyHandle signingKey,
         const TimeSource& time, std::shared_ptr<const scenario::Table> scenarios,
         std::shared_ptr<const clients::Registry> clients = nullptr,
         std::shared_ptr<const signing::KeyRing> keys = nullptr,
         std::shared_ptr<const cibaflow::Flow> ciba = nullptr);

    // request: the outer request as read from the body, with MNOHost set.
    [[nodiscard]] boost::asio::awaitable<Outcome<Started>> Start(mcrequest::SIAuth request) const;

    // posted: the confirmation as read from the body, with ID from the path.
    [[nodiscard]] Outcome<Confirmed> Confirm(const mcrequest::VerifySMSOTP& posted) const;

    // Settles an SI authorization that waits for a decision (a test
    // subscriber's "ask"): the token or access_denied notification goes out
    // at once. False when nothing waits under authReqID.
    bool Settle(std::string_view authReqID, bool approve) const;

  private:
    [[nodiscard]] scenario::Policy policyOf(const std::string& subscriber) const;
    // A notification for request addressed as its request object says, with its client's TLS choice.
    [[nodiscard]] notifier::Notification envelope(const mcrequest::SIAuth& request,
                                                  const std::string& authReqID,
                                                  const scenario::Policy& policy) const;
    // What signs the ID token of the client (its algorithm; RS256 for the configured client).
    [[nodiscard]] idtoken::Signer signerFor(const std::string& clientID) const;
    [[nodiscard]] Status makeTokenAndNotify(const mcrequest::SIAuth& request, const std::string& authReqID,
                                            std::int64_t delaySeconds, const scenario::Policy& policy) const;
    [[nodiscard]] Status errorNotify(const mcrequest::SIAuth& request, const std::string& authReqID,
                                     std::int64_t delaySeconds) const;
    void notifyError(const mcrequest::SIAuth& request, const std::string& authReqID, std::string_view code,
                     std::int64_t delaySeconds, const scenario::Policy& policy,
                     notifier::ErrorCause cause) const;
    // What a test subscriber's scenario makes of an authorization once it is due.
    [[nodiscard]] Status applyScenario(const std::shared_ptr<mcrequest::SIAuth>& request,
                                       const std::string& authReqID, const scenario::Policy& policy,
                                       std::int64_t delaySeconds) const;
    [[nodiscard]] Status prepareSMSOTPNotification(const mcrequest::SIAuth& request,
                                                   const std::string& authReqID, const std::string& smsOTPID,
                                                   const scenario::Policy& policy,
                                                   std::int64_t delaySeconds) const;
    [[nodiscard]] Outcome<mcrequest::VerifySMSOTP> checkCode(const mcrequest::VerifySMSOTP& posted) const;

    const std::shared_ptr<logger::Logger> logger_;
    const std::shared_ptr<const config::EnvConfig> config_;
    const repository::Client client_;
    const std::shared_ptr<requestobject::Service> requestObjects_;
    const std::shared_ptr<notifier::Service> notifier_;
    state::Stores& stores_;
    const crypt::KeyHandle signingKey_;
    const TimeSource& time_;
    const std::shared_ptr<const scenario::Table> scenarios_;
    const std::shared_ptr<const clients::Registry> clients_;
    const std::shared_ptr<const signing::KeyRing> keys_;
    const std::shared_ptr<const cibaflow::Flow> ciba_;  // poll and ping clients' results
};

}  // namespace mno::siflow
