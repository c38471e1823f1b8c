// KYC match: comparing the values a client asserts with the values on record,
// and opening the client's protected requests.
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/json_writer.h"
#include "crypt/jwe.h"
#include "crypt/jwks.h"
#include "personaldata/service.h"

namespace mno::personaldata {

namespace {

constexpr std::string_view kFormatNestedJWT = "nested_jwt";
constexpr std::string_view kSigKeyUse = "sig";
constexpr std::string_view kSubjectScope = "mc_authn";
constexpr std::string_view kReferenceScope = "mc_kyc_plain";
constexpr std::string_view kSubject = "sub";
constexpr std::string_view kMatchSuffix = "_match";
constexpr std::string_view kMatched = "Y";
// The claim is on record, but its value or its JSON type differs.
constexpr std::string_view kDiffers = "N-AV";
// The reference scope holds no claim of that name, or has no claims object at all.
constexpr std::string_view kNotOnRecord = "N-NA";

// Call only with a value that is a number: the default branch takes whatever is not an integer for
// a double, and get_double converts nothing.
double NumberOf(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::int64: return static_cast<double>(v.get_int64());
        case boost::json::kind::uint64: return static_cast<double>(v.get_uint64());
        default: return v.get_double();
    }
}

}  // namespace

// The type of the asserted value picks the comparison, and the recorded value must be of the same
// type: 30 matches 30.0, but the string "30" does not match the number 30. An asserted null, array
// or object never matches, even against an equal one, and so is reported as "N-AV" when the claim
// is on record.
bool match(const boost::json::value& asserted, const boost::json::value& onRecord) {
    if (asserted.is_string()) return onRecord.is_string() && asserted.get_string() == onRecord.get_string();
    // Numbers compare by value, as the doubles both sides are read as.
    if (asserted.is_number()) return onRecord.is_number() && NumberOf(asserted) == NumberOf(onRecord);
    if (asserted.is_bool()) return onRecord.is_bool() && asserted.get_bool() == onRecord.get_bool();
    return false;
}

// Builds the reply and the list of claim names in one pass over the claims. With {"city": "Oslo"}
// on record, asserting {"city": "Oslo", "zip": 1} gives "city_match": "Y" and "zip_match": "N-NA"
// beside "sub", while the list reads "sub", "city", "zip", without the suffix. Null claims leave
// just "sub" in both.
PersonalData Service::getJSONKYCAndXClaims(const boost::json::object* claims) const {
    boost::json::value subject;  // null without an mc_authn "sub"
    if (const boost::json::object* authn = Claims(kSubjectScope)) {
        if (const boost::json::value* sub = authn->if_contains(kSubject)) subject = *sub;
    }
    const boost::json::object* onRecord = Claims(kReferenceScope);

    boost::json::object reply;
    reply.emplace(kSubject, std::move(subject));
    json::Writer names;
    names.BeginArray().String(kSubject);
    if (claims != nullptr) {
        for (const auto& [name, asserted] : *claims) {
            names.String(name);
            std::string_view result = kNotOnRecord;
            if (const boost::json::value* recorded = onRecord ? onRecord->if_contains(name) : nullptr) {
                result = match(asserted, *recorded) ? kMatched : kDiffers;
            }
            reply.insert_or_assign(std::string(name).append(kMatchSuffix), result);
        }
    }
    names.EndArray();
    return PersonalData{json::Encode(reply), names.Take()};
}

// Protection is not conditional on a scope here; the configured format alone decides whether the
// body changes. XClaims stays readable beside a protected body, because only Body is replaced.
boost::asio::awaitable<Result<PersonalData>> Service::GetKYC(std::shared_ptr<const boost::json::object> claims,
                                                             std::string jwksURI) const {
    PersonalData data = getJSONKYCAndXClaims(claims.get());
    logger_->Debugf("personaldata service, KYC data as json: {}", data.Body);
    // protect takes jwksURI by reference, which is sound because this frame, and the parameter in
    // it, outlives the awaited call.
    auto body = co_await protect(std::move(data.Body), jwksURI, "personaldata service, GetKYC, ");
    if (!body) co_return Fail(body.error());
    data.Body = std::move(*body);
    co_return data;
}

// The configured format, not the data, decides how a request is opened. A nested JWT needs two
// keys, the private key and the client's public signing key, so only that path suspends for a
// fetch. With any other format the data is treated as a plain JWE and the private key is enough.
boost::asio::awaitable<Result<std::string>> Service::Decrypt(std::string data) const {
    if (config_.UserinfoDataFormat != kFormatNestedJWT) {
        auto plaintext = crypt::DecryptJWE(data, config_.PrivateKey);
        if (!plaintext) co_return FailWrap("personaldata, service.Decrypt, crypt.DecryptJWE, err: ", plaintext.error());
        co_return std::move(*plaintext);
    }
    // The client's signing key is fetched for every request and never kept.
    auto sigKey = co_await crypt::GetPublicKey(config_.JWKSURI, std::string(kSigKeyUse), *httpClient_);
    if (!sigKey) co_return FailWrap("personaldata, service.Decrypt, crypt.GetPublicKey, err: ", sigKey.error());
    auto payload = crypt::DecryptNestedJWT(data, config_.PrivateKey, *sigKey);
    if (!payload) co_return FailWrap("personaldata, service.Decrypt, crypt.DecryptNestedJWT, err: ", payload.error());
    co_return std::move(*payload);
}

}  // namespace mno::personaldata
