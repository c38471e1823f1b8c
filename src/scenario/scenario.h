// Test subscribers: a table from subscriber to the behaviour chosen for it.
//
// A subscriber is named by the login hint a client sends ("MSISDN:<digits>",
// "PCR:<text>"; an "ENCR_MSISDN:" hint by "MSISDN:" and its decrypted digits).
// A subscriber without an entry behaves as the service always does, error mode
// included; one with an entry gets exactly what its entry says, and no random
// errors. The table is read from a JSON file at start and can be changed at run
// time through the console; every change is validated whole before it applies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.h"
#include "config/modes.h"
#include "notifier/envelopes.h"
#include "personaldata/store.h"
#include "repository/client.h"

namespace mno::scenario {

enum class Decision { Approve, Deny, Ignore, Ask };

// The steps an error can be put at, in the order a flow meets them.
enum class Step { Authorize, Token, SI, Notification, Verify, PremiumInfo, KYC };

struct StepError {
    Step at = Step::Authorize;
    std::string code;  // one the catalogue has for that step
};

enum class Bearer { AsSent, Wrong, Missing };

// Faults of the token or error notification.
struct NotificationFaults {
    bool duplicate = false;  // sent twice
    Bearer bearer = Bearer::AsSent;
    bool malformedBody = false;  // a body that is neither valid JSON nor a valid form
};

struct Scenario {
    Decision decision = Decision::Approve;
    std::optional<StepError> error;
    std::optional<std::int64_t> notifyDelaySeconds;
    NotificationFaults notification;
    std::optional<std::string> smsOTPCode;
    std::optional<std::string> pcr;
    std::shared_ptr<const personaldata::ScopeOverrides> claims;  // null: the shipped data set

    // True when step answers with a chosen error.
    [[nodiscard]] bool ErrorAt(Step step) const { return error && error->at == step; }
};

// The step names as a scenario spells them, and the error codes each step takes.
[[nodiscard]] std::string_view StepName(Step step);
[[nodiscard]] const std::vector<std::string_view>& StepCodes(Step step);

// The catalogue error a step answers with for one of its codes: JSON errors
// for token, si, verify, premiuminfo and kyc (the server error as its plain
// 500); authorize answers with a redirect, notification with an error
// notification, both of Description below. attemptsLeft is what a verify
// refusal reports.
[[nodiscard]] Error ErrorFor(Step step, std::string_view code, config::OperatorVariant variant,
                             std::int64_t attemptsLeft = 0);

// The description that goes with a code in a redirect or a notification.
[[nodiscard]] std::string_view Description(std::string_view code);

// The subscriber a login hint names, or "" when it names none (an empty hint,
// one of another form, an encrypted number that does not decrypt).
[[nodiscard]] std::string SubscriberOf(std::string_view loginHint, const repository::Client& client);

// Reads one entry; errors name the member: `member "error.at": unknown step "x"`.
[[nodiscard]] Result<Scenario> ParseScenario(const boost::json::value& v);

class Table;

// A subscriber as a flow meets it: its name and its scenario (none for a
// subscriber without an entry, who behaves as the service always does). The
// one place where a flow asks what a test subscriber wants at a step.
// Cheap to copy; immutable.
class Policy {
  public:
    Policy() = default;
    Policy(std::string subscriber, std::shared_ptr<const Scenario> scenario);
    // The subscriber's policy in table (null table: no scenarios).
    [[nodiscard]] static Policy Of(const Table* table, std::string subscriber);

    [[nodiscard]] const std::string& Subscriber() const { return subscriber_; }
    // True for a test subscriber: it gets what its entry says, and no random errors.
    [[nodiscard]] bool Scripted() const { return scenario_ != nullptr; }

    // The catalogue error the step answers with on purpose, in the form the
    // step always uses for it and labelled as made by this subscriber's
    // scenario; nullopt when the step goes on. attemptsLeft: what a verify
    // refusal reports.
    [[nodiscard]] std::optional<Error> FailureAt(Step step, config::OperatorVariant variant,
                                                 std::int64_t attemptsLeft = 0) const;
    // The code of the error chosen for step ("" when none): a notification
    // carries it instead of tokens.
    [[nodiscard]] std::string_view ErrorCodeAt(Step step) const;

    [[nodiscard]] Decision GetDecision() const { return scenario_ ? scenario_->decision : Decision::Approve; }
    [[nodiscard]] std::int64_t NotifyDelay(std::int64_t otherwise) const;
    [[nodiscard]] std::string PCR(const std::string& otherwise) const;
    [[nodiscard]] std::string SMSOTPCode(const std::string& otherwise) const;
    [[nodiscard]] NotificationFaults Faults() const {
        return scenario_ ? scenario_->notification : NotificationFaults{};
    }
    // The same faults as the notifier applies them.
    [[nodiscard]] notifier::Faults NotifierFaults() const;
    [[nodiscard]] std::shared_ptr<const personaldata::ScopeOverrides> Claims() const {
        return scenario_ ? scenario_->claims : nullptr;
    }

  private:
    std::string subscriber_;
    std::shared_ptr<const Scenario> scenario_;
};

// Thread-safe; entries are shared and immutable, a change replaces them.
class Table {
  public:
    Table() = default;

    // Replaces the whole table by a JSON text (an object from subscriber to
    // entry); errors name the subscriber and the member:
    // `scenario "MSISDN:1", member "decision": ...`. Nothing is applied on error.
    [[nodiscard]] Status LoadText(std::string_view text);

    // The file at path, or an empty table when there is none; a file that is
    // there but cannot be read (permissions, a directory) fails.
    [[nodiscard]] Status Load(const std::string& path);

    [[nodiscard]] std::shared_ptr<const Scenario> Find(std::string_view subscriber) const;

    // Validates the entry and replaces the subscriber's; errors as Parse's.
    [[nodiscard]] Status Put(const std::string& subscriber, const boost::json::value& entry);
    // False when the subscriber had no entry.
    bool Delete(std::string_view subscriber);

    // The entries as given (JSON text per subscriber, sorted by subscriber).
    [[nodiscard]] std::string ToJSON() const;
    [[nodiscard]] std::size_t Size() const;
    // The first subscriber, in order, for which pred holds; "" when none does.
    [[nodiscard]] std::string FindSubscriber(const std::function<bool(std::string_view)>& pred) const;

  private:
    mutable std::mutex mu_;  // guards entries_ and sources_
    std::map<std::string, std::shared_ptr<const Scenario>, std::less<>> entries_;
    std::map<std::string, std::string, std::less<>> sources_;  // the entry's JSON as given
};

}  // namespace mno::scenario
