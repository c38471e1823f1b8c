/*
 * Fetches a key set with a single GET, parses it and picks the key for the wanted use. Each step
 * runs only when the one before it succeeded, so SelectKey gets a non-empty list of keys already
 * built.
 */
#include "crypt/jwks.h"

#include <fmt/format.h>

#include "crypt/errors.h"
#include "crypt/jwk.h"

namespace mno::crypt {
namespace {

constexpr int kHttpOk = 200;

// Follows the same rules as SelectKeyByUse; change both together to keep their answers alike.
Result<PublicKey> SelectKey(const std::vector<Jwk>& keys, std::string_view usage) {
    for (const Jwk& jwk : keys) {
        if (jwk.Use != usage) continue;
        auto key = jwk.ToKey();
        if (key && EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) {
            key = Fail(fmt::format("key of type {} is not an RSA public key", jwk.Kty));
        }
        if (!key) return FailWrap("crypt service, failed to create public key from jwks, error: ", key.error());
        return PublicKey{std::move(*key), jwk.Alg};
    }
    return FailWrap("crypt, GetPublicKey, err: ", ErrKeyNotFound, fmt::format(" with use: {}", usage));
}

}  // namespace

boost::asio::awaitable<Result<PublicKey>> GetPublicKey(std::string url, std::string usage,
                                                       httphelper::Client& client) {
    const std::string fetchFailed = fmt::format("crypt service, fail fetch JWKSURI: {}, error: ", url);
    httphelper::OutboundRequest request;
    request.method = "GET";
    request.url = url;
    Result<httphelper::OutboundResponse> response = co_await client.Do(std::move(request));
    if (!response) co_return FailWrap(fetchFailed, response.error());
    // Other success codes, such as 204, fail here too, before the body is looked at.
    if (response->status != kHttpOk) {
        co_return FailWrap(fetchFailed, Error::New(fmt::format("unexpected status code {}", response->status)));
    }
    auto keys = ParseKeySet(response->body);
    // One malformed key fails the fetch, even if its "use" is not the wanted one.
    if (!keys) co_return FailWrap(fetchFailed, keys.error());
    co_return SelectKey(*keys, usage);
}

}  // namespace mno::crypt
