// A client's keys, as the service reads the JWTs a client signs (client
// assertions, backchannel request objects): the key of the client's jwks_uri
// that checks an algorithm, found by kid, else the only key of its type. A
// key found by kid is kept in a key cache under "<jwks_uri>#<kid>" (with
// "#unchecked" appended for a client that does not check TLS certificates, so
// that such a key serves only clients that do not check either).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "clients/client.h"
#include "common/error.h"
#include "common/expiring_cache.h"
#include "common/time_source.h"
#include "crypt/jwk.h"
#include "crypt/key.h"
#include "crypt/signature.h"

namespace mno::keyset {
class Fetcher;
}

namespace mno::clientauth {

// Keys taken from clients' key sets, under "<jwks_uri>#<kid>" ("#unchecked" appended for a client with
// tls_verify off).
using ClientKeyCache = ExpiringCache<crypt::PublicKey>;

// Why no key could be had, for the caller's diagnosis: what was looked for,
// what was found, and the cause underneath.
struct KeyFailure {
    std::string expected;
    std::string received;
    std::string cause;
};

class ClientKeys {
  public:
    // keyCache may be null (every lookup fetches; concurrent fetches of one URL share a transfer).
    ClientKeys(std::shared_ptr<keyset::Fetcher> fetcher, std::shared_ptr<ClientKeyCache> keyCache);

    // The key of client's jwks_uri that checks alg. Only the fetch waits,
    // under the caller's cancellation and the outbound client's limits.
    [[nodiscard]] boost::asio::awaitable<std::expected<crypt::KeyHandle, KeyFailure>> Get(
        const clients::Client& client, std::string kid, crypt::SigAlg alg) const;

  private:
    const std::shared_ptr<keyset::Fetcher> fetcher_;
    const std::shared_ptr<ClientKeyCache> keyCache_;
};

// A claim of seconds since the epoch: nullopt when absent, an error when not a finite number.
[[nodiscard]] Result<std::optional<double>> ClaimSeconds(const boost::json::object& claims,
                                                         std::string_view name);

// The time source's wall clock in seconds since the epoch.
[[nodiscard]] double WallSeconds(const TimeSource& time);

}  // namespace mno::clientauth
