// The protection of personal data on the wire: signing (nested JWT) and
// encrypting (JWE, nested JWT) replies to the client's key, and opening the
// client's protected KYC requests.
//
// The client's encryption key is fetched from its key set on first use and
// kept in a key cache for the cache's lifetime; its signing key (to verify a
// nested JWT request) is fetched for every request and never kept.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/expiring_cache.h"
#include "config/modes.h"
#include "crypt/key.h"
#include "logger/logger.h"

namespace mno::keyset {
class Fetcher;
}

namespace mno::personaldata {

struct ProtectionConfig {
    std::string JWKSURI;              // the client's key set for personal data (CLIENT_JWKS_URL_USERINFO)
    std::string EncryptionAlgorithm;  // JWE content encryption (CONTENT_ENCRYPTION_ALGORITHM)
    std::string SigningAlgorithm;     // JWS signing (CONTENT_SIGNING_ALGORITHM)
    config::DataFormat Format = config::DataFormat::JSON;  // USERINFO_DATA_FORMAT
    crypt::KeyHandle PrivateKey;  // the service's own RSA key: signs output, decrypts client input
    // Where the client's encryption key is kept in the key cache.
    std::string KeyCacheKey = "key";
    // Whether the key set's TLS certificate is checked; unset: as the fetcher's client was made.
    std::optional<bool> VerifyTLS;
};

using KeyCache = ExpiringCache<crypt::PublicKey>;

// Safe for concurrent use from many coroutines.
class Protection {
  public:
    // encKeyCache: the key lifetime as its default; this protection keeps its
    // one entry under config.KeyCacheKey.
    Protection(std::shared_ptr<logger::Logger> logger, ProtectionConfig config,
               std::shared_ptr<KeyCache> encKeyCache, std::shared_ptr<keyset::Fetcher> fetcher);

    config::DataFormat Format() const { return config_.Format; }

    // Signs (nested_jwt) and encrypts (nested_jwt, jwe) a reply object; json
    // leaves it as it is. jwksURI is the service's own key-set URL, named in a
    // nested JWT's header. context begins the wrapping texts of the failures:
    // "<context>crypt.SignJWS, err: ..." and "<context>s.encrypt, err: ...".
    [[nodiscard]] boost::asio::awaitable<Result<std::string>> Protect(std::string body,
                                                                      const std::string& jwksURI,
                                                                      std::string_view context) const;

    // The JSON plaintext of a client's protected request: a nested JWT
    // verified with the client's current "sig" key (fetched every call) when
    // the format is nested_jwt, else a JWE. Errors wrap the crypt errors (so
    // ErrInvalidNestedJWT, ErrInvalidJWTContentType and ErrInvalidJWE stay
    // reachable) as "personaldata, service.Decrypt, <crypt operation>, err: ...".
    [[nodiscard]] boost::asio::awaitable<Result<std::string>> Decrypt(std::string data) const;

  private:
    // Encrypts plaintext to the client's "enc" key. Concurrent misses share
    // one key-set fetch; the later store wins.
    [[nodiscard]] boost::asio::awaitable<Result<std::string>> encrypt(std::string plaintext) const;

    const std::shared_ptr<logger::Logger> logger_;
    const ProtectionConfig config_;
    const std::shared_ptr<KeyCache> encKeyCache_;
    const std::shared_ptr<keyset::Fetcher> fetcher_;
};

// The protection of each client: the configured client's, or, for a client
// of the clients table, one with its own data format and key set (its
// encryption keys kept in a cache of their own under their key-set URL).
// Safe for concurrent use.
class Protections {
  public:
    Protections(std::shared_ptr<logger::Logger> logger, std::shared_ptr<const Protection> configured,
                ProtectionConfig base, std::shared_ptr<KeyCache> clientKeys,
                std::shared_ptr<keyset::Fetcher> fetcher);

    // The configured client's when format, key set and TLS choice are its own
    // (base's VerifyTLS: the configured client's).
    [[nodiscard]] std::shared_ptr<const Protection> For(config::DataFormat format, const std::string& jwksURI,
                                                        bool verifyTLS) const;
    [[nodiscard]] const std::shared_ptr<const Protection>& Configured() const { return configured_; }

  private:
    const std::shared_ptr<logger::Logger> logger_;
    const std::shared_ptr<const Protection> configured_;
    const ProtectionConfig base_;
    const std::shared_ptr<KeyCache> clientKeys_;
    const std::shared_ptr<keyset::Fetcher> fetcher_;
};

}  // namespace mno::personaldata
