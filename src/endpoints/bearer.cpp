/*
 * Takes a bearer token out of the Authorization header and, for a header that gave none, builds
 * the error by reading that header again.
 */
#include "endpoints/bearer.h"

#include "common/text.h"
#include "diagnosis/checks.h"
#include "mcerror/mcerror.h"

namespace mno::endpoints {

std::optional<std::string> ReadBearerToken(const httpserver::Request& req) {
    constexpr std::string_view kScheme = "Bearer";
    const std::string_view header = req.Header("Authorization");
    // For "Bearer abc" the scheme is at 0 and the rest is " abc", trimmed below to "abc". The
    // search covers the whole rest, so a token that itself contains "Bearer" is refused too.
    const std::size_t at = header.find(kScheme);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = header.substr(at + kScheme.size());
    if (rest.find(kScheme) != std::string_view::npos) return std::nullopt;
    return std::string(text::TrimSpace(rest));
}

Error BearerUnreadable(const httpserver::Request& req) {
    namespace checks = diagnosis::checks;
    const std::string_view header = req.Header("Authorization");
    Error invalid = mcerror::NewInvalidTokenError("invalid token");
    // An empty header value is diagnosed as a missing token, not as a wrong scheme.
    if (header.empty())
        return diagnosis::Diagnose(invalid, checks::kTokenMissing, "Authorization: Bearer <access_token>",
                                   "");
    // What the header begins with, never the credential after it.
    const std::string scheme(header.substr(0, header.find(' ')));
    return diagnosis::Diagnose(invalid, checks::kTokenScheme, "Bearer <access_token>", scheme + " ...");
}

}  // namespace mno::endpoints
