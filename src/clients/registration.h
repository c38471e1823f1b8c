// Dynamic client registration (RFC 7591): from a registration request's body
// to the new client's record and the 201 reply. Pure: the caller checks the
// initial access token, stores the record (Registry::Put) and answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace mno::clients {

// A refused registration (RFC 7591 §3.2.2): code is "invalid_redirect_uri"
// or "invalid_client_metadata"; the message is the error_description.
class RegistrationError final : public ErrorNode {
  public:
    RegistrationError(std::string code, std::string description)
        : ErrorNode(std::move(description)), code_(std::move(code)) {}
    const std::string& Code() const { return code_; }

  private:
    std::string code_;
};

struct Registration {
    std::string clientId;
    std::string recordJson;  // the record to store, secret in clear
    std::string replyBody;   // the 201 body
};

// Reads body (a JSON object of client metadata with the names of the clients
// file; metadata this service does not use is ignored, and so is a
// client-chosen client_id or client_secret), makes a client id ("dyn-" and 22
// random base64url characters) and, when the method or an HS256 request
// object needs one, a secret (32 random bytes, base64url). The reply holds
// client_id, client_secret (when made), client_id_issued_at (issuedAt,
// seconds since the epoch), client_secret_expires_at 0, then every metadata
// member of the stored record (defaults included). Errors carry a
// RegistrationError.
[[nodiscard]] Result<Registration> Register(std::string_view body, std::int64_t issuedAt);

}  // namespace mno::clients
