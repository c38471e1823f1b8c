// The claim rules that a verified request object must meet before a
// server-initiated authorization starts.
#pragma once

#include "common/error.h"
#include "mcrequest/records.h"
#include "repository/client.h"

namespace mno::mcrequest {

// Holds claims against the outer request (its ClientID, Scope, ResponseType
// and MNOHost) and the configured client (ID, NotificationURI,
// EncMSISDNPrivateKey). The rules run in a fixed order and the first failing
// one decides: its error is an MCError of the catalogue (400, "invalid_request"
// or "access_denied"). Comparisons are exact and case-sensitive. Changes
// nothing; safe from any thread.
[[nodiscard]] Status Validate(const RequestObjectClaims& claims, const SIAuth& request,
                              const repository::Client& client);

}  // namespace mno::mcrequest
