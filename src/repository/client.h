// The one service-provider client that the service knows, filled once at
// start, and how a caller proves to be it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypt/key.h"

namespace mno::repository {

struct Client {
    std::string ID;
    std::string Secret;  // empty: no credentials authenticate the client
    std::string JWKSURI;
    std::string NotificationURI;
    std::string RedirectURI;
    bool SSLVerificationEnabled = false;
    crypt::KeyHandle EncMSISDNPublicKey;   // empty when its setting did not parse
    crypt::KeyHandle EncMSISDNPrivateKey;  // empty when its setting did not parse
    // More redirect URIs a client of the clients table registered (RedirectURI is the first).
    std::vector<std::string> MoreRedirectURIs;
    // A poll client of the clients table: nothing is sent to it, so its
    // request objects may leave out the notification members.
    bool PollsForResult = false;

    // True when uri is one of the client's redirect URIs, exactly.
    [[nodiscard]] bool AcceptsRedirectURI(std::string_view uri) const;
    // The registered redirect URIs as one text, for a diagnosis.
    [[nodiscard]] std::string RedirectURIsText() const;
};

// HTTP Basic client credentials (RFC 7617) as sent.
struct BasicCredentials {
    std::string user;
    std::string password;
};

// True when the credentials name the configured client. Clients form-url-encode
// the id and secret before the Basic encoding (RFC 6749 section 2.3.1), so a
// pair matches either exactly as sent or after form-url-decoding both parts.
// Comparisons take constant time; an empty secret matches nothing.
[[nodiscard]] bool MatchesClient(const BasicCredentials& creds, const Client& client);

// The password check alone, with the same two readings as MatchesClient.
[[nodiscard]] bool SecretMatches(const BasicCredentials& creds, const Client& client);

}  // namespace mno::repository
