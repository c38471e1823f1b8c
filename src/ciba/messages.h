// The bodies the backchannel (CIBA) modes send: the backchannel endpoint's
// reply, the token endpoint's token set, and the ping and push
// notifications. Pure functions; JSON by the service's one writer, members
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

// A ping: {"auth_req_id"}; the client then polls.
[[nodiscard]] std::string PingBody(std::string_view authReqID);

// A push with the token set:
// {"auth_req_id","access_token","token_type":"Bearer","expires_in","id_token"}
// (the service issues no refresh token).
[[nodiscard]] std::string PushTokenBody(std::string_view authReqID, const mcrequest::TokenSet& tokens);

// A push with the subscriber's error: {"auth_req_id","error","error_description"}.
[[nodiscard]] std::string PushErrorBody(std::string_view authReqID, std::string_view error,
                                        std::string_view description);

}  // namespace mno::ciba
