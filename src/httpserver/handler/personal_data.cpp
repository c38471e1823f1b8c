/*
 * Gets the access token out of a request and, when that or the later claim fails, works out the
 * reason. ReadBearerToken parses the Authorization header; if it gives nothing, BearerUnreadable
 * looks at the same header again to tell a missing one from a wrong scheme. When the stores refuse
 * a token that was read, TokenRefused asks them for its fate. Both error builders start from the
 * same "invalid token" error and differ only in the diagnosis attached.
 */
#include "httpserver/handler/personal_data.h"

#include <algorithm>

#include "common/text.h"
#include "diagnosis/checks.h"
#include "mcerror/mcerror.h"

namespace mno::handler {

std::optional<std::string> ReadBearerToken(const httpserver::Request& req) {
    constexpr std::string_view kScheme = "Bearer";
    const std::string_view header = req.Header("Authorization");
    // For "x Bearer abc" the match is at 2, so the rest starts at 2 + 6 = 8 and trims to "abc".
    const std::size_t at = header.find(kScheme);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = header.substr(at + kScheme.size());
    // The search covers the token too, so a token that itself contains "Bearer" is refused.
    if (rest.find(kScheme) != std::string_view::npos) return std::nullopt;
    return std::string(text::TrimSpace(rest));
}

Error BearerUnreadable(const httpserver::Request& req) {
    namespace checks = diagnosis::checks;
    const std::string_view header = req.Header("Authorization");
    Error invalid = mcerror::NewInvalidTokenError("invalid token");
    if (header.empty())
        return diagnosis::Diagnose(invalid, checks::kTokenMissing, "Authorization: Bearer <access_token>",
                                   "");
    // What the header begins with, never the credential after it.
    const std::string scheme(header.substr(0, header.find(' ')));
    return diagnosis::Diagnose(invalid, checks::kTokenScheme, "Bearer <access_token>", scheme + " ...");
}

Error TokenRefused(const state::Stores& stores, state::GrantUse use, std::string_view token) {
    namespace checks = diagnosis::checks;
    Error invalid = mcerror::NewInvalidTokenError("invalid token");
    const std::string masked = text::Mask(token);
    // A compact JWS is an ID token: access tokens are opaque.
    if (token.starts_with("eyJ") && std::count(token.begin(), token.end(), '.') == 2)
        return diagnosis::Diagnose(invalid, checks::kTokenIsIDToken, "the access_token", "a JWT " + masked);
    switch (stores.FateOfToken(use, token)) {
        case state::TokenFate::Expired:
            return diagnosis::Diagnose(invalid, checks::kTokenExpired, std::nullopt, masked);
        case state::TokenFate::Used:
        case state::TokenFate::Live:  // taken by a concurrent request
            return diagnosis::Diagnose(invalid, checks::kTokenUsed, std::nullopt, masked);
        case state::TokenFate::WrongScope:
            return diagnosis::Diagnose(invalid, checks::kTokenScope,
                                       "a token granted for a personal-data scope", masked);
        // Shares the return after the switch, which also serves a value that no case lists.
        case state::TokenFate::Unknown:
            break;
    }
    return diagnosis::Diagnose(invalid, checks::kTokenUnknown, std::nullopt, masked);
}

std::string_view PersonalDataContentType(config::DataFormat format) {
    // Only JSON is tested for, so a format added later gets "application/jwt" unless this line
    // changes.
    return format == config::DataFormat::JSON ? "application/json; charset=utf-8" : "application/jwt";
}

}  // namespace mno::handler
