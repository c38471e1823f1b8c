// Reading HTTP Basic client credentials (RFC 7617) from a request; the key-set
// and token endpoints check them against the client (repository/client.h).
#pragma once

#include <optional>
#include <string>

#include "common/form.h"
#include "httpserver/message.h"
#include "repository/client.h"

namespace mno::endpoints {

// The credentials of the "Authorization" header: scheme "Basic" in any letter
// case, standard base64 of "user:password". Absent when missing or malformed.
std::optional<repository::BasicCredentials> ReadBasicAuth(const httpserver::Request& req);

// What a request's body says about its client's authentication.
struct ClientCredentials {
    std::string clientID;
    std::string secret;  // client_secret
    std::string assertionType;
    std::string assertion;

    // The members given, as the form the client authenticator reads.
    [[nodiscard]] form::Values Form() const;
};

// The credentials of a form body (none for other bodies); clientID as read.
// form is the body's as ReadBodyForm read it.
[[nodiscard]] ClientCredentials BodyCredentials(const Result<form::Values>& form, std::string clientID);

// The client a request names before it is authenticated: the Basic user (as
// sent, or form-url-decoded when that names no client), else the body's
// client_id, else the iss of its client assertion (read, not verified).
[[nodiscard]] std::string NamedClient(const std::optional<repository::BasicCredentials>& basic,
                                      const ClientCredentials& body);

}  // namespace mno::endpoints
