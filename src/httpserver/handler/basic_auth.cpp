/*
 * Reads client credentials from a request and checks them against the configured client.
 * ReadBasicAuth only parses; MatchesClient and SecretMatches decide, each trying the text as sent
 * and its form-decoded reading through SecureEquals.
 */
#include "httpserver/handler/basic_auth.h"

#include <openssl/crypto.h>

#include "common/form.h"
#include "common/text.h"
#include "crypt/base64.h"

namespace mno::handler {

std::optional<BasicCredentials> ReadBasicAuth(const httpserver::Request& req) {
    const std::string_view header = req.Header("Authorization");
    constexpr std::string_view kPrefix = "Basic ";
    // The length test comes first, so a bare "Basic" without its space is refused. "basic abc"
    // passes, as case is ignored.
    if (header.size() < kPrefix.size() || !text::EqualsIgnoreCase(header.substr(0, kPrefix.size()), kPrefix)) {
        return std::nullopt;
    }
    auto decoded = crypt::Base64StdDecode(header.substr(kPrefix.size()));
    if (!decoded) return std::nullopt;
    // The first colon splits the pair, so "id:a:b" gives user "id" and password "a:b". An empty
    // user or password is accepted here and left to the comparison.
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool SecureEquals(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must never
    // reach the final comparison.
    if (a.size() != b.size()) {
        // Compare anyway so that the time spent does not depend on where they differ.
        (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
        return false;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// The credentials as sent and, when both parts decode, form-url-decoded.
std::pair<BasicCredentials, std::optional<BasicCredentials>> Readings(const BasicCredentials& creds) {
    auto user = form::QueryUnescape(creds.user);
    auto password = form::QueryUnescape(creds.password);
    // A part that fails to decode drops only the second reading, so a secret sent unencoded can
    // still match as it stands.
    if (!user || !password) return {creds, std::nullopt};
    return {creds, BasicCredentials{std::move(*user), std::move(*password)}};
}

}  // namespace

bool MatchesClient(const BasicCredentials& creds, const repository::Client& client) {
    const auto [raw, decoded] = Readings(creds);
    // Both readings are always compared, so that the time does not tell which one matched.
    const bool rawOK = SecureEquals(raw.user, client.ID) & SecureEquals(raw.password, client.Secret);
    bool decodedOK = false;
    // The single & evaluates both sides; && would skip the secret after a wrong id and show in the
    // timing. Id and secret must match within the same reading.
    if (decoded) decodedOK = SecureEquals(decoded->user, client.ID) & SecureEquals(decoded->password, client.Secret);
    return rawOK || decodedOK;
}

// The user is not compared, yet it must still decode for the decoded password to be tried.
bool SecretMatches(const BasicCredentials& creds, const repository::Client& client) {
    const auto [raw, decoded] = Readings(creds);
    const bool rawOK = SecureEquals(raw.password, client.Secret);
    const bool decodedOK = decoded && SecureEquals(decoded->password, client.Secret);
    return rawOK || decodedOK;
}

}  // namespace mno::handler
