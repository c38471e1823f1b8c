// Premium info and the response protection shared with KYC match: the reply
// object for a scope, signing (nested JWT) and encryption to the client's key.
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/json_writer.h"
#include "crypt/jwe.h"
#include "crypt/jwks.h"
#include "crypt/jws.h"
#include "mchelper/scope.h"
#include "personaldata/service.h"

namespace mno::personaldata {

namespace {

constexpr std::string_view kFormatJWE = "jwe";
constexpr std::string_view kFormatNestedJWT = "nested_jwt";
constexpr std::string_view kOpenIDValue = "openid ";
constexpr std::string_view kEncKeyCacheKey = "key";
constexpr std::string_view kEncKeyUse = "enc";

// Copies the text between matches in a single pass, so text joined by a removal is not searched
// again. With "openid " removed, "openid a openid b" becomes "a b"; a closing "openid" has no
// space after it and stays. what must not be empty, or pos would never advance.
std::string RemoveAll(std::string_view s, std::string_view what) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0;;) {
        const std::size_t at = s.find(what, pos);
        if (at == std::string_view::npos) return out.append(s.substr(pos));
        out.append(s.substr(pos, at - pos));
        pos = at + what.size();
    }
}

}  // namespace

// Merges the claims of each scope value into one object. A value without claims adds nothing, so a
// scope with no known value yields an empty object and an empty list of names.
PersonalData Service::getJSONPremiumInfoAndXClaims(std::string_view scope) const {
    const std::string values = RemoveAll(scope, kOpenIDValue);
    boost::json::object reply;
    // Every single space separates two values, so "a  b" holds an empty value.
    for (std::size_t pos = 0; pos <= values.size();) {
        std::size_t end = values.find(' ', pos);
        if (end == std::string::npos) end = values.size();
        if (const boost::json::object* claims = Claims(std::string_view(values).substr(pos, end - pos))) {
            // A later scope value's claim replaces an earlier one of the same name.
            for (const auto& kv : *claims) reply.insert_or_assign(kv.key(), kv.value());
        }
        // Steps over the space. After the last value end equals size(), so pos passes it and the
        // loop stops: "a b" is looked up at 0 and 2, then pos is 4 against a size of 3. An empty
        // string still gets one lookup, of the empty value.
        pos = end + 1;
    }

    PersonalData out;
    out.Body = json::Encode(reply);
    json::Writer names;
    names.BeginArray();
    // Names are read from the finished reply, so a claim supplied by several scope values is
    // listed once.
    for (const auto& kv : reply) names.String(kv.key());
    names.EndArray();
    out.XClaims = names.Take();
    return out;
}

boost::asio::awaitable<Result<PersonalData>> Service::GetPremiumInfo(std::string scope, std::string jwksURI) const {
    PersonalData data = getJSONPremiumInfoAndXClaims(scope);
    logger_->Debugf("personaldata service, premiumInfo data as json: {}", data.Body);
    if (!mchelper::IsPersonalDataScope(scope)) co_return data;
    auto body = co_await protect(std::move(data.Body), jwksURI, "personaldata service, GetPremiumInfo, ");
    if (!body) co_return Fail(body.error());
    data.Body = std::move(*body);
    co_return data;
}

// Signs first and encrypts second, so the signature travels inside the encrypted part.
// "nested_jwt" takes both steps, "jwe" only the second, and any other format returns the body as
// it came. jwksURI goes into the signing step only; the encryption key is fetched from the
// configured address. context prefixes the errors and must stay valid while encrypt is awaited.
boost::asio::awaitable<Result<std::string>> Service::protect(std::string body, const std::string& jwksURI,
                                                             std::string_view context) const {
    const std::string& format = config_.UserinfoDataFormat;
    if (format == kFormatNestedJWT) {
        auto jws = crypt::SignJWS(body, config_.SigningAlgorithm, jwksURI, config_.PrivateKey);
        if (!jws) co_return FailWrap(std::string(context) + "crypt.SignJWS, err: ", jws.error());
        body = std::move(*jws);
    }
    if (format == kFormatNestedJWT || format == kFormatJWE) {
        auto jwe = co_await encrypt(std::move(body));
        if (!jwe) co_return FailWrap(std::string(context) + "s.encrypt, err: ", jwe.error());
        body = std::move(*jwe);
    }
    co_return body;
}

// Takes the client's key from the cache or fetches and stores it. The cache entry has one fixed
// name, which suffices because the address comes from the configuration and not from the call. A
// failed fetch returns before Set, so the next call tries again. Calls that miss at the same time
// each fetch a key, and the later Set replaces the earlier.
boost::asio::awaitable<Result<std::string>> Service::encrypt(std::string plaintext) const {
    // The cache holds PublicKey records only, so its value needs no type check.
    std::shared_ptr<crypt::PublicKey> key = cacheServiceProviderPublicEncKey_->Get(kEncKeyCacheKey);
    if (key) {
        logger_->Debugf("personaldata service, used cached public enc key");
    } else {
        auto fetched = co_await crypt::GetPublicKey(config_.JWKSURI, std::string(kEncKeyUse), *httpClient_);
        if (!fetched) co_return FailWrap("personaldata, service.encrypt, crypt.GetPublicKey, err: ", fetched.error());
        logger_->Infof("personaldata service, public enc key is cached");
        key = std::make_shared<crypt::PublicKey>(std::move(*fetched));
        cacheServiceProviderPublicEncKey_->Set(std::string(kEncKeyCacheKey), key);
    }
    // The last argument tells EncryptJWE whether the plaintext is itself a signed token, which
    // holds only for the nested format.
    auto jwe = crypt::EncryptJWE(plaintext, config_.EncryptionAlgorithm, *key,
                                 config_.UserinfoDataFormat == kFormatNestedJWT);
    if (!jwe) co_return FailWrap("personaldata, service.encrypt, crypt.EncryptJWE, err: ", jwe.error());
    co_return std::move(*jwe);
}

}  // namespace mno::personaldata
