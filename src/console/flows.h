// Flows: the journal's events of one authorization, joined by the ids they
// share (code, auth_req_id, correlation_id, SMS OTP session), with how the
// authorization ended. Test suites assert on them ("the flow succeeded", "it
// failed at token with client_secret") instead of reading events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_source.h"
#include "console/journal.h"

namespace mno::console {

struct Flow {
    std::string id;    // its auth_req_id, masked code, correlation_id or session_id; "event-SEQ" alone
    std::string kind;  // "redirect", "si", "backchannel" or "other"
    std::string mode;  // a backchannel flow's delivery mode ("poll", "ping", "push"); empty: none
    std::string subscriber;
    std::string clientID;
    std::string outcome;        // "succeeded", "failed", "denied", "waiting" or "expired"
    std::string failedAt;       // the step, when failed
    std::string diagnosisJSON;  // of the event that decided a failure or denial
    std::vector<std::uint64_t> events;
    std::vector<std::string> keys;  // every join key and display id of its events
};

struct FlowRules {
    std::chrono::seconds codeLifetime{0};       // a redirect flow waits this long for its token request
    std::chrono::seconds siRequestLifetime{0};  // an SI flow, for its outcome
    // How much service time has passed since a wall time (the console clock's
    // advances included).
    std::function<TimeSource::Duration(TimeSource::WallTime)> elapsedSince;
};

// The flows of the events (oldest first), newest first. Events that belong to
// no authorization step and carry no id (discovery, the key set, unknown
// paths) make no flow.
[[nodiscard]] std::vector<Flow> BuildFlows(const std::vector<std::shared_ptr<const RenderedEvent>>& events,
                                           const FlowRules& rules);

// The flow with this id: any of its ids, a code in clear or masked form.
[[nodiscard]] const Flow* FindFlow(const std::vector<Flow>& flows, std::string_view id);

[[nodiscard]] std::string FlowJSON(const Flow& flow);

}  // namespace mno::console
