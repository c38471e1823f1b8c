// The personal-data store: the simulated subscriber's claims.
//
// The data set is read once at start from a directory of JSON files, one file
// per scope ("mc_kyc_plain.json" holds the claims the scope mc_kyc_plain
// releases). From it the store answers which scopes are supported and which
// claim names a list of scopes covers, and builds the plain reply objects of
// premium info and KYC match. Protecting those replies is Protection's job
// (protection.h).
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.h"
#include "logger/logger.h"

namespace mno::personaldata {

// Where the data set lives, relative to the working directory.
inline constexpr std::string_view kPremiumInfoDir = "data/premiuminfo/";

// Every number in v (at any depth) becomes a double, as the data set keeps and
// writes them; a number beyond the range of a double is refused.
[[nodiscard]] Status NumbersToDouble(boost::json::value& v);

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

// Claims by scope that replace the data set's object of each scope named
// (a test subscriber's own data); null for none.
using ScopeOverrides = std::map<std::string, std::shared_ptr<const boost::json::object>, std::less<>>;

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
class Store {
  public:
    explicit Store(std::shared_ptr<logger::Logger> logger);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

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

    // Loaded scopes in byte order of their names; made when the data set is loaded.
    const SupportedScopes& GetSupportedScopes() const { return supported_; }

    // True when value is one of GetSupportedScopes().scopes.
    bool IsSupportedScope(std::string_view value) const;

    // The claim names of the given scopes, each once, in the order first met;
    // scopes without data contribute nothing.
    std::vector<std::string> GetClaimsByScope(const std::vector<std::string_view>& scopes) const;

    // The claims of one scope (an override first), or nullptr when it has no
    // data. The object lives as long as the store or the overrides.
    const boost::json::object* Claims(std::string_view scope,
                                      const ScopeOverrides* overrides = nullptr) const;

    // The reply object of a scope string's claims (space-separated values;
    // "openid " is dropped; keys sorted by bytes, recursively) and the list
    // of its member names. Cannot fail: the data set holds only finite numbers.
    PersonalData PremiumInfo(std::string_view scope, const ScopeOverrides* overrides = nullptr) const;

    // The KYC result for the requested claims (null: none): per claim X a
    // member X_match of "Y", "N-AV" or "N-NA" beside the subject "sub" of
    // mc_authn (or subject, when given), rated against mc_kyc_plain; the claim
    // list has "sub" first.
    PersonalData KYC(const boost::json::object* claims, const ScopeOverrides* overrides = nullptr,
                     const std::string* subject = nullptr) const;

  private:
    // Makes the scope lists from the loaded data set.
    void RebuildScopes();

    using ScopeClaims = std::map<std::string, std::shared_ptr<const boost::json::object>, std::less<>>;

    std::shared_ptr<logger::Logger> logger_;
    ScopeClaims scopeClaims_;
    SupportedScopes supported_;
    std::unordered_set<std::string_view> supportedSet_;  // views into supported_.scopes
};

}  // namespace mno::personaldata
