/*
 * Groups journal events into flows and works out how each one ended. BuildFlows joins events that
 * share a key, directly or through other events, gathers each group's ids, and hands the group to
 * Decide, which sets the kind, outcome and diagnosis. FindFlow and FlowJSON then work on the
 * finished flows. The input must be oldest first: the choice of id, the forgiving of retried
 * failures and the final ordering all rest on it.
 */
#include "console/flows.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <unordered_map>

#include "common/json_writer.h"
#include "console/render.h"

namespace mno::console {
namespace {

// Disjoint sets over event indices.
class Groups {
  public:
    explicit Groups(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), std::size_t{0}); }
    // Each step also points i at its grandparent, so chains shorten as they are walked and later
    // lookups cost less.
    std::size_t Find(std::size_t i) {
        while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
        return i;
    }
    void Join(std::size_t a, std::size_t b) {
        a = Find(a);
        b = Find(b);
        // The smaller root wins, so a group's root is its earliest event's index, which BuildFlows
        // uses as the map key.
        if (a != b) parent_[std::max(a, b)] = std::min(a, b);
    }

  private:
    // parent_[i] is never greater than i, and a root is its own parent.
    std::vector<std::size_t> parent_;
};

// A backchannel poll answered "not yet": the flow waits, nothing failed.
bool Waits(const EventFacts& f) {
    return f.check == "ciba_pending" || f.check == "ciba_slow_down";
}

bool InFlow(const EventFacts& f) {
    return !f.step.empty() || !f.keys.empty();
}

// How one flow's events end it.
void Decide(Flow& flow, const std::vector<const RenderedEvent*>& events, const FlowRules& rules) {
    const RenderedEvent* failure = nullptr;  // the first failure no later retry of its step made good
    const RenderedEvent* denial = nullptr;
    const RenderedEvent* start = nullptr;
    bool tokens = false;
    bool redirect = false;
    bool si = false;
    bool backchannel = false;  // a backchannel request or poll
    bool backchannelStart = false;
    bool expired = false;
    for (const auto* e : events) {
        const EventFacts& f = e->facts;
        // Seqs go in event order, so events.back() is the flow's latest one, by which BuildFlows
        // sorts.
        flow.events.push_back(e->seq);
        if (flow.subscriber.empty()) flow.subscriber = f.subscriber;
        if (flow.clientID.empty()) flow.clientID = f.clientID;
        // A token request by auth_req_id is a backchannel poll, not a code's redemption.
        const bool poll = f.step == "token" && !f.authReqID.empty();
        redirect = redirect || f.step == "authorize" || (f.step == "token" && !poll);
        si = si || f.step == "si" || f.step == "verify" || f.step == "notification";
        backchannel = backchannel || f.step == "backchannel" || poll;
        backchannelStart = backchannelStart || f.step == "backchannel";
        expired = expired || f.check == "ciba_expired";
        if (f.started && start == nullptr) start = e;
        tokens = tokens || f.tokens;
        // Tested before the check, so a denied event never counts as a failure. The first denial
        // stands, and no later event clears it.
        if (f.denied) {
            if (denial == nullptr) denial = e;
        } else if (Waits(f) || f.check == "ciba_expired") {
            // Such a poll neither records a failure nor clears an earlier one.
            continue;
        } else if (!f.check.empty()) {
            // Only the first open failure is kept. A token request failing on its check and then
            // answered 200 leaves none; if the retry fails its check too, the first one still
            // supplies the diagnosis.
            if (failure == nullptr) failure = e;
        } else if (failure != nullptr && f.step == failure->facts.step && f.status < 400) {
            failure = nullptr;  // the step was tried again and passed
        }
    }
    // A flow begun at the backchannel endpoint is one whatever told its client (a ping is a notification).
    flow.kind = redirect           ? "redirect"
                : backchannelStart ? "backchannel"
                : si               ? "si"
                : backchannel      ? "backchannel"
                                   : "other";
    // The order is the precedence: a denial outranks a failure, and either outranks issued tokens.
    if (denial != nullptr) {
        flow.outcome = "denied";
        flow.diagnosisJSON = denial->facts.diagnosisJSON;
    } else if (failure != nullptr) {
        flow.outcome = "failed";
        flow.failedAt = failure->facts.step.empty() ? std::string(EventKindName(failure->facts.kind))
                                                    : std::string(failure->facts.step);
        flow.diagnosisJSON = failure->facts.diagnosisJSON;
    } else if (tokens || (start == nullptr && !expired)) {
        // Tokens win over an expired poll. A group that holds no starting event and no expiry has
        // nothing to wait for, so it counts as succeeded.
        flow.outcome = "succeeded";
    } else if (expired) {
        flow.outcome = "expired";
    } else {
        // start is not null here: the branches above took every case without one. Kinds other than
        // redirect share the SI lifetime.
        const auto lifetime = flow.kind == "redirect" ? rules.codeLifetime : rules.siRequestLifetime;
        // With a zero lifetime or no elapsedSince the flow stays waiting. The limit is inclusive:
        // with a lifetime of 60 s, 59 s is waiting and 60 s is expired.
        const bool over = rules.elapsedSince && lifetime > std::chrono::seconds::zero() &&
                          rules.elapsedSince(start->facts.time) >= lifetime;
        flow.outcome = over ? "expired" : "waiting";
    }
}

}  // namespace

std::vector<Flow> BuildFlows(const std::vector<std::shared_ptr<const RenderedEvent>>& events,
                             const FlowRules& rules) {
    Groups groups(events.size());
    // Joining with a key's first holder is enough, as joins are transitive. With events 0 {a}, 1
    // {b} and 2 {a, b}, a joins 2 to 0, then b joins 2 to 1, and all three end under root 0.
    std::unordered_map<std::string, std::size_t> firstWith;
    for (std::size_t i = 0; i < events.size(); ++i) {
        for (const auto& key : events[i]->facts.keys) {
            const auto [it, added] = firstWith.try_emplace(key, i);
            if (!added) groups.Join(it->second, i);
        }
    }
    std::map<std::size_t, std::vector<const RenderedEvent*>> members;  // by the group's first event
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (InFlow(events[i]->facts)) members[groups.Find(i)].push_back(events[i].get());
    }
    std::vector<Flow> flows;
    flows.reserve(members.size());
    for (const auto& [first, group] : members) {
        Flow flow;
        for (const auto* e : group) {
            const EventFacts& f = e->facts;
            for (const auto& key : f.keys) flow.keys.push_back(key);
            // The bare ids are kept beside the join keys so that FindFlow can match them too.
            for (const auto* id : {&f.authReqID, &f.code, &f.correlationID, &f.sessionID}) {
                if (!id->empty()) flow.keys.push_back(*id);
            }
        }
        // std::unique drops only adjacent duplicates, so the keys are sorted first.
        std::sort(flow.keys.begin(), flow.keys.end());
        flow.keys.erase(std::unique(flow.keys.begin(), flow.keys.end()), flow.keys.end());
        // The earliest event carrying an id names the flow; within that event auth_req_id comes
        // first, then code, correlation_id and session_id.
        for (const auto* e : group) {
            const EventFacts& f = e->facts;
            for (const auto* id : {&f.authReqID, &f.code, &f.correlationID, &f.sessionID}) {
                if (flow.id.empty() && !id->empty()) flow.id = *id;
            }
        }
        if (flow.id.empty()) flow.id = "event-" + std::to_string(group.front()->seq);
        Decide(flow, group, rules);
        flows.push_back(std::move(flow));
    }
    // Newest activity first.
    std::sort(flows.begin(), flows.end(),
              [](const Flow& a, const Flow& b) { return a.events.back() > b.events.back(); });
    return flows;
}

// The first match in list order wins, so the newest flow in BuildFlows' order. The pointer refers
// into flows and lasts only as long as that vector is left unchanged; null when nothing matches.
const Flow* FindFlow(const std::vector<Flow>& flows, std::string_view id) {
    const std::string codeKey = CodeKey(id);
    for (const auto& flow : flows) {
        if (flow.id == id) return &flow;
        for (const auto& key : flow.keys) {
            if (key == id || key == codeKey) return &flow;
            // "auth_req_id:X" and the like, found by X.
            const auto colon = key.find(':');
            // Only the first colon splits a key, so an id may hold colons itself. Code keys are
            // left out: they match whole or through codeKey.
            if (colon != std::string::npos && !key.starts_with("code:") &&
                std::string_view(key).substr(colon + 1) == id)
                return &flow;
        }
    }
    return nullptr;
}

// mode, failed_at and diagnosis are left out when empty, while subscriber and client_id are
// written even then. The join keys are not written.
std::string FlowJSON(const Flow& flow) {
    json::Writer w;
    w.BeginObject().Member("id", flow.id).Member("kind", flow.kind);
    if (!flow.mode.empty()) w.Member("mode", flow.mode);
    w.Member("subscriber", flow.subscriber)
        .Member("client_id", flow.clientID)
        .Member("outcome", flow.outcome);
    if (!flow.failedAt.empty()) w.Member("failed_at", flow.failedAt);
    // Inserted as it stands, so diagnosisJSON must already be a complete JSON value.
    if (!flow.diagnosisJSON.empty()) w.Key("diagnosis").Raw(flow.diagnosisJSON);
    w.Key("events").BeginArray();
    for (const auto seq : flow.events) w.Int(static_cast<std::int64_t>(seq));
    w.EndArray().EndObject();
    return w.Take();
}

}  // namespace mno::console
