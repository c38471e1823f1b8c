// The personal-data service: the simulated subscriber's claims and what
// releasing them safely needs.
//
// The data set is read once at start from a directory of JSON files, one file
// per scope ("mc_kyc_plain.json" holds the claims the scope mc_kyc_plain
// releases). From it the service answers which scopes are supported and which
// claim names a list of scopes covers; the premium-info and KYC-match endpoints
// take claim values from it. The service also carries the settings, keys, key
// cache and outbound client those endpoints use to sign, encrypt and decrypt
// personal data.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "common/error.h"
#include "common/expiring_cache.h"
#include "crypt/key.h"
#include "httphelper/client.h"
#include "logger/logger.h"

namespace mno::personaldata {

// Where the data set lives, relative to the working directory.
inline constexpr std::string_view kPremiumInfoDir = "data/premiuminfo/";

// The key cache held a value of the wrong kind.
extern const Error ErrFailTypeAssert;

// Settings of the service, set once at start.
struct Config {
    std::string JWKSURI;              // the client's key set for personal data (CLIENT_JWKS_URL_USERINFO)
    std::string EncryptionAlgorithm;  // JWE content encryption (CONTENT_ENCRYPTION_ALGORITHM)
    std::string SigningAlgorithm;     // JWS signing (CONTENT_SIGNING_ALGORITHM)
    std::string UserinfoDataFormat;   // "json", "jwe" or "nested_jwt", lower case (USERINFO_DATA_FORMAT)
    crypt::KeyHandle PrivateKey;      // the service's own RSA key: signs output, decrypts client input
};

// The scope lists published by discovery and checked by the authorization endpoint.
struct SupportedScopes {
    std::vector<std::string> scopes;    // "mc_kyc_plain", then every loaded scope name
    std::vector<std::string> diScopes;  // the same entries, each prefixed with "openid "
    std::vector<std::string> siScopes;  // equal to diScopes
};

// A personal-data reply: the body to send and the claim list for the
// X-Claims header.
struct PersonalData {
    std::string Body;     // the reply object (JSON), or its JWE or nested JWT
    std::string XClaims;  // JSON array of the claim names the reply covers
};

// True when an asserted value matches the value on record: two strings of the
// same bytes, two numbers of equal value or two booleans of the same value.
// Every other pairing (null, objects, arrays, mixed types) does not match.
bool match(const boost::json::value& asserted, const boost::json::value& onRecord);

// Why loading the data set failed: the fatal message and its cause, which the
// start-up line writes as "<message>: <cause>".
struct LoadFailure {
    std::string message;
    Error err;
};

// Thread-safety: the data set is written only by loading, which runs once on
// the start-up thread before any request; afterwards every method may be
// called from many threads at once without a lock.
class Service {
  public:
    Service(std::shared_ptr<logger::Logger> logger, Config config,
            std::shared_ptr<ExpiringCache<crypt::PublicKey>> cacheServiceProviderPublicEncKey,
            std::shared_ptr<httphelper::Client> httpClient);

    // Reads every entry of dir whose name ends in ".json" (case-sensitive;
    // hidden names included), in byte order of the names, as the claims of the
    // scope named by the file name up to its first dot; a later file of the
    // same scope replaces an earlier one. Each file holds a JSON object (numbers
    // become doubles) or null (no claims). A missing or unreadable dir loads an
    // empty data set. On a file that cannot be read or decoded, returns the
    // failure and keeps the data set as it was.
    [[nodiscard]] std::expected<void, LoadFailure> TryLoadPremiumInfo(std::string_view dir = kPremiumInfoDir);

    // TryLoadPremiumInfo, ending the process with status 1 and the fatal line
    // on failure.
    void LoadPremiumInfo(std::string_view dir = kPremiumInfoDir);

    // Fresh lists at every call; loaded scopes in byte order of their names.
    SupportedScopes GetSupportedScopes() const;

    // The claim names of the given scopes, each once, in the order first met;
    // scopes without data contribute nothing.
    std::vector<std::string> GetClaimsByScope(const std::vector<std::string>& scopes) const;

    // The claims of one scope, or nullptr when it has no data file. The object
    // lives as long as the service.
    const boost::json::object* Claims(std::string_view scope) const;

    const Config& GetConfig() const { return config_; }

    // The claims released for an access token's scope (space-separated
    // values; "openid " is dropped), protected as UserinfoDataFormat says when
    // the scope asks for personal data, else the plain reply object. jwksURI
    // is the service's own key-set URL, named in a nested JWT's header.
    // Errors: "personaldata service, GetPremiumInfo, crypt.SignJWS, err: ..."
    // and "personaldata service, GetPremiumInfo, s.encrypt, err: ...".
    boost::asio::awaitable<Result<PersonalData>> GetPremiumInfo(std::string scope, std::string jwksURI) const;

    // The KYC result for the requested claims (absent: none): per claim X a
    // member X_match of "Y", "N-AV" or "N-NA" beside the subject "sub", always
    // protected as UserinfoDataFormat says. Errors as for GetPremiumInfo with
    // "GetKYC" in place of "GetPremiumInfo".
    boost::asio::awaitable<Result<PersonalData>> GetKYC(std::shared_ptr<const boost::json::object> claims,
                                                        std::string jwksURI) const;

    // The JSON plaintext of a client's protected request: a nested JWT
    // verified with the client's current "sig" key (fetched every call) when
    // the format is nested_jwt, else a JWE. Errors wrap the crypt errors (so
    // ErrInvalidNestedJWT, ErrInvalidJWTContentType and ErrInvalidJWE stay
    // reachable) as "personaldata, service.Decrypt, <crypt operation>, err: ...".
    boost::asio::awaitable<Result<std::string>> Decrypt(std::string data) const;

  private:
    // The reply object of a scope's claims (keys sorted by bytes,
    // recursively) and the list of its member names. The writer cannot fail:
    // the data set holds only finite numbers.
    PersonalData getJSONPremiumInfoAndXClaims(std::string_view scope) const;

    // The KYC reply object and its claim list ("sub" first).
    PersonalData getJSONKYCAndXClaims(const boost::json::object* claims) const;

    // Signs (nested_jwt) and encrypts (nested_jwt, jwe) a reply object; json
    // leaves it as it is. context begins the wrapping texts of the failures.
    boost::asio::awaitable<Result<std::string>> protect(std::string body, const std::string& jwksURI,
                                                        std::string_view context) const;

    // Encrypts plaintext to the client's "enc" key, kept in the key cache
    // under "key" for the cache's lifetime. Concurrent misses each fetch and
    // use their own key; the later store wins.
    boost::asio::awaitable<Result<std::string>> encrypt(std::string plaintext) const;

    using ScopeClaims = std::map<std::string, std::shared_ptr<const boost::json::object>, std::less<>>;

    std::shared_ptr<logger::Logger> logger_;
    Config config_;
    // At most one entry, under "key": the client's encryption key.
    std::shared_ptr<ExpiringCache<crypt::PublicKey>> cacheServiceProviderPublicEncKey_;
    std::shared_ptr<httphelper::Client> httpClient_;
    ScopeClaims scopeClaims_;
};

// A service with an empty data set; does no input or output.
std::shared_ptr<Service> NewService(
    std::shared_ptr<logger::Logger> logger, Config config,
    std::shared_ptr<ExpiringCache<crypt::PublicKey>> cacheServiceProviderPublicEncKey,
    std::shared_ptr<httphelper::Client> httpClient);

}  // namespace mno::personaldata
