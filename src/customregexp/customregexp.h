// The service's compiled patterns, built once and shared read-only.
//
// Matching finds a match anywhere in the text; the patterns' own "^" and "$"
// anchor them to the start and the end. "\d" means the ASCII digits only.
#pragma once

#include <string_view>

namespace mno::customregexp {

// "^[A-Za-z0-9-._~]{43,128}$": a PKCE code challenge or verifier (RFC 7636).
inline constexpr std::string_view kCodeChallengePattern = "^[A-Za-z0-9-._~]{43,128}$";
// "MSISDN:" with 5 to 15 digits and nothing else, or any text starting with "PCR:" or "ENCR_MSISDN:".
inline constexpr std::string_view kLoginHintPattern = R"(^(MSISDN:\d{5,15}$|PCR:.*|ENCR_MSISDN:.*))";

bool MatchCodeChallenge(std::string_view text);
bool MatchLoginHint(std::string_view text);

}  // namespace mno::customregexp
