// The replies of the backchannel (CIBA) modes: the backchannel endpoint's
// reply and the token endpoint's token set. Pure functions; JSON by the service's one writer, members
// in the order written below, no trailing newline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "clients/client.h"
#include "mcrequest/records.h"

namespace mno::ciba {

// {"auth_req_id","expires_in","interval"}: interval for poll and ping
// clients only (a push client is never polled).
[[nodiscard]] std::string BackchannelReply(std::string_view authReqID, std::int64_t expiresIn,
                                           clients::DeliveryMode mode, std::int64_t intervalSeconds);

// The token endpoint's reply to a poll that redeems the token set:
// {"access_token","token_type":"Bearer","expires_in","id_token"}.
[[nodiscard]] std::string TokenReply(const mcrequest::TokenSet& tokens);

// The ping and push bodies are the notifier's (notifier/sender.h).

}  // namespace mno::ciba
