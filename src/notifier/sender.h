// The HTTP senders of notifications: one POST per notification to the
// envelope's URI with "Authorization: Bearer <ClientToken>", accepted only
// when the client answers 200 or 204. Nothing is retried.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "config/modes.h"
#include "httphelper/client.h"
#include "logger/logger.h"
#include "notifier/envelopes.h"

namespace mno::notifier {

// "wrong status code": wrapped into the error of every reply whose status is
// neither 200 nor 204.
extern const Error ErrWrongStatusCode;

// Token and error notifications go as JSON or as a form (keys sorted, empty
// optional members left out). The body is logged at debug level with
// access_token and id_token masked.
std::shared_ptr<Sender> NewSender(std::shared_ptr<logger::Logger> logger,
                                  std::shared_ptr<httphelper::Client> httpClient,
                                  config::NotificationEncoding encoding);

// The JSON body of a backchannel client's notification (style is not
// Operator): a ping {"auth_req_id"}; a push {"auth_req_id", "access_token",
// "token_type", "expires_in", "id_token"}, or {"auth_req_id", "error",
// "error_description"} when the notification carries an error.
[[nodiscard]] std::string BackchannelBody(const mcrequest::Notification& n, Style style);

// SMS-OTP notifications always go as JSON; nothing is logged.
std::shared_ptr<SMSOTPSender> NewSMSOTPSender(std::shared_ptr<httphelper::Client> httpClient);

}  // namespace mno::notifier
