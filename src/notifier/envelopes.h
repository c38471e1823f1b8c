// Notifications as the notifier holds them: a body with its destination, and
// the interfaces of the senders that put them on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "mcrequest/records.h"

namespace mno::notifier {

// Faults a test subscriber asks its token or error notification to have.
struct Faults {
    bool Duplicate = false;      // posted twice
    bool WrongBearer = false;    // a bearer token that is not the client's
    bool MissingBearer = false;  // no Authorization header
    bool MalformedBody = false;  // a body that is neither valid JSON nor a valid form

    bool Any() const { return Duplicate || WrongBearer || MissingBearer || MalformedBody; }
};

// Why a notification carries an error, for the console (never sent): a token
// notification has none.
enum class ErrorCause : std::uint8_t {
    None,
    Denied,         // the subscriber denied (a test subscriber's decision, the handset)
    Scenario,       // a test subscriber's scenario chose the error
    ErrorMode,      // ERROR_MODE drew it
    SMSOTPTimeout,  // the SMS OTP code was not confirmed in time
    Shutdown,       // the service stopped before it was due
};

// The body a notification is posted with: the operator's (its members, in the
// encoding the settings choose), or a backchannel client's, always JSON: a
// push of the token set or the error ({"auth_req_id", ...}), or a ping
// ({"auth_req_id"} alone, the client then polls).
enum class Style : std::uint8_t { Operator, BackchannelPush, BackchannelPing };

// Only MCRequest is posted; URI is where to and ClientToken the bearer token.
// Subscriber, Faults and Cause are never sent: they say whom the notification
// is for, how a test subscriber wants it damaged and why it carries an error. Envelopes are held by value:
// every delivery owns its copy.
struct Notification {
    mcrequest::Notification MCRequest;
    std::string URI;
    std::string ClientToken;
    std::string Subscriber;
    notifier::Faults Faults;
    ErrorCause Cause = ErrorCause::None;
    notifier::Style Style = Style::Operator;
    // Whether the client's TLS certificate is checked; unset: as the outbound client was made.
    std::optional<bool> VerifyTLS;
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
    [[nodiscard]] virtual boost::asio::awaitable<Status> SendMegafon(
        MegafonSMSOTPNotification notification) = 0;
};

}  // namespace mno::notifier
