// Request objects of the server-initiated flow: checking the signature of the
// client's compact JWT and reading its claims.
//
// A request object is signed either with the client secret (HS256) or with an
// RSA key that the client publishes in its key set (RS256, selected by the
// header's "kid"). Keys fetched from the key set are kept in a shared expiring
// cache under "<client id>_<kid>". A fetch that finds no key for its kid is
// remembered with the key set it got for a minute on the cache's clock: kids
// not cached meanwhile are looked up there without fetching, so unknown kids
// cost at most one fetch a minute (concurrent ones share one transfer). No
// claim value
// is judged here (see mcrequest/validate.h) and no time claim is checked.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/expiring_cache.h"
#include "crypt/key.h"
#include "logger/logger.h"
#include "mcrequest/records.h"
#include "repository/client.h"

namespace mno::keyset {
class Fetcher;
}
namespace mno::clients {
struct Client;
}

namespace mno::requestobject {

// The client's public signing keys: Key holds the key of whatever kind the JWK
// gave, Alg the JWK's "alg" (empty when absent).
using PublicKeyCache = ExpiringCache<crypt::PublicKey>;

class Service {
  public:
    virtual ~Service() = default;

    // Verifies requestObject and returns its claims. Every failure is an
    // MCError made by NewInvalidRequestError (400, "invalid_request");
    // failures of form and signature are logged here at warning level, the
    // error names them only as "unable to verify request object". A key-set
    // fetch runs under the awaiting coroutine's cancellation: cancelling the
    // inbound request aborts it. Safe to call from many coroutines at once.
    [[nodiscard]] virtual boost::asio::awaitable<Result<mcrequest::RequestObjectClaims>>
    GetServiceProviderClaims(std::string requestObject) = 0;

    // The same for a client of the clients table: signed with its secret
    // (HS256) or a key of its jwks_uri (RS256, PS256, ES256), in its
    // request_object_signing_alg when it registered one.
    [[nodiscard]] virtual boost::asio::awaitable<Result<mcrequest::RequestObjectClaims>>
    GetServiceProviderClaims(std::string requestObject, const clients::Client& client) = 0;
};

// client: the configured client (ID, Secret and JWKSURI are read; an empty
// Secret refuses every HS256 request object);
// publicKeyCache: created by the caller with the key lifetime as its default
// lifetime; every key is stored with that default.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> logger, repository::Client client,
                                    std::shared_ptr<keyset::Fetcher> fetcher,
                                    std::shared_ptr<PublicKeyCache> publicKeyCache);

}  // namespace mno::requestobject
