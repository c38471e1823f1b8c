/*
 * Builds diagnoses and turns them into text. Diagnose and Inject wrap an error in a DiagnosedError
 * node, which Find later recovers by type from the chain, while Make and MakeInjected give a
 * shared Diagnosis that stands alone. The Check is held by pointer, so it must outlive the
 * diagnosis, as the constants of checks.h do.
 */
#include "diagnosis/diagnosis.h"

#include <utility>

#include "common/json_writer.h"

namespace mno::diagnosis {

Error Diagnose(const Error& err, const Check& check, std::optional<std::string> expected,
               std::optional<std::string> received, std::string cause) {
    // The members are filled by position, so a change to their order in Diagnosis must be repeated
    // here; the last one, reason, stays empty.
    return Error(std::make_shared<const DiagnosedError>(
        err,
        Diagnosis{
            &check, std::move(expected), std::move(received), InjectedBy::None, {}, std::move(cause), {}}));
}

Error Inject(const Error& err, const Check& check, InjectedBy by, std::string subscriber) {
    return Error(std::make_shared<const DiagnosedError>(
        err, Diagnosis{&check, std::nullopt, std::nullopt, by, std::move(subscriber), {}, {}}));
}

std::string Reason(std::string_view errorPoint, const Error& err, const Diagnosis* d) {
    std::string out(errorPoint);
    out += ", error: ";
    out += err.Message();
    // Point "token", message "invalid JWE" and cause "bad tag" give "token, error: invalid JWE
    // (bad tag)".
    if (d != nullptr && !d->cause.empty()) {
        out += " (";
        out += d->cause;
        out += ')';
    }
    return out;
}

const Diagnosis* Find(const Error& err) {
    const auto* node = err.As<DiagnosedError>();
    // The pointer leads into the error's node and is valid only while some Error still holds that
    // chain.
    return node == nullptr ? nullptr : &node->Get();
}

std::shared_ptr<const Diagnosis> Make(const Check& check, std::optional<std::string> expected,
                                      std::optional<std::string> received, std::string reason) {
    return std::make_shared<const Diagnosis>(Diagnosis{
        &check, std::move(expected), std::move(received), InjectedBy::None, {}, {}, std::move(reason)});
}

std::shared_ptr<const Diagnosis> MakeInjected(const Check& check, InjectedBy by, std::string subscriber,
                                              std::string reason) {
    return std::make_shared<const Diagnosis>(
        Diagnosis{&check, std::nullopt, std::nullopt, by, std::move(subscriber), {}, std::move(reason)});
}

std::string LogMembers(const Diagnosis& d) {
    std::string out = "\"check\":";
    json::AppendString(out, d.check->name);
    // An absent value writes no member, while a present but empty one writes "expected":"".
    if (d.expected) {
        out += ",\"expected\":";
        json::AppendString(out, *d.expected);
    }
    if (d.received) {
        out += ",\"received\":";
        json::AppendString(out, *d.received);
    }
    if (d.injectedBy != InjectedBy::None) {
        out += ",\"injected\":";
        json::AppendString(out, InjectedByName(d.injectedBy));
    }
    return out;
}

std::string_view InjectedByName(InjectedBy by) {
    switch (by) {
        case InjectedBy::Scenario:
            return "scenario";
        case InjectedBy::ErrorMode:
            return "error_mode";
        case InjectedBy::None:
            break;
    }
    return "";
}

}  // namespace mno::diagnosis
