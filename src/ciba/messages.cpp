/*
 * Builds the JSON bodies of the backchannel and token replies with json::Writer, whose call order
 * is the order of the members.
 */
#include "ciba/messages.h"

#include "common/json_writer.h"

namespace mno::ciba {

std::string BackchannelReply(std::string_view authReqID, std::int64_t expiresIn, clients::DeliveryMode mode,
                             std::int64_t intervalSeconds) {
    json::Writer w;
    w.BeginObject().Member("auth_req_id", authReqID).Member("expires_in", expiresIn);
    // A push client gets no interval member at all, rather than a zero, as it has nothing to poll
    // for.
    if (mode != clients::DeliveryMode::Push) w.Member("interval", intervalSeconds);
    return w.EndObject().Take();
}

std::string TokenReply(const mcrequest::TokenSet& tokens) {
    json::Writer w;
    w.BeginObject()
        .Member("access_token", tokens.AccessToken)
        .Member("token_type", "Bearer")
        .Member("expires_in", tokens.ExpiresIn)
        .Member("id_token", tokens.IDToken)
        .EndObject();
    return w.Take();
}

}  // namespace mno::ciba
