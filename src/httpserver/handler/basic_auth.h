// HTTP Basic client credentials (RFC 7617), shared by the key-set and token endpoints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "httpserver/message.h"
#include "repository/client.h"

namespace mno::handler {

struct BasicCredentials {
    std::string user;
    std::string password;
};

// The credentials of the "Authorization" header: scheme "Basic" in any letter
// case, standard base64 of "user:password". Absent when missing or malformed.
std::optional<BasicCredentials> ReadBasicAuth(const httpserver::Request& req);

// Constant-time comparison of two texts.
bool SecureEquals(std::string_view a, std::string_view b);

// True when the credentials name the configured client. Clients form-url-encode
// the id and secret before the Basic encoding (RFC 6749 section 2.3.1), so a
// pair matches either exactly as sent or after form-url-decoding both parts.
bool MatchesClient(const BasicCredentials& creds, const repository::Client& client);

// The password check alone, with the same two readings as MatchesClient.
bool SecretMatches(const BasicCredentials& creds, const repository::Client& client);

}  // namespace mno::handler
