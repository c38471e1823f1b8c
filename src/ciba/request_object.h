// Signed backchannel authentication requests: a client's request object,
// verified and read into its claims.
//
// The signature decides first. The header's alg must be the client's
// registered request_object_signing_alg, or one of RS256, PS256, ES256 and
// HS256 when none is registered ("none" and every other name are refused).
// HS256 is checked with the client's secret; the others with a key of the
// client's jwks_uri: the key the header's kid names, else the only key of the
// alg's type (a JWK whose "use" or "alg" says otherwise does not count).
// Key sets come through the keyset fetcher (concurrent fetches of one URL
// share a transfer, a cancelled caller stops waiting); a key found by kid is
// kept in the key cache under "<jwks_uri>#<kid>" (with "#unchecked" for a client that does not check TLS),
// the key of the client authenticator's cache, so that both may share one.
//
// Then the claims (RFC 7519 §4.1, with 60 s leeway each way): iss is the
// client id; aud is, or contains, the issuer; exp is present and not past;
// iat and nbf are present and not in the future; jti is present and accepted
// once per client until exp. The request's own parameters are not judged
// here (see backchannel_request.h).
//
// Every refusal is the catalogue's invalid_request with a diagnosis naming
// the rule (the ciba_request_object* checks).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "clientauth/client_keys.h"
#include "clientauth/jti_store.h"
#include "clients/client.h"
#include "common/error.h"
#include "common/expiring_cache.h"
#include "common/time_source.h"
#include "crypt/key.h"
#include "crypt/signature.h"

namespace mno::keyset {
class Fetcher;
}

namespace mno::ciba {

inline constexpr std::chrono::seconds kRequestObjectLeeway{60};

class RequestObjectVerifier {
  public:
    // jtis: the request objects' own store (an assertion and a request object
    // of one client may carry the same jti). keyCache may be null (every
    // RS256, PS256 or ES256 request object fetches the key set).
    RequestObjectVerifier(std::shared_ptr<keyset::Fetcher> fetcher, clientauth::JtiStore& jtis,
                          const TimeSource& time, std::shared_ptr<ExpiringCache<crypt::PublicKey>> keyCache);

    // The claims of client's requestObject, signed and addressed to issuer.
    // Only a key-set fetch waits, under the caller's cancellation and the
    // outbound client's limits. Safe from many coroutines at once.
    [[nodiscard]] boost::asio::awaitable<Result<boost::json::object>> Verify(const clients::Client& client,
                                                                             std::string requestObject,
                                                                             std::string issuer) const;

  private:
    [[nodiscard]] boost::asio::awaitable<Result<crypt::KeyHandle>> ClientKey(const clients::Client& client,
                                                                             std::string kid,
                                                                             crypt::SigAlg alg) const;
    [[nodiscard]] Status Claims(const clients::Client& client, const boost::json::object& claims,
                                const std::string& issuer) const;

    clientauth::JtiStore& jtis_;
    const TimeSource& time_;
    const clientauth::ClientKeys keys_;
};

}  // namespace mno::ciba
