// Fetching peers' key sets over HTTP: the one place that does it, for request
// objects and for personal data alike.
//
// Concurrent fetches of the same URL share one transfer: the first caller
// starts it, later callers wait for its result. A caller that is cancelled
// (its inbound connection went away) stops waiting at once; the transfer is
// aborted when nobody waits for it any more. Nothing is cached here: callers
// keep the keys they select, each with its own lifetime.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "crypt/jwk.h"
#include "crypt/key.h"
#include "httphelper/client.h"

namespace mno::keyset {

// What one fetch brought back.
struct KeySetReply {
    int status = 0;                        // the HTTP status
    Result<std::vector<crypt::Jwk>> keys;  // parsed only for status 200; otherwise an error
};

// "fetch cancelled": the waiting caller was cancelled.
extern const Error ErrCancelled;

class Fetcher {
  public:
    // executor: where transfers run (the service's io_context).
    Fetcher(boost::asio::any_io_executor executor, std::shared_ptr<httphelper::Client> client);
    ~Fetcher();
    Fetcher(const Fetcher&) = delete;
    Fetcher& operator=(const Fetcher&) = delete;

    // GETs url (redirects followed) or joins the transfer already under way for
    // it. A transport failure is an error; any status is a reply. Safe from
    // many coroutines at once. verifyTLS: whether the peer's certificate is
    // checked (unset: as the outbound client was made); a fetch with another
    // choice never joins this one.
    [[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<const KeySetReply>>> Fetch(
        std::string url, std::optional<bool> verifyTLS = std::nullopt);

    // Transfers started so far (joined fetches do not count); for tests.
    [[nodiscard]] std::size_t TransfersStarted() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Fetches the key set at url and returns the first key, in document order,
// whose "use" equals usage exactly (a key without "use" has the empty use),
// with its "alg". Errors:
//  - transport failure, status other than 200, or a body that is not a key
//    set: "crypt service, fail fetch JWKSURI: <url>, error: <cause>";
//  - the selected key is not RSA (later keys are not tried):
//    "crypt service, failed to create public key from jwks, error: <cause>";
//  - no key of that use: "crypt, GetPublicKey, err: unable to find key with
//    use: <usage>", wrapping crypt::ErrKeyNotFound.
[[nodiscard]] boost::asio::awaitable<Result<crypt::PublicKey>> GetPublicKey(
    Fetcher& fetcher, std::string url, std::string usage, std::optional<bool> verifyTLS = std::nullopt);

}  // namespace mno::keyset
