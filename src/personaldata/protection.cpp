/*
 * Signs and encrypts reply bodies, opens protected requests, and chooses the settings under which
 * a given client is served. Protect signs for the nested format, then hands the body to encrypt
 * unless the format is plain JSON; Decrypt goes the opposite way. Protections::For returns the
 * configured instance when the client's settings agree with it, and otherwise builds another from
 * the base settings. The instances it builds share one key cache and one fetcher, so keys outlast
 * the instance that fetched them.
 */
#include "personaldata/protection.h"

#include <utility>

#include "crypt/jwe.h"
#include "crypt/jws.h"
#include "diagnosis/checks.h"
#include "keyset/fetcher.h"

namespace mno::personaldata {

namespace {

constexpr std::string_view kEncKeyUse = "enc";
constexpr std::string_view kSigKeyUse = "sig";

}  // namespace

Protection::Protection(std::shared_ptr<logger::Logger> logger, ProtectionConfig config,
                       std::shared_ptr<KeyCache> encKeyCache, std::shared_ptr<keyset::Fetcher> fetcher)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      encKeyCache_(std::move(encKeyCache)),
      fetcher_(std::move(fetcher)) {}

// The signing step must come first, since encrypt consumes the body and its result is what the
// client receives. jwksURI reaches SignJWS only; encrypt uses the address in config_, so the two
// may differ.
boost::asio::awaitable<Result<std::string>> Protection::Protect(std::string body, const std::string& jwksURI,
                                                                std::string_view context) const {
    using config::DataFormat;
    if (config_.Format == DataFormat::NestedJWT) {
        MNO_CO_TRY_WRAP(auto jws, crypt::SignJWS(body, config_.SigningAlgorithm, jwksURI, config_.PrivateKey),
                        std::string(context) + "crypt.SignJWS, err: ");
        body = std::move(jws);
    }
    if (config_.Format != DataFormat::JSON) {
        MNO_CO_TRY_WRAP(auto jwe, co_await encrypt(std::move(body)),
                        std::string(context) + "s.encrypt, err: ");
        body = std::move(jwe);
    }
    co_return body;
}

boost::asio::awaitable<Result<std::string>> Protection::encrypt(std::string plaintext) const {
    // Holding the key by shared_ptr keeps it usable here even if the cache entry is replaced
    // meanwhile.
    std::shared_ptr<crypt::PublicKey> key = encKeyCache_->Get(config_.KeyCacheKey);
    if (key) {
        logger_->Debugf("personaldata service, used cached public enc key");
    } else {
        auto fetched = co_await keyset::GetPublicKey(*fetcher_, config_.JWKSURI, std::string(kEncKeyUse));
        // Returning before Set keeps a failure out of the cache, so the next call fetches again.
        if (!fetched) {
            co_return Fail(diagnosis::Diagnose(
                Error::Wrap("personaldata, service.encrypt, crypt.GetPublicKey, err: ", fetched.error()),
                diagnosis::checks::kUserinfoKey, "an RSA key of use \"enc\" at " + config_.JWKSURI));
        }
        logger_->Infof("personaldata service, public enc key is cached");
        key = std::make_shared<crypt::PublicKey>(std::move(*fetched));
        encKeyCache_->Set(config_.KeyCacheKey, key);
    }
    MNO_CO_TRY_WRAP(auto jwe,
                    crypt::EncryptJWE(plaintext, config_.EncryptionAlgorithm, *key,
                                      config_.Format == config::DataFormat::NestedJWT),
                    "personaldata, service.encrypt, crypt.EncryptJWE, err: ");
    co_return std::move(jwe);
}

// Formats other than NestedJWT need the private key alone and finish without a fetch.
boost::asio::awaitable<Result<std::string>> Protection::Decrypt(std::string data) const {
    if (config_.Format != config::DataFormat::NestedJWT) {
        MNO_CO_TRY_WRAP(auto plaintext, crypt::DecryptJWE(data, config_.PrivateKey),
                        "personaldata, service.Decrypt, crypt.DecryptJWE, err: ");
        co_return std::move(plaintext);
    }
    // The signing key is requested from the fetcher for each nested request and is not put in
    // encKeyCache_, which holds encryption keys under a name that does not tell the two uses
    // apart.
    auto sigKey = co_await keyset::GetPublicKey(*fetcher_, config_.JWKSURI, std::string(kSigKeyUse));
    if (!sigKey) {
        co_return Fail(diagnosis::Diagnose(
            Error::Wrap("personaldata, service.Decrypt, crypt.GetPublicKey, err: ", sigKey.error()),
            diagnosis::checks::kUserinfoKey, "an RSA key of use \"sig\" at " + config_.JWKSURI));
    }
    MNO_CO_TRY_WRAP(auto payload, crypt::DecryptNestedJWT(data, config_.PrivateKey, *sigKey),
                    "personaldata, service.Decrypt, crypt.DecryptNestedJWT, err: ");
    co_return std::move(payload);
}

Protections::Protections(std::shared_ptr<logger::Logger> logger, std::shared_ptr<const Protection> configured,
                         ProtectionConfig base, std::shared_ptr<KeyCache> clientKeys,
                         std::shared_ptr<keyset::Fetcher> fetcher)
    : logger_(std::move(logger)),
      configured_(std::move(configured)),
      base_(std::move(base)),
      clientKeys_(std::move(clientKeys)),
      fetcher_(std::move(fetcher)) {}

// Gives the protection for one client's format, key set address and TLS choice. The result may be
// the shared configured instance or a new one; either way it is const and owned by shared_ptr, so
// a caller can hold it across suspensions.
std::shared_ptr<const Protection> Protections::For(config::DataFormat format, const std::string& jwksURI,
                                                   bool verifyTLS) const {
    // An unset base VerifyTLS falls back to the argument and so agrees with both choices. If it is
    // set to true, asking for false builds a new instance.
    if (format == base_.Format && jwksURI == base_.JWKSURI &&
        verifyTLS == base_.VerifyTLS.value_or(verifyTLS))
        return configured_;
    // Starting from a copy keeps the private key and the algorithms of the base; only the fields
    // assigned below differ.
    ProtectionConfig c = base_;
    c.Format = format;
    c.JWKSURI = jwksURI;
    // Naming the cache entry after the address keeps the keys of different clients apart in the
    // shared cache, and lets a later instance for the same address find the key already fetched.
    c.KeyCacheKey = jwksURI;
    c.VerifyTLS = verifyTLS;
    return std::make_shared<const Protection>(logger_, std::move(c), clientKeys_, fetcher_);
}

}  // namespace mno::personaldata
