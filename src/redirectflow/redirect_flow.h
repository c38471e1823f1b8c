// The redirect flow's domain steps: an authorization request becomes a code
// (or, in error mode, a random protocol error) sent back to the client's
// redirect URI; a token request redeems the code for an access token and a
// signed ID token, and stores the token's grant for premium info and KYC match.
//
// No HTTP here: the endpoints read the request, call a step and write its
// result; every failure carries its error point for the one error sender.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/failure.h"
#include "common/form.h"
#include "common/time_source.h"
#include "config/config.h"
#include "crypt/key.h"
#include "idtoken/idtoken.h"
#include "logger/logger.h"
#include "mcrequest/records.h"
#include "repository/client.h"

namespace mno::clients {
class Registry;
struct Client;
}  // namespace mno::clients
namespace mno::diagnosis {
struct Diagnosis;
}
namespace mno::signing {
class KeyRing;
}
namespace mno::personaldata {
class Store;
}
namespace mno::scenario {
class Table;
class Policy;
}  // namespace mno::scenario
namespace mno::state {
class Stores;
}

namespace mno::redirectflow {

// What the authorization endpoint answers: a redirect, or (for a test
// subscriber whose decision is "ask") the subscriber's handset page.
struct AuthorizeReply {
    std::string location;     // the redirect target; empty when a page is shown
    std::string handsetPage;  // HTML
    // Why the redirect carries an error (a scenario's, the error mode's, the
    // state budget's); null for a code or a page.
    std::shared_ptr<const diagnosis::Diagnosis> diagnosis;
};

struct TokenReply {
    std::string accessToken;
    std::string idToken;
    std::int64_t expiresIn = 0;
    std::string correlationID;  // empty: left out
    std::string jwksURI;        // empty: left out (only a KYC scope names it)
};

// Read-only after start-up; safe from any thread.
class Flow {
  public:
    // client: the configured client. clients (optional): the clients table,
    // whose clients an authorization request may name. keys (optional): what
    // signs ID tokens, by the client's algorithm; without it signingKey signs
    // RS256 as "sigKey".
    Flow(std::shared_ptr<logger::Logger> logger, std::shared_ptr<const config::EnvConfig> config,
         repository::Client client, std::shared_ptr<const personaldata::Store> dataStore,
         state::Stores& stores, crypt::KeyHandle signingKey, const TimeSource& time,
         std::shared_ptr<const scenario::Table> scenarios,
         std::shared_ptr<const clients::Registry> clients = nullptr,
         std::shared_ptr<const signing::KeyRing> keys = nullptr);

    // The authorization endpoint's step: the location to redirect to, with a
    // new code, or with a drawn error in error mode, or with the server error
    // while the state budget is used up. A test subscriber gets what its
    // scenario says: an error, access_denied (deny, ignore), or its handset
    // page (ask), after every check of the request. mnoHost is the origin the
    // request came in under.
    [[nodiscard]] Outcome<AuthorizeReply> Authorize(const form::Values& query, std::string mnoHost) const;

    // The answer of a handset page: a code (approve) or access_denied, by
    // redirect; the page is good for one answer within the code's lifetime.
    [[nodiscard]] Outcome<AuthorizeReply> Decide(std::string_view handsetID, bool approve) const;

    // The token endpoint's step for the configured client, after the request body was read.
    [[nodiscard]] Outcome<TokenReply> Token(mcrequest::Token request,
                                            const std::optional<repository::BasicCredentials>& creds,
                                            const std::string& mnoHost) const;

    // The same for a client of the clients table that the endpoint
    // authenticated: it redeems only its own codes, with the redirect URI they
    // were issued for, and with PKCE when its method proves nothing.
    [[nodiscard]] Outcome<TokenReply> TokenFor(mcrequest::Token request, const clients::Client& client,
                                               bool pkceRequired, const std::string& mnoHost) const;

  private:
    // What a test subscriber's scenario makes of an accepted authorization.
    Outcome<AuthorizeReply> scripted(mcrequest::DIAuth a, const scenario::Policy& policy,
                                     std::string_view loginHint) const;
    Outcome<AuthorizeReply> issueCode(mcrequest::DIAuth a) const;
    // Redeems a checked token request's code; client null: the configured client.
    Outcome<TokenReply> redeem(const mcrequest::Token& token, const clients::Client* client,
                               bool pkceRequired, const std::string& mnoHost) const;
    // What signs the ID token of client (null: the configured client, RS256).
    idtoken::Signer signer(const clients::Client* client) const;
    std::string handsetPage(const std::string& id, const mcrequest::DIAuth& a) const;
    std::string successLocation(const std::string& code, const mcrequest::DIAuth& a) const;
    std::string errorLocation(const mcrequest::DIAuth& a, std::string_view type,
                              std::string_view description) const;

    const std::shared_ptr<logger::Logger> logger_;
    const std::shared_ptr<const config::EnvConfig> config_;
    const repository::Client client_;
    const std::shared_ptr<const personaldata::Store> dataStore_;
    state::Stores& stores_;
    const crypt::KeyHandle signingKey_;
    const TimeSource& time_;
    const std::shared_ptr<const scenario::Table> scenarios_;
    const std::shared_ptr<const clients::Registry> clients_;
    const std::shared_ptr<const signing::KeyRing> keys_;
    const std::string scopesSupported_;  // for the scope check's diagnosis
};

}  // namespace mno::redirectflow
