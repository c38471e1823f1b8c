// Fetching a peer's public key from its key set over HTTP.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "crypt/key.h"
#include "httphelper/client.h"

namespace mno::crypt {

// GETs the key set at url once through client (no retry, no cache: callers
// cache) and returns the first key, in document order, whose "use" equals
// usage exactly (a key without "use" has the empty use), with its "alg".
// Cancelling the awaiting coroutine cancels the request.
// Errors:
//  - transport failure, status other than 200, or a body that is not a key
//    set: "crypt service, fail fetch JWKSURI: <url>, error: <cause>";
//  - the selected key is not RSA (later keys are not tried):
//    "crypt service, failed to create public key from jwks, error: <cause>";
//  - no key of that use: "crypt, GetPublicKey, err: unable to find key with
//    use: <usage>", wrapping ErrKeyNotFound.
boost::asio::awaitable<Result<PublicKey>> GetPublicKey(std::string url, std::string usage,
                                                       httphelper::Client& client);

}  // namespace mno::crypt
