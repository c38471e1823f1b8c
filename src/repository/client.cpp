/*
 * Checks Basic credentials against a client's id and secret, and redirect URIs against its
 * registered ones. Both credential checks refuse an empty stored secret first, then accept if
 * either reading from Readings, raw or decoded, matches.
 */
#include "repository/client.h"

#include <optional>
#include <utility>

#include "common/form.h"
#include "crypt/compare.h"

namespace mno::repository {
namespace {

using crypt::SecureEquals;

// The credentials as sent and, when both parts decode, form-url-decoded.
std::pair<BasicCredentials, std::optional<BasicCredentials>> Readings(const BasicCredentials& creds) {
    auto user = form::QueryUnescape(creds.user);
    auto password = form::QueryUnescape(creds.password);
    // One undecodable part drops the whole decoded reading, so a decoded user is never paired with
    // a raw password.
    if (!user || !password) return {creds, std::nullopt};
    return {creds, BasicCredentials{std::move(*user), std::move(*password)}};
}

}  // namespace

bool MatchesClient(const BasicCredentials& creds, const Client& client) {
    if (client.Secret.empty()) return false;
    const auto [raw, decoded] = Readings(creds);
    // Both readings are always compared, so that the time does not tell which one matched.
    const bool rawOK = SecureEquals(raw.user, client.ID) & SecureEquals(raw.password, client.Secret);
    // The single & above and below runs both comparisons even when the user differs, where &&
    // would skip the password.
    bool decodedOK = false;
    if (decoded)
        decodedOK = SecureEquals(decoded->user, client.ID) & SecureEquals(decoded->password, client.Secret);
    return rawOK || decodedOK;
}

bool SecretMatches(const BasicCredentials& creds, const Client& client) {
    if (client.Secret.empty()) return false;
    const auto [raw, decoded] = Readings(creds);
    const bool rawOK = SecureEquals(raw.password, client.Secret);
    // decoded is tested first because an empty optional must not be dereferenced.
    const bool decodedOK = decoded && SecureEquals(decoded->password, client.Secret);
    return rawOK || decodedOK;
}

bool Client::AcceptsRedirectURI(std::string_view uri) const {
    if (uri == RedirectURI) return true;
    for (const auto& more : MoreRedirectURIs) {
        if (uri == more) return true;
    }
    return false;
}

std::string Client::RedirectURIsText() const {
    if (MoreRedirectURIs.empty()) return RedirectURI;
    // URIs a, b and c give "one of: a, b, c".
    std::string out = "one of: " + RedirectURI;
    for (const auto& more : MoreRedirectURIs) out += ", " + more;
    return out;
}

}  // namespace mno::repository
