// The bodies of the backchannel modes, byte for byte: the backchannel reply,
// the token reply, and the ping and push notifications.
#include "ciba/messages.h"
#include "notifier/sender.h"

#include <gtest/gtest.h>

namespace mno::ciba {
namespace {

using clients::DeliveryMode;
using notifier::BackchannelBody;
using notifier::Style;

// Holds the JSON texts of the backchannel replies and notifications against literal strings, so
// member order and escaping count as much as the values. Note packs an id with either a token set
// or an error pair into the notification that the ping and push rows hand to BackchannelBody. The
// bodies are built while the table is initialised; the loop afterwards just compares them.
mcrequest::Notification Note(std::string id, const mcrequest::TokenSet& t = {}, std::string error = {},
                             std::string description = {}) {
    mcrequest::Notification n;
    n.AuthRequestID = std::move(id);
    n.AccessToken = t.AccessToken;
    n.IDToken = t.IDToken;
    n.ExpiresIn = t.ExpiresIn;
    n.Error = std::move(error);
    n.ErrorDescription = std::move(description);
    return n;
}

TEST(CIBAMessagesTest, BodiesByteForByte) {
    // The ping row gets these tokens too, yet its expected body holds the id alone: the style, not
    // empty token fields, must keep tokens out of a ping.
    const mcrequest::TokenSet tokens{"at-1", "h.p.s", 900};
    struct Case {
        const char* name;
        // Keep want a raw literal; building it with the same JSON writer would hide a change in
        // order or escaping.
        std::string body;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"reply, poll", BackchannelReply("r-1", 120, DeliveryMode::Poll, 5),
         R"({"auth_req_id":"r-1","expires_in":120,"interval":5})"},
        {"reply, ping", BackchannelReply("r-1", 120, DeliveryMode::Ping, 5),
         R"({"auth_req_id":"r-1","expires_in":120,"interval":5})"},
        {"reply, push: never polled, no interval", BackchannelReply("r-1", 120, DeliveryMode::Push, 5),
         R"({"auth_req_id":"r-1","expires_in":120})"},
        {"token reply", TokenReply(tokens),
         R"({"access_token":"at-1","token_type":"Bearer","expires_in":900,"id_token":"h.p.s"})"},
        {"ping", BackchannelBody(Note("r-1", tokens), Style::BackchannelPing), R"({"auth_req_id":"r-1"})"},
        {"push, tokens", BackchannelBody(Note("r-1", tokens), Style::BackchannelPush),
         R"({"auth_req_id":"r-1","access_token":"at-1","token_type":"Bearer","expires_in":900,"id_token":"h.p.s"})"},
        {"push, error",
         BackchannelBody(Note("r-1", {}, "access_denied", "the subscriber denied the authorization"),
                         Style::BackchannelPush),
         R"({"auth_req_id":"r-1","error":"access_denied","error_description":"the subscriber denied the authorization"})"},
        // The one writer escapes what a text could carry.
        {"escaped", BackchannelBody(Note("a\"<b>", {}, "x", "line\nbreak & more"), Style::BackchannelPush),
         R"({"auth_req_id":"a\"\u003cb\u003e","error":"x","error_description":"line\nbreak \u0026 more"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT rather than ASSERT, so one differing body does not stop the rows after it.
        EXPECT_EQ(c.body, c.want);
    }
}

}  // namespace
}  // namespace mno::ciba
