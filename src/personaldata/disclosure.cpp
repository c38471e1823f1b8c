/*
 * Builds each personal-data reply in two stages: the store composes the plain data, then a
 * Protection signs or encrypts the body as its format asks. Both coroutines take this path, but
 * premium info returns early for a scope that asks for no personal data, while KYC goes through
 * protection each time. Only Body is swapped for the protected form; the rest of the store's
 * result passes through unchanged.
 */
#include "personaldata/disclosure.h"

#include <utility>

#include <boost/json/object.hpp>

#include "mchelper/scope.h"

namespace mno::personaldata {

Disclosure::Disclosure(std::shared_ptr<logger::Logger> logger, std::shared_ptr<const Store> store,
                       std::shared_ptr<const Protection> protection)
    : logger_(std::move(logger)), store_(std::move(store)), protection_(std::move(protection)) {}

boost::asio::awaitable<Result<PersonalData>> Disclosure::GetPremiumInfo(
    std::string scope, std::string jwksURI, std::shared_ptr<const ScopeOverrides> overrides,
    std::shared_ptr<const Protection> protection) const {
    PersonalData data = store_->PremiumInfo(scope, overrides.get());
    logger_->Debugf("personaldata service, premiumInfo data as json: {}", data.Body);
    if (!mchelper::IsPersonalDataScope(scope)) co_return data;
    // The reference stays valid across the co_await, since the shared_ptr it comes from lives in
    // this coroutine's frame or in the object.
    const Protection& p = protection ? *protection : *protection_;
    auto body = co_await p.Protect(std::move(data.Body), jwksURI, "personaldata service, GetPremiumInfo, ");
    if (!body) co_return Fail(body.error());
    data.Body = std::move(*body);
    co_return data;
}

boost::asio::awaitable<Result<PersonalData>> Disclosure::GetKYC(
    std::shared_ptr<const boost::json::object> claims, std::string jwksURI,
    std::shared_ptr<const ScopeOverrides> overrides, std::string subject,
    std::shared_ptr<const Protection> protection) const {
    PersonalData data = store_->KYC(claims.get(), overrides.get(), subject.empty() ? nullptr : &subject);
    logger_->Debugf("personaldata service, KYC data as json: {}", data.Body);
    const Protection& p = protection ? *protection : *protection_;
    auto body = co_await p.Protect(std::move(data.Body), jwksURI, "personaldata service, GetKYC, ");
    if (!body) co_return Fail(body.error());
    data.Body = std::move(*body);
    co_return data;
}

}  // namespace mno::personaldata
