#include "personaldata/protection.h"

#include <utility>

#include "crypt/jwe.h"
#include "crypt/jws.h"
#include "keyset/fetcher.h"

namespace mno::personaldata {

namespace {

constexpr std::string_view kEncKeyCacheKey = "key";
constexpr std::string_view kEncKeyUse = "enc";
constexpr std::string_view kSigKeyUse = "sig";

}  // namespace

Protection::Protection(std::shared_ptr<logger::Logger> logger, ProtectionConfig config,
                       std::shared_ptr<KeyCache> encKeyCache, std::shared_ptr<keyset::Fetcher> fetcher)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      encKeyCache_(std::move(encKeyCache)),
      fetcher_(std::move(fetcher)) {}

boost::asio::awaitable<Result<std::string>> Protection::Protect(std::string body, const std::string& jwksURI,
                                                                std::string_view context) const {
    using config::DataFormat;
    if (config_.Format == DataFormat::NestedJWT) {
        auto jws = crypt::SignJWS(body, config_.SigningAlgorithm, jwksURI, config_.PrivateKey);
        if (!jws) co_return FailWrap(std::string(context) + "crypt.SignJWS, err: ", jws.error());
        body = std::move(*jws);
    }
    if (config_.Format != DataFormat::JSON) {
        auto jwe = co_await encrypt(std::move(body));
        if (!jwe) co_return FailWrap(std::string(context) + "s.encrypt, err: ", jwe.error());
        body = std::move(*jwe);
    }
    co_return body;
}

boost::asio::awaitable<Result<std::string>> Protection::encrypt(std::string plaintext) const {
    std::shared_ptr<crypt::PublicKey> key = encKeyCache_->Get(kEncKeyCacheKey);
    if (key) {
        logger_->Debugf("personaldata service, used cached public enc key");
    } else {
        auto fetched = co_await keyset::GetPublicKey(*fetcher_, config_.JWKSURI, std::string(kEncKeyUse));
        if (!fetched) co_return FailWrap("personaldata, service.encrypt, crypt.GetPublicKey, err: ", fetched.error());
        logger_->Infof("personaldata service, public enc key is cached");
        key = std::make_shared<crypt::PublicKey>(std::move(*fetched));
        encKeyCache_->Set(std::string(kEncKeyCacheKey), key);
    }
    auto jwe = crypt::EncryptJWE(plaintext, config_.EncryptionAlgorithm, *key,
                                 config_.Format == config::DataFormat::NestedJWT);
    if (!jwe) co_return FailWrap("personaldata, service.encrypt, crypt.EncryptJWE, err: ", jwe.error());
    co_return std::move(*jwe);
}

boost::asio::awaitable<Result<std::string>> Protection::Decrypt(std::string data) const {
    if (config_.Format != config::DataFormat::NestedJWT) {
        auto plaintext = crypt::DecryptJWE(data, config_.PrivateKey);
        if (!plaintext) co_return FailWrap("personaldata, service.Decrypt, crypt.DecryptJWE, err: ", plaintext.error());
        co_return std::move(*plaintext);
    }
    auto sigKey = co_await keyset::GetPublicKey(*fetcher_, config_.JWKSURI, std::string(kSigKeyUse));
    if (!sigKey) co_return FailWrap("personaldata, service.Decrypt, crypt.GetPublicKey, err: ", sigKey.error());
    auto payload = crypt::DecryptNestedJWT(data, config_.PrivateKey, *sigKey);
    if (!payload) co_return FailWrap("personaldata, service.Decrypt, crypt.DecryptNestedJWT, err: ", payload.error());
    co_return std::move(*payload);
}

}  // namespace mno::personaldata
