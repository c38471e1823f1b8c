// Why an exchange failed, in terms an engineer can act on.
//
// The replies on the service listeners keep the catalogue's texts byte for
// byte; what a client's developer needs beyond them travels beside the error:
// the check that failed (a stable name from checks.h), what it expected and
// what it received (never a secret), the setting that holds the expected
// value, a hint, and whether the failure was made on purpose (a test
// subscriber's scenario, the error mode). The check that fails attaches it
// where it fails, as a node of the error chain; the error sender takes it out
// for the log line and the console's journal. Nothing here is built on a
// success path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace mno::diagnosis {

// One check of the service: its stable name (README's troubleshooting table
// lists every one), the setting that holds what it expects (empty: none), and
// one sentence an engineer can act on.
struct Check {
    std::string_view name;
    std::string_view setting;
    std::string_view hint;
};

// Who made a failure on purpose.
enum class InjectedBy : std::uint8_t { None, Scenario, ErrorMode };

struct Diagnosis {
    const Check* check = nullptr;         // never null once made
    std::optional<std::string> expected;  // absent: not shown (a secret, or nothing compared)
    std::optional<std::string> received;
    InjectedBy injectedBy = InjectedBy::None;
    std::string subscriber;  // whose scenario, with InjectedBy::Scenario
    // What lies under a catalogue error that names no cause of its own ("invalid
    // JWE", "unable to verify request object"); ends the reason.
    std::string cause;
    std::string reason;  // the failure as the log writes it; filled where it is logged
};

// The error node that carries a diagnosis: transparent, its message is its
// cause's, so wrapping errors and the catalogue error inside read as before.
class DiagnosedError final : public ErrorNode {
  public:
    DiagnosedError(const Error& cause, Diagnosis diagnosis)
        : ErrorNode(cause.Message(), cause.Node()), diagnosis_(std::move(diagnosis)) {}
    const Diagnosis& Get() const { return diagnosis_; }

  private:
    Diagnosis diagnosis_;
};

// err with the check that failed, and what it compared when that is no secret.
// cause: what lay under err when err does not carry it (its message).
[[nodiscard]] Error Diagnose(const Error& err, const Check& check, std::optional<std::string> expected = {},
                             std::optional<std::string> received = {}, std::string cause = {});

// The reason of a failure as its log line reads, with the cause under it.
[[nodiscard]] std::string Reason(std::string_view errorPoint, const Error& err, const Diagnosis* d);

// err made on purpose: by a test subscriber's scenario (named) or the error mode.
[[nodiscard]] Error Inject(const Error& err, const Check& check, InjectedBy by, std::string subscriber = {});

// The first diagnosis in err's chain, or null.
[[nodiscard]] const Diagnosis* Find(const Error& err);

// A diagnosis of its own, for failures that are not errors of a step (an
// error redirect chosen by a scenario, a notification nobody accepted).
[[nodiscard]] std::shared_ptr<const Diagnosis> Make(const Check& check,
                                                    std::optional<std::string> expected = {},
                                                    std::optional<std::string> received = {},
                                                    std::string reason = {});
[[nodiscard]] std::shared_ptr<const Diagnosis> MakeInjected(const Check& check, InjectedBy by,
                                                            std::string subscriber, std::string reason = {});

// What the service log adds to a failure's line: JSON members without braces,
// `"check":"redirect_uri","expected":"...","received":"..."`, after "time".
[[nodiscard]] std::string LogMembers(const Diagnosis& d);

// The "injected" member's "by" text.
[[nodiscard]] std::string_view InjectedByName(InjectedBy by);

}  // namespace mno::diagnosis
