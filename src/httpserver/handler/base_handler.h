// The record every endpoint works on, and the router that picks the endpoint.
//
// Two records exist, identical but for Scheme ("http" or "https"); every other
// field refers to the same shared objects, so state written over one listener
// is read over the other. The record is read-only after start-up; request state
// lives in the five caches.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/expiring_cache.h"
#include "config/config.h"
#include "crypt/key.h"
#include "httpserver/message.h"
#include "logger/logger.h"
#include "mcrequest/records.h"
#include "repository/client.h"

namespace mno::personaldata {
class Service;
}
namespace mno::requestobject {
class Service;
}
namespace mno::notifier {
class Service;
}

namespace mno::handler {

extern const Error ErrFailTypeAssert;

using httpserver::Request;
using httpserver::Response;

class BaseHandler {
public:
    std::string Scheme;
    std::shared_ptr<const config::EnvConfig> EnvConfig;
    std::shared_ptr<logger::Logger> Logger;
    crypt::KeyHandle PublicMNOKey;
    crypt::KeyHandle PrivateMNOKey;
    std::shared_ptr<ExpiringCache<mcrequest::DIAuth>> CacheDIAuth;
    std::shared_ptr<ExpiringCache<mcrequest::SIAuth>> CacheSIAuth;
    std::shared_ptr<ExpiringCache<mcrequest::Auth>> CachePremiumInfo;
    std::shared_ptr<ExpiringCache<mcrequest::Auth>> CacheKYCMatch;
    std::shared_ptr<ExpiringCache<mcrequest::VerifySMSOTP>> CacheSMSOTPVerify;
    std::shared_ptr<personaldata::Service> PersonalDataService;
    std::shared_ptr<requestobject::Service> RequestObjectService;
    std::shared_ptr<notifier::Service> NotifierService;
    repository::Client Client;

    // Entry point of every request on a service listener.
    boost::asio::awaitable<void> ServeHTTP(Request& req, Response& res) const;

    // Endpoints.
    void handleHealth(const Request& req, Response& res) const;
    void handleVersion(const Request& req, Response& res) const;
    void handleNotFound(const Request& req, Response& res) const;
    void handleDebug(const Request& req, Response& res) const;
    void handleOpenID(const Request& req, Response& res) const;
    std::string openIDDocument(const std::string& base) const;
    void handleJWKS(const Request& req, Response& res) const;
    void handleGetJWKS(const Request& req, Response& res) const;
    void handlePostJWKS(const Request& req, Response& res) const;
    void handleAuthorize(const Request& req, Response& res) const;
    void handleToken(const Request& req, Response& res) const;
    boost::asio::awaitable<void> handlePremiumInfo(const Request& req, Response& res) const;
    boost::asio::awaitable<void> handleKYCMatch(const Request& req, Response& res) const;
    boost::asio::awaitable<void> handleSiAuthorize(const Request& req, Response& res) const;
    boost::asio::awaitable<void> handleVerify(const Request& req, Response& res) const;

    // Redirect flow helpers.
    Result<mcrequest::DIAuth> getDIAuthRequest(const Request& req) const;
    void makeSuccessRedirect(const Request& req, Response& res, const std::string& authCode,
                             const mcrequest::DIAuth& diAuth) const;
    Status makeErrorRedirect(const Request& req, Response& res, const mcrequest::DIAuth& diAuth) const;
    Result<mcrequest::Token> getRequestToken(const Request& req) const;
    Status sendJSONToken(Response& res, const std::string& accessToken, const std::string& idToken,
                         const std::string& mnoURL, std::int64_t expiresIn, const mcrequest::DIAuth& requestDIAuth) const;

    // Stores an issued access token's grant for premium info and KYC match.
    void storeGrant(const std::string& accessToken, const std::string& scope, const std::string& correlationID) const;

    // Server-initiated flow helpers.
    boost::asio::awaitable<Result<mcrequest::SIAuth>> getRequestSIAuth(const Request& req) const;
    Status sendJSONSiAuthorize(Response& res, const mcrequest::SIAuth& request, const std::string& authReqID,
                               const std::string& smsOTPID) const;
    Status makeTokenAndNotify(const mcrequest::SIAuth& request, const std::string& authReqID,
                              std::int64_t delaySeconds) const;
    Status errorNotify(const mcrequest::SIAuth& request, const std::string& authReqID, std::int64_t delaySeconds) const;
    Status prepareSMSOTPNotification(const mcrequest::SIAuth& request, const std::string& authReqID,
                                     const std::string& smsOTPID) const;
    Result<mcrequest::VerifySMSOTP> getVerifySMSOTPRequest(const Request& req) const;
    Result<mcrequest::VerifySMSOTP> getVerifiedSMSOTPRequestFromCache(const mcrequest::VerifySMSOTP& posted) const;

    // Logs err under errorPoint and answers with the protocol error inside it.
    void sendErrorAndLog(const Request& req, Response& res, const Error& err, std::string_view errorPoint) const;
};

// True when the request carries a non-empty "X-Request-Id" header, which hides
// the service endpoints.
bool HasRequestID(const Request& req);

}  // namespace mno::handler
