// What the personal-data endpoints disclose for a grant: the store's plain
// reply, protected as the data format says.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "common/error.h"
#include "logger/logger.h"
#include "personaldata/protection.h"
#include "personaldata/store.h"

namespace mno::personaldata {

// Read-only after start-up; safe for concurrent use.
class Disclosure {
  public:
    Disclosure(std::shared_ptr<logger::Logger> logger, std::shared_ptr<const Store> store,
               std::shared_ptr<const Protection> protection);

    const Store& GetStore() const { return *store_; }
    const Protection& GetProtection() const { return *protection_; }

    // The claims released for an access token's scope, protected when the
    // scope asks for personal data, else the plain reply object. overrides
    // replace the data set's object of each scope they name. Errors:
    // "personaldata service, GetPremiumInfo, crypt.SignJWS, err: ..." and
    // "personaldata service, GetPremiumInfo, s.encrypt, err: ...".
    [[nodiscard]] boost::asio::awaitable<Result<PersonalData>> GetPremiumInfo(
        std::string scope, std::string jwksURI, std::shared_ptr<const ScopeOverrides> overrides = nullptr,
        std::shared_ptr<const Protection> protection = nullptr) const;

    // The KYC result for the requested claims (absent: none), always
    // protected as the data format says. Errors as for GetPremiumInfo with
    // "GetKYC" in place of "GetPremiumInfo".
    // subject, when not empty, is the "sub" in place of mc_authn's.
    // protection, when given, protects in place of the configured client's.
    [[nodiscard]] boost::asio::awaitable<Result<PersonalData>> GetKYC(
        std::shared_ptr<const boost::json::object> claims, std::string jwksURI,
        std::shared_ptr<const ScopeOverrides> overrides = nullptr, std::string subject = {},
        std::shared_ptr<const Protection> protection = nullptr) const;

  private:
    const std::shared_ptr<logger::Logger> logger_;
    const std::shared_ptr<const Store> store_;
    const std::shared_ptr<const Protection> protection_;
};

}  // namespace mno::personaldata
