// Where the journal's events come from: a wrapper around each service
// listener's handler (inbound exchanges) and one around the outbound client
// (notifications, key-set fetches).
#pragma once

#include <memory>

#include "common/time_source.h"
#include "console/journal.h"
#include "httphelper/client.h"
#include "httpserver/server.h"

namespace mno::console {

// Records every exchange it observes in the journal, except /health and
// /version (probes would flood it). The copy is made after the handler has
// answered.
[[nodiscard]] httpserver::Observer JournalObserver(std::shared_ptr<Journal> journal, const TimeSource& time);

// A client that records each call it passes to inner as an event of kind.
[[nodiscard]] std::shared_ptr<httphelper::Client> JournaledClient(std::shared_ptr<httphelper::Client> inner,
                                                                  std::shared_ptr<Journal> journal,
                                                                  EventKind kind, const TimeSource& time);

}  // namespace mno::console
