/*
 * Turns the JSON table of test subscribers into checked Scenario values and answers what a flow
 * asks about one of them. A whole text or a single entry passes through ValidSubscriber and
 * ParseScenario, which stops at the first error, and only then reaches the two maps of Table under
 * its mutex. Policy::Of takes one entry out as a shared pointer, and the Policy methods read that
 * snapshot without a lock, using the caller's value where the entry is silent. The list in Steps
 * serves both the parsing and the lookups of step names and codes.
 */
#include "scenario/scenario.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "customregexp/customregexp.h"
#include "diagnosis/checks.h"
#include "mcerror/mcerror.h"
#include "mcrequest/validate.h"

namespace mno::scenario {
namespace {

struct StepInfo {
    Step step;
    std::string_view name;
    std::vector<std::string_view> codes;
};

// The error codes the catalogue has for each step, in the form that step
// answers with (a redirect, JSON, or a notification).
const std::vector<StepInfo>& Steps() {
    // Built once on first use and never changed, so ParseError may hold a pointer to a row and
    // StepCodes may return a reference into one.
    static const std::vector<StepInfo> steps = {
        {Step::Authorize, "authorize", {"invalid_request", "access_denied", "server_error"}},
        {Step::Token, "token", {"invalid_request", "invalid_client", "server_error"}},
        {Step::SI, "si", {"invalid_request", "access_denied", "server_error"}},
        {Step::Notification, "notification", {"access_denied", "server_error", "access_failure"}},
        {Step::Verify, "verify", {"invalid_request", "invalid_token", "server_error"}},
        {Step::PremiumInfo, "premiuminfo", {"invalid_token", "server_error"}},
        {Step::KYC, "kyc", {"invalid_request", "invalid_token", "server_error"}},
    };
    return steps;
}

Error Bad(std::string_view member, std::string_view why) {
    return json::BadMember(member, why);
}

std::string KindName(const boost::json::value& v) {
    return json::KindInWords(v);
}

using json::NonEmptyString;

// Finds the value by a linear search through a small name table. The list of allowed names grows
// along the way and is read only when nothing matched, by which time it is complete.
template <class E, std::size_t N>
Result<E> OneOf(const boost::json::value& v, std::string_view member,
                const std::pair<std::string_view, E> (&names)[N]) {
    MNO_TRY(const std::string text, NonEmptyString(v, member));
    std::string allowed;
    for (const auto& [name, value] : names) {
        if (name == text) return value;
        allowed += (allowed.empty() ? "" : ", ") + text::Quote(name);
    }
    return Fail(Bad(member, fmt::format("unknown value {} (one of {})", text::Quote(text), allowed)));
}

// Checks for unknown members first, then missing ones, then the step, then the code. s.error is
// set at the very end, so a failed call leaves it as it was.
Status ParseError(const boost::json::value& v, Scenario& s) {
    if (!v.is_object()) return Fail(Bad("error", "must be an object, not " + KindName(v)));
    const auto& o = v.get_object();
    for (const auto& kv : o) {
        if (kv.key() != "at" && kv.key() != "error")
            return Fail(Bad(fmt::format("error.{}", std::string_view(kv.key())), "unknown member"));
    }
    const auto* at = o.if_contains("at");
    const auto* code = o.if_contains("error");
    if (at == nullptr) return Fail(Bad("error.at", "is missing"));
    if (code == nullptr) return Fail(Bad("error.error", "is missing"));
    MNO_TRY(const std::string stepName, NonEmptyString(*at, "error.at"));
    const StepInfo* step = nullptr;
    std::string names;
    // The loop has no early exit, so names lists every step if none matches.
    for (const auto& info : Steps()) {
        if (info.name == stepName) step = &info;
        names += (names.empty() ? "" : ", ") + text::Quote(info.name);
    }
    if (step == nullptr)
        return Fail(
            Bad("error.at", fmt::format("unknown step {} (one of {})", text::Quote(stepName), names)));
    MNO_TRY(const std::string codeName, NonEmptyString(*code, "error.error"));
    std::string codes;
    for (const auto c : step->codes) codes += (codes.empty() ? "" : ", ") + text::Quote(c);
    // Codes belong to steps, so only the chosen step's row is searched: "access_failure" passes at
    // "notification" and fails at "token".
    if (std::find(step->codes.begin(), step->codes.end(), codeName) == step->codes.end()) {
        return Fail(Bad("error.error", fmt::format("step {} has no error {} (one of {})",
                                                   text::Quote(step->name), text::Quote(codeName), codes)));
    }
    s.error = StepError{step->step, codeName};
    return {};
}

// Writes each fault straight into s, so an error in a later member leaves the earlier ones set;
// ParseScenario then drops the whole Scenario. Bearer::AsSent has no spelling of its own: leaving
// out "bearer" keeps it.
Status ParseNotification(const boost::json::value& v, Scenario& s) {
    if (!v.is_object()) return Fail(Bad("notification", "must be an object, not " + KindName(v)));
    for (const auto& kv : v.get_object()) {
        const std::string_view key(kv.key().data(), kv.key().size());
        const std::string member = fmt::format("notification.{}", key);
        if (key == "duplicate") {
            if (!kv.value().is_bool())
                return Fail(Bad(member, "must be a boolean, not " + KindName(kv.value())));
            s.notification.duplicate = kv.value().get_bool();
        } else if (key == "bearer") {
            static constexpr std::pair<std::string_view, Bearer> kBearers[] = {{"wrong", Bearer::Wrong},
                                                                               {"missing", Bearer::Missing}};
            MNO_TRY(s.notification.bearer, OneOf(kv.value(), member, kBearers));
        } else if (key == "body") {
            // One name mapped to true lets OneOf refuse any other text with its usual message;
            // false comes only from leaving the member out.
            static constexpr std::pair<std::string_view, bool> kBodies[] = {{"malformed", true}};
            MNO_TRY(s.notification.malformedBody, OneOf(kv.value(), member, kBodies));
        } else {
            return Fail(Bad(member, "unknown member"));
        }
    }
    return {};
}

// Fills a fresh set and hands it over only when every scope has passed. An empty object gives an
// empty set, which is not the same as the null left when "claims" is absent.
Status ParseClaims(const boost::json::value& v, Scenario& s) {
    if (!v.is_object()) return Fail(Bad("claims", "must be an object of scopes, not " + KindName(v)));
    auto overrides = std::make_shared<personaldata::ScopeOverrides>();
    for (const auto& kv : v.get_object()) {
        const std::string scope(kv.key());
        const std::string member = "claims." + scope;
        if (!kv.value().is_object())
            return Fail(Bad(member, "must be an object of claims, not " + KindName(kv.value())));
        // The numbers are converted in a copy, because Table later serializes the entry itself
        // with its numbers unconverted.
        boost::json::value copy = kv.value();
        if (!personaldata::NumbersToDouble(copy)) return Fail(Bad(member, "holds a number out of range"));
        overrides->insert_or_assign(
            scope, std::make_shared<const boost::json::object>(std::move(copy.get_object())));
    }
    s.claims = std::move(overrides);
    return {};
}

// The rule for table keys, applied by LoadText and Put before anything is stored. "PCR:" is 4
// characters long, so size() > 4 asks for at least one more. An "ENCR_MSISDN:" key has neither
// prefix and is refused.
Status ValidSubscriber(std::string_view subscriber) {
    const bool msisdn = subscriber.starts_with("MSISDN:") && customregexp::MatchLoginHint(subscriber);
    const bool pcr = subscriber.starts_with("PCR:") && subscriber.size() > 4;
    if (msisdn || pcr) return {};
    return Fail("a subscriber is named \"MSISDN:<5 to 15 digits>\" or \"PCR:<text>\"");
}

Error InScenario(std::string_view subscriber, const Error& err) {
    return Error::Wrap(fmt::format("scenario {}, ", text::Quote(subscriber)), err);
}

}  // namespace

std::string_view StepName(Step step) {
    for (const auto& info : Steps()) {
        if (info.step == step) return info.name;
    }
    return {};
}

const std::vector<std::string_view>& StepCodes(Step step) {
    for (const auto& info : Steps()) {
        if (info.step == step) return info.codes;
    }
    // The function returns a reference, so the empty answer for an unlisted step needs an object
    // that outlives the call.
    static const std::vector<std::string_view> none;
    return none;
}

// Any code without a line of its own, "invalid_request" included, gets the last text, so the
// result is never empty.
std::string_view Description(std::string_view code) {
    if (code == "access_denied") return "the client canceled the authentication";
    if (code == "server_error") return "internal server error";
    if (code == "access_failure") return "timeout";
    if (code == "invalid_client") return "invalid client credentials";
    if (code == "invalid_token") return "invalid token";
    return "invalid request";
}

// Expects a code from the step's own row, which ParseError ensures for scenarios. A branch tests
// for one particular code and treats whatever else arrives as the other case, so a code from
// another step's row still yields an error of this step.
Error ErrorFor(Step step, std::string_view code, config::OperatorVariant variant, std::int64_t attemptsLeft) {
    using namespace mcerror;
    // Settled before the switch because this code gives the same error for every step and variant.
    if (code == "server_error") return NewServerError();
    switch (step) {
        case Step::Authorize:
            return code == "access_denied" ? NewAccessDenyRedirectError(Description(code))
                                           : NewInvalidRequestRedirectError(Description(code));
        case Step::Token:
            return code == "invalid_client" ? NewInvalidClientError()
                                            : NewInvalidRequestError("invalid code");
        case Step::SI:
            return code == "access_denied" ? NewAccessDenyError(Description(code))
                                           : NewInvalidRequestError("unable to verify request object");
        case Step::Verify:
            if (code == "invalid_token") {
                return variant == config::OperatorVariant::PureMegafon
                           ? NewPureMegafonVerifySMSOTPNotFoundError()
                           : NewVerifySMSOTPNotFoundError("sms session not found");
            }
            // What is left for verify is "invalid_request". It gets the same errors that checkCode
            // in the SI flow builds for a wrong code, with attemptsLeft as the count.
            return variant == config::OperatorVariant::PureMegafon
                       ? NewPureMegafonConfirmationSMSOTPFailureError(attemptsLeft)
                       : NewConfirmationSMSOTPFailureError(attemptsLeft);
        case Step::PremiumInfo:
        case Step::KYC:
            return code == "invalid_token" ? NewInvalidTokenError("invalid token")
                                           : NewInvalidRequestError("invalid request");
        // The SI flow sends this step's code in a notification, taking it from ErrorCodeAt, so
        // there is no direct answer to build here.
        case Step::Notification:
            break;
    }
    return NewServerError();
}

Policy::Policy(std::string subscriber, std::shared_ptr<const Scenario> scenario)
    : subscriber_(std::move(subscriber)), scenario_(std::move(scenario)) {}

Policy Policy::Of(const Table* table, std::string subscriber) {
    // The lookup has to come before subscriber is moved into the Policy. A null table and an empty
    // name both give a null scenario.
    auto scenario = table != nullptr && !subscriber.empty() ? table->Find(subscriber) : nullptr;
    return Policy(std::move(subscriber), std::move(scenario));
}

std::optional<Error> Policy::FailureAt(Step step, config::OperatorVariant variant,
                                       std::int64_t attemptsLeft) const {
    // ErrorAt is true only when an error is set, which is what makes reading error->code below
    // valid.
    if (!scenario_ || !scenario_->ErrorAt(step)) return std::nullopt;
    return diagnosis::Inject(ErrorFor(step, scenario_->error->code, variant, attemptsLeft),
                             diagnosis::checks::kScenarioError, diagnosis::InjectedBy::Scenario, subscriber_);
}

// The view points into the Scenario, so it must not outlive the last owner of that entry, usually
// this Policy.
std::string_view Policy::ErrorCodeAt(Step step) const {
    return scenario_ && scenario_->ErrorAt(step) ? std::string_view(scenario_->error->code)
                                                 : std::string_view();
}

// One Bearer value sets at most one of the two flags, and AsSent sets neither. The initializer is
// positional, so its order must follow the fields of notifier::Faults.
notifier::Faults Policy::NotifierFaults() const {
    const auto f = Faults();
    return notifier::Faults{f.duplicate, f.bearer == Bearer::Wrong, f.bearer == Bearer::Missing,
                            f.malformedBody};
}

// Tests whether the member was given, not whether it is zero: an entry with 0 gives 0 even when
// otherwise is 30.
std::int64_t Policy::NotifyDelay(std::int64_t otherwise) const {
    return scenario_ && scenario_->notifyDelaySeconds ? *scenario_->notifyDelaySeconds : otherwise;
}

std::string Policy::PCR(const std::string& otherwise) const {
    return scenario_ && scenario_->pcr ? *scenario_->pcr : otherwise;
}

std::string Policy::SMSOTPCode(const std::string& otherwise) const {
    return scenario_ && scenario_->smsOTPCode ? *scenario_->smsOTPCode : otherwise;
}

std::string SubscriberOf(std::string_view loginHint, const repository::Client& client) {
    // The result has two levels: without the outer one the hint is read as plain, and without the
    // inner one decryption gave no number. A decrypted 12345 becomes "MSISDN:12345", the same key
    // that a plain hint has.
    if (auto decrypted = mcrequest::DecryptLoginHint(loginHint, client)) {
        return *decrypted ? "MSISDN:" + **decrypted : std::string();
    }
    // The digits are not checked here, unlike in ValidSubscriber; a malformed number just finds no
    // entry.
    if (loginHint.starts_with("MSISDN:") || (loginHint.starts_with("PCR:") && loginHint.size() > 4)) {
        return std::string(loginHint);
    }
    return {};
}

// Every member is optional, so {} is a valid scenario that approves without faults. Unknown
// members are errors, so a misspelt key cannot go unnoticed. The Scenario stays local until the
// last member has passed, which lets the helpers write into it directly.
Result<Scenario> ParseScenario(const boost::json::value& v) {
    if (!v.is_object()) return Fail(Bad("", "a scenario must be an object, not " + KindName(v)));
    Scenario s;
    for (const auto& kv : v.get_object()) {
        const std::string_view key(kv.key().data(), kv.key().size());
        const auto& value = kv.value();
        if (key == "decision") {
            static constexpr std::pair<std::string_view, Decision> kDecisions[] = {
                {"approve", Decision::Approve},
                {"deny", Decision::Deny},
                {"ignore", Decision::Ignore},
                {"ask", Decision::Ask}};
            MNO_TRY(s.decision, OneOf(value, key, kDecisions));
        } else if (key == "error") {
            MNO_TRY_STATUS(ParseError(value, s));
        } else if (key == "notify_delay_seconds") {
            // The kind is tested before the conversion: 5 passes, while 5.0 parses as a double and
            // "5" as a string, and both are refused.
            if (!value.is_int64() && !value.is_uint64()) {
                return Fail(Bad(key, "must be a whole number of seconds, not " + KindName(value)));
            }
            const auto n = value.to_number<std::int64_t>();
            if (n < 0 || n > std::numeric_limits<std::int32_t>::max())
                return Fail(Bad(key, "must be from 0 to 2147483647"));
            s.notifyDelaySeconds = n;
        } else if (key == "notification") {
            MNO_TRY_STATUS(ParseNotification(value, s));
        } else if (key == "sms_otp_code") {
            MNO_TRY(s.smsOTPCode, NonEmptyString(value, key));
        } else if (key == "pcr") {
            MNO_TRY(s.pcr, NonEmptyString(value, key));
        } else if (key == "claims") {
            MNO_TRY_STATUS(ParseClaims(value, s));
        } else {
            return Fail(Bad(key, "unknown member"));
        }
    }
    return s;
}

// Builds both maps on the side without the lock, so readers go on with the old table during a long
// parse. On success the maps are replaced, not merged: subscribers absent from the text lose their
// entries, and "{}" empties the table.
Status Table::LoadText(std::string_view text) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(text, ec);
    if (ec) return Fail("not JSON: " + ec.message());
    if (!v.is_object()) return Fail("the table must be an object from subscriber to scenario");
    std::map<std::string, std::shared_ptr<const Scenario>, std::less<>> entries;
    std::map<std::string, std::string, std::less<>> sources;
    for (const auto& kv : v.get_object()) {
        const std::string subscriber(kv.key());
        if (auto valid = ValidSubscriber(subscriber); !valid)
            return Fail(InScenario(subscriber, valid.error()));
        auto parsed = ParseScenario(kv.value());
        if (!parsed) return Fail(InScenario(subscriber, parsed.error()));
        entries.insert_or_assign(subscriber, std::make_shared<const Scenario>(std::move(*parsed)));
        sources.insert_or_assign(subscriber, boost::json::serialize(kv.value()));
    }
    // One lock covers both moves, so no reader sees new entries beside old sources.
    std::lock_guard lock(mu_);
    entries_ = std::move(entries);
    sources_ = std::move(sources);
    return {};
}

Status Table::Load(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // Tested before ec, because a missing path may set ec as well. The table is left as it is.
    if (status.type() == std::filesystem::file_type::not_found) return {};  // no file: no scenarios
    // A file that is there and cannot be read is a mistake to report, not an empty table.
    if (ec) return Fail("stat " + path + ": " + text::ToLower(ec.message()));
    // On Linux, opening a directory for reading can succeed and fail only at the first read, hence
    // a test of its own.
    if (std::filesystem::is_directory(status)) return Fail("read " + path + ": is a directory");
    // The stream does not promise to set errno. Clearing it keeps an old value out of the message,
    // and 0 afterwards selects the general text.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Fail("open " + path + ": " +
                    text::ToLower(errno != 0 ? std::strerror(errno) : std::string_view("cannot be opened")));
    }
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return Fail("read " + path + ": read error");
    // An empty file arrives as "", which is not JSON, so it is an error, unlike a missing file.
    return LoadText(text.str());
}

// Returns a further owner of the entry, so the caller can go on using it after Put or Delete has
// replaced or removed it. std::less<> allows the search by string_view without a temporary string.
std::shared_ptr<const Scenario> Table::Find(std::string_view subscriber) const {
    if (subscriber.empty()) return nullptr;
    std::lock_guard lock(mu_);
    const auto it = entries_.find(subscriber);
    return it == entries_.end() ? nullptr : it->second;
}

// Parsing comes before the lock, so a bad entry never touches the maps. The entry is replaced
// whole: members left out of the new one take their defaults, not the old values.
Status Table::Put(const std::string& subscriber, const boost::json::value& entry) {
    if (auto valid = ValidSubscriber(subscriber); !valid) return Fail(InScenario(subscriber, valid.error()));
    auto parsed = ParseScenario(entry);
    if (!parsed) return Fail(InScenario(subscriber, parsed.error()));
    auto scenario = std::make_shared<const Scenario>(std::move(*parsed));
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(subscriber, std::move(scenario));
    sources_.insert_or_assign(subscriber, boost::json::serialize(entry));
    return {};
}

bool Table::Delete(std::string_view subscriber) {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(subscriber);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    // Each change gives both maps the same keys under one lock, so a key found in entries_ is
    // found here too. Otherwise find would return end(), which erase must not be given.
    sources_.erase(sources_.find(subscriber));
    return true;
}

std::string Table::ToJSON() const {
    json::Writer w;
    w.BeginObject();
    std::lock_guard lock(mu_);
    // Each source is already JSON text made by boost::json::serialize; writing it as a string
    // would quote it a second time.
    for (const auto& [subscriber, source] : sources_) w.Key(subscriber).Raw(source);
    w.EndObject();
    return w.Take();
}

// pred runs with mu_ held, and std::mutex is not recursive, so pred must not call back into this
// Table.
std::string Table::FindSubscriber(const std::function<bool(std::string_view)>& pred) const {
    std::lock_guard lock(mu_);
    for (const auto& [subscriber, entry] : entries_) {
        if (pred(subscriber)) return subscriber;
    }
    return {};
}

std::size_t Table::Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace mno::scenario
