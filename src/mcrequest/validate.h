// The rules that requests of the two flows must meet before anything is stored
// or sent: the redirect flow's authorization and token requests, the
// server-initiated flow's outer request and request-object claims, and the SMS
// OTP confirmation. Each rule set runs its rules in a fixed order and the first
// failing one decides; its error is an MCError of the catalogue, in the form
// the step answers with (a redirect back to the client, or JSON).
// Comparisons are exact and case-sensitive. Nothing here changes state; safe
// from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/form.h"
#include "config/modes.h"
#include "mcrequest/records.h"
#include "repository/client.h"

namespace mno::mcrequest {

// ---- the encrypted-MSISDN login hint, shared by both flows ----

// Why an "ENCR_MSISDN:" hint could not be read.
enum class EncryptedMSISDNFailure {
    NoKey,         // the client's enc-MSISDN private key is not set
    DecryptFailed  // the text between the first and second ":" does not decrypt
};

// For a hint "ENCR_MSISDN:<ciphertext>[:...]": the decrypted digits, or why
// not; for any other hint: nullopt (nothing to check).
[[nodiscard]] std::optional<std::expected<std::string, EncryptedMSISDNFailure>> DecryptLoginHint(
    std::string_view loginHint, const repository::Client& client);

// ---- redirect flow ----

struct AuthorizationRules {
    const repository::Client& client;
    std::function<bool(std::string_view)> isSupportedScope;  // one space-separated value
    bool checkLoginHint = true;                              // false with SEAM_OK: any login hint is taken
    std::string_view scopesSupported = {};                   // the supported scopes, for a diagnosis
};

// The authorization request of a query. The redirect URI is checked first
// (its failures are JSON: there is nowhere to redirect to); every later
// failure goes back to it as a redirect, except a login hint of the wrong form
// (JSON). MNOHost and Time are left for the caller.
[[nodiscard]] Result<DIAuth> ValidateAuthorization(const form::Values& query,
                                                   const AuthorizationRules& rules);

// A token request and the Basic credentials that came with it. Without a code
// verifier the client authenticates with its secret; a client that sends a
// verifier and Basic credentials but no client_id in the body (RFC 9700)
// authenticates with the credentials too. On success ClientID is set.
[[nodiscard]] Result<Token> ValidateTokenRequest(Token token,
                                                 const std::optional<repository::BasicCredentials>& creds,
                                                 const repository::Client& client);

// True when a code verifier answers the stored challenge (RFC 7636): its
// SHA-256 in base64url (s256) or the verifier itself (plain), compared in
// constant time.
[[nodiscard]] bool CodeVerifierMatches(std::string_view verifier, std::string_view challenge, bool s256);

// ---- server-initiated flow ----

// The outer SI authorization request: client_id, scope, response_type and
// request present.
[[nodiscard]] Status ValidateSIRequest(const SIAuth& request);

// Holds claims against the outer request (its ClientID, Scope, ResponseType
// and MNOHost) and the configured client (ID, NotificationURI,
// EncMSISDNPrivateKey); errors are 400 "invalid_request" or "access_denied".
[[nodiscard]] Status Validate(const RequestObjectClaims& claims, const SIAuth& request,
                              const repository::Client& client);

// ---- SMS OTP confirmation ----

// A confirmation request read from its body: verify_code present, and with the
// pure-megafon variant auth_req_id too.
[[nodiscard]] Status ValidateConfirmation(const VerifySMSOTP& posted, config::OperatorVariant variant);

}  // namespace mno::mcrequest
