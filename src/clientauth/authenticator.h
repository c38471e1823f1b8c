// Client authentication at the token and backchannel endpoints: which client
// sends the request, proven by its registered method.
//
// Methods: client_secret_basic (HTTP Basic), client_secret_post (client_id
// and client_secret in the body), client_secret_jwt (an HS256 assertion with
// the client's secret), private_key_jwt (an RS256, PS256 or ES256 assertion
// with a key of the client's jwks_uri, found by kid, else the only key of the
// right type), none (client_id alone; the caller must then require PKCE).
// A client is accepted only with its registered method, and a request may
// use one method only. The configured client also keeps what it always
// could: client_id with a PKCE code_verifier and no secret.
//
// Assertions (RFC 7523 §3): iss and sub are the client id; aud is, or
// contains, the endpoint's URL or the issuer; exp is required and not past,
// iat (when present) not in the future, each with 60 s leeway; jti is
// required and accepted once per client until the assertion expires (plus
// the leeway). The signature is verified before any claim is believed
// beyond iss, which only names the client whose key checks it.
//
// Every refusal is the catalogue's invalid_client (mcerror's
// NewInvalidClientError) carrying a diagnosis (diagnosis/checks.h) that says
// which rule failed; at the backchannel endpoint the caller answers 401.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "clientauth/client_keys.h"
#include "clientauth/jti_store.h"
#include "clients/registry.h"
#include "common/error.h"
#include "common/expiring_cache.h"
#include "common/form.h"
#include "common/time_source.h"
#include "crypt/key.h"
#include "repository/client.h"

namespace mno::keyset {
class Fetcher;
}

namespace mno::clientauth {

inline constexpr std::string_view kJwtBearerAssertionType =
    "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
inline constexpr std::chrono::seconds kLeeway{60};

struct Input {
    const form::Values& form;                           // the body's form values
    std::optional<repository::BasicCredentials> basic;  // the Authorization header's, if any
    std::string endpointUrl;                            // this endpoint's URL, as an aud
    std::string issuer;                                 // the discovered issuer, as an aud
};

struct Authenticated {
    std::shared_ptr<const clients::Client> client;
    clients::AuthMethod method = clients::AuthMethod::ClientSecretBasic;
    // No credential was proven (method none, or the configured client's
    // client_id with a code_verifier): the exchange must verify PKCE.
    bool pkceRequired = false;
};

class Authenticator {
  public:
    // keyCache may be null (every private_key_jwt assertion fetches the key
    // set; concurrent fetches of one URL share a transfer).
    Authenticator(const clients::Registry& registry, std::shared_ptr<keyset::Fetcher> fetcher, JtiStore& jtis,
                  const TimeSource& time, std::shared_ptr<ClientKeyCache> keyCache = nullptr);

    // Who sent the request. Only a private_key_jwt assertion waits (for the
    // key set, under the caller's cancellation, bounded by the outbound
    // client's limits). Safe from many coroutines at once.
    [[nodiscard]] boost::asio::awaitable<Result<Authenticated>> Authenticate(const Input& input) const;

  private:
    [[nodiscard]] boost::asio::awaitable<Result<Authenticated>> Assertion(const Input& input) const;
    [[nodiscard]] boost::asio::awaitable<Result<crypt::KeyHandle>> ClientKey(const clients::Client& client,
                                                                             std::string kid,
                                                                             crypt::SigAlg alg) const;

    const clients::Registry& registry_;
    JtiStore& jtis_;
    const TimeSource& time_;
    const ClientKeys keys_;
};

}  // namespace mno::clientauth
