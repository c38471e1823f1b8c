// Notifications as the notifier holds them: a body with its destination, and
// the interfaces of the senders that put them on the wire.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "mcrequest/records.h"

namespace mno::notifier {

// Only MCRequest is posted; URI is where to and ClientToken the bearer token.
// Envelopes are held by value: every delivery owns its copy.
struct Notification {
    mcrequest::Notification MCRequest;
    std::string URI;
    std::string ClientToken;
};

struct SMSOTPNotification {
    mcrequest::SMSOTPNotification MCRequest;
    std::string URI;
    std::string ClientToken;
};

struct MegafonSMSOTPNotification {
    mcrequest::MegafonSMSOTPNotification MCRequest;
    std::string URI;
    std::string ClientToken;
};

// Posts token and error notifications. Safe for concurrent calls.
class Sender {
public:
    virtual ~Sender() = default;
    [[nodiscard]] virtual boost::asio::awaitable<Status> Send(Notification notification) = 0;
};

// Posts SMS-OTP notifications. Safe for concurrent calls.
class SMSOTPSender {
public:
    virtual ~SMSOTPSender() = default;
    [[nodiscard]] virtual boost::asio::awaitable<Status> Send(SMSOTPNotification notification) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<Status> SendMegafon(MegafonSMSOTPNotification notification) = 0;
};

}  // namespace mno::notifier
