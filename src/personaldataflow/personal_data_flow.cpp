#include "personaldataflow/personal_data_flow.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "clients/registry.h"
#include "common/form.h"
#include "common/json_read.h"
#include "common/text.h"
#include "crypt/errors.h"
#include "diagnosis/checks.h"
#include "mcerror/mcerror.h"
#include "mchelper/scope.h"
#include "personaldata/disclosure.h"
#include "personaldata/protection.h"
#include "scenario/scenario.h"
#include "state/stores.h"

namespace mno::personaldataflow {
namespace {

namespace checks = diagnosis::checks;
using diagnosis::Diagnose;

constexpr std::string_view kContentTypeJWT = "application/jwt";
constexpr std::string_view kContentTypeJSON = "application/json";
constexpr std::string_view kContentTypeForm = "application/x-www-form-urlencoded";
constexpr std::string_view kReadFailed = "handler, BaseHandler.getKYCMatchRequest, read body, err: ";
// The plain-JSON format's body failures carry no space before the cause.
constexpr std::string_view kReadFailedJSON = "handler, BaseHandler.getKYCMatchRequest, read body, err:";
constexpr std::string_view kParseFormFailed = "handler, BaseHandler.getKYCMatchRequest, parse form, err:";

bool Contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

std::string_view ContentTypeOf(config::DataFormat format) {
    return format == config::DataFormat::JSON ? "application/json; charset=utf-8" : "application/jwt";
}

// The catalogue's "invalid token" for a token the stores did not hand out for
// use, with why: an ID token sent instead, never issued, expired, used up, or
// granted for a scope without personal data.
Error TokenRefused(const state::Stores& stores, state::GrantUse use, std::string_view token) {
    Error invalid = mcerror::NewInvalidTokenError("invalid token");
    const std::string masked = text::Mask(token);
    // A compact JWS is an ID token: access tokens are opaque.
    if (token.starts_with("eyJ") && std::count(token.begin(), token.end(), '.') == 2)
        return Diagnose(invalid, checks::kTokenIsIDToken, "the access_token", "a JWT " + masked);
    switch (stores.FateOfToken(use, token)) {
        case state::TokenFate::Expired:
            return Diagnose(invalid, checks::kTokenExpired, std::nullopt, masked);
        case state::TokenFate::Used:
        case state::TokenFate::Live:  // taken by a concurrent request
            return Diagnose(invalid, checks::kTokenUsed, std::nullopt, masked);
        case state::TokenFate::WrongScope:
            return Diagnose(invalid, checks::kTokenScope, "a token granted for a personal-data scope",
                            masked);
        case state::TokenFate::Unknown:
            break;
    }
    return Diagnose(invalid, checks::kTokenUnknown, std::nullopt, masked);
}

// A number beyond the range of a double reads as infinity; the values a
// client asserts are doubles, so such a body is refused like malformed JSON.
bool AllFinite(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::double_:
            return std::isfinite(v.get_double());
        case boost::json::kind::array:
            return std::ranges::all_of(v.get_array(), [](const auto& e) { return AllFinite(e); });
        case boost::json::kind::object:
            return std::ranges::all_of(v.get_object(), [](const auto& kv) { return AllFinite(kv.value()); });
        default:
            return true;
    }
}

// The requested claims of a parsed body: an object, or null for none.
Result<std::shared_ptr<boost::json::object>> ClaimsOf(Result<boost::json::value> parsed) {
    if (!parsed || !AllFinite(*parsed) || !(parsed->is_object() || parsed->is_null())) {
        return Fail(Diagnose(mcerror::NewInvalidRequestError("invalid request"), checks::kKYCBody,
                             "a JSON object of claims"));
    }
    if (parsed->is_null()) return nullptr;
    return std::make_shared<boost::json::object>(std::move(parsed->get_object()));
}

// A protected body that cannot be opened: a wrong kind of content is named,
// any other failure (bad token, key set unavailable) only logged.
Error DecryptFailure(const logger::Logger& log, const Error& err) {
    if (err.Is(crypt::ErrInvalidNestedJWT) || err.Is(crypt::ErrInvalidJWTContentType)) {
        return Diagnose(mcerror::NewInvalidRequestError("invalid NestedJWT"), checks::kKYCBody,
                        "a nested JWT: a JWS signed with the client's key, inside a JWE to encKey",
                        std::nullopt, err.Message());
    }
    if (err.Is(crypt::ErrInvalidJWE)) {
        return Diagnose(mcerror::NewInvalidRequestError("invalid JWE"), checks::kKYCBody,
                        "a compact JWE encrypted to the service's encKey", std::nullopt, err.Message());
    }
    log.Errorf("handler, unable to decrypt JWT, error: {}", err.Message());
    // A key-set failure keeps its own check.
    const diagnosis::Diagnosis* under = diagnosis::Find(err);
    return Diagnose(mcerror::NewInvalidRequestError("invalid request"),
                    under ? *under->check : checks::kKYCBody, under ? under->expected : std::nullopt,
                    std::nullopt, err.Message());
}

// The form's values, for a media type that is exactly the form's (parameters
// after ";" and letter case ignored); any other gives no values.
Result<form::Values> FormValues(std::string_view contentType, const Result<std::string_view>& body) {
    contentType = text::TrimSpace(contentType.substr(0, contentType.find(';')));
    if (!text::EqualsIgnoreCase(contentType, kContentTypeForm)) return form::Values{};
    if (!body) return Fail(body.error());
    auto parsed = form::Parse(*body);
    if (parsed.firstError) return Fail(*parsed.firstError);
    return std::move(parsed.values);
}

// The claims a KYC request asks for, from its body as the data format says.
boost::asio::awaitable<Result<std::shared_ptr<boost::json::object>>> RequestedClaims(
    const logger::Logger& log, const personaldata::Protection& protection, const KYCBody& in) {
    const std::string_view contentType = in.contentType;
    if (protection.Format() != config::DataFormat::JSON) {
        if (!Contains(contentType, kContentTypeJWT)) {
            co_return Fail(Diagnose(mcerror::NewInvalidRequestError("invalid content-type"),
                                    checks::kContentType, std::string(kContentTypeJWT),
                                    std::string(contentType)));
        }
        if (!in.body) co_return FailWrap(kReadFailed, in.body.error());
        auto plaintext = co_await protection.Decrypt(std::string(*in.body));
        if (!plaintext) co_return Fail(DecryptFailure(log, plaintext.error()));
        co_return ClaimsOf(json::ParseWhole(*plaintext));
    }
    if (Contains(contentType, kContentTypeJSON)) {
        MNO_CO_TRY_WRAP(auto body, in.body, kReadFailedJSON);
        // Like a stream decoder: the first JSON value counts, the rest is ignored.
        co_return ClaimsOf(json::ParseFirst(body));
    }
    if (Contains(contentType, kContentTypeForm)) {
        MNO_CO_TRY_WRAP(auto values, FormValues(contentType, in.body), kParseFormFailed);
        if (values.Empty()) {
            co_return Fail(Diagnose(mcerror::NewInvalidRequestError("invalid request"), checks::kKYCBody,
                                    "at least one claim", ""));
        }
        auto claims = std::make_shared<boost::json::object>();
        for (const auto& [name, value] : values.Pairs()) {
            // A repeated field asserts its first value.
            if (!claims->contains(name)) claims->emplace(name, value);
        }
        co_return claims;
    }
    co_return Fail(Diagnose(mcerror::NewInvalidRequestError("invalid content-type"), checks::kContentType,
                            "application/json or application/x-www-form-urlencoded",
                            std::string(contentType)));
}

// Every requested claim must be one that mc_identity_full or mc_taxid_rus
// names; the first one found that is not is reported.
Status ValidateClaims(const personaldata::Store& store, const boost::json::object* claims) {
    if (claims == nullptr || claims->empty()) return {};
    const std::vector<std::string> supported =
        store.GetClaimsByScope({mchelper::kScopeIdentityFull, mchelper::kScopeTaxIDRus});
    for (const auto& kv : *claims) {
        const std::string_view name(kv.key().data(), kv.key().size());
        if (std::ranges::find(supported, name) == supported.end()) {
            return Fail(Diagnose(mcerror::NewInvalidRequestError(
                                     fmt::format("required claim {} is not supported", text::Quote(name))),
                                 checks::kKYCClaim, "a claim of mc_identity_full or mc_taxid_rus",
                                 std::string(name)));
        }
    }
    return {};
}

}  // namespace

Flow::Flow(std::shared_ptr<logger::Logger> logger, state::Stores& stores,
           std::shared_ptr<const personaldata::Disclosure> disclosure,
           std::shared_ptr<const scenario::Table> scenarios, config::OperatorVariant variant,
           std::shared_ptr<const clients::Registry> clients,
           std::shared_ptr<const personaldata::Protections> protections)
    : logger_(std::move(logger)),
      stores_(stores),
      disclosure_(std::move(disclosure)),
      scenarios_(std::move(scenarios)),
      variant_(variant),
      clients_(std::move(clients)),
      protections_(std::move(protections)) {}

std::shared_ptr<const personaldata::Protection> Flow::protectionOf(const std::string& clientID) const {
    if (!clients_ || !protections_ || clientID.empty()) return nullptr;
    const auto client = clients_->Find(clientID);
    // A client deleted since the grant gets the configured client's protection.
    if (!client || client->configured) return protections_->Configured();
    return protections_->For(client->userinfoFormat.value_or(protections_->Configured()->Format()),
                             client->UserinfoJwksUri(), client->tlsVerify);
}

boost::asio::awaitable<Outcome<Reply>> Flow::PremiumInfo(std::string accessToken, std::string jwksURI) const {
    // The token's one use is held from here; a failure below gives it back.
    auto claim = stores_.ClaimGrant(state::GrantUse::PremiumInfo, accessToken);
    if (!claim) {
        co_return FailAt("handlePremiumInfo, h.CachePremiumInfo.Get",
                         TokenRefused(stores_, state::GrantUse::PremiumInfo, accessToken));
    }
    const auto policy = scenario::Policy::Of(scenarios_.get(), claim->Grant().Subscriber);
    if (auto failure = policy.FailureAt(scenario::Step::PremiumInfo, variant_))
        co_return FailAt("handlePremiumInfo, scenario", std::move(*failure));
    // Named first: GCC 12 mishandles temporaries made inside a co_await expression.
    std::shared_ptr<const personaldata::ScopeOverrides> overrides = policy.Claims();
    std::string scope = claim->Grant().Scope;
    std::shared_ptr<const personaldata::Protection> protection = protectionOf(claim->Grant().ClientID);
    const config::DataFormat format =
        protection ? protection->Format() : disclosure_->GetProtection().Format();
    auto data = co_await disclosure_->GetPremiumInfo(std::move(scope), std::move(jwksURI),
                                                     std::move(overrides), std::move(protection));
    if (!data) co_return FailAt("handlePremiumInfo, h.PersonalDataService.GetPremiumInfo", data.error());
    claim->Commit();
    logger_->Infof("handlePremiumInfo, for accessToken: {}, sent premiumInfo: {}", text::Mask(accessToken),
                   data->Body);
    co_return Reply{std::move(data->Body), std::move(data->XClaims), ContentTypeOf(format)};
}

boost::asio::awaitable<Outcome<Reply>> Flow::KYCMatch(std::string accessToken, const KYCBody& body,
                                                      std::string jwksURI) const {
    // The body is opened as the token's client protects its data (looked at, not claimed, here).
    std::shared_ptr<const personaldata::Protection> own =
        protectionOf(stores_.ClientOfGrant(state::GrantUse::KYCMatch, accessToken));
    const personaldata::Protection& protection = own ? *own : disclosure_->GetProtection();
    auto requested = co_await RequestedClaims(*logger_, protection, body);
    if (!requested) co_return FailAt("handleKYCMatch, h.getKYCMatchRequest", requested.error());
    // Presence is all that counts: the entry's scope was checked when it was
    // stored. The token's one use is held from here; a failure gives it back.
    auto claim = stores_.ClaimGrant(state::GrantUse::KYCMatch, accessToken);
    if (!claim) {
        co_return FailAt("handleKYCMatch, h.CacheKYCMatch.Get",
                         TokenRefused(stores_, state::GrantUse::KYCMatch, accessToken));
    }
    const auto policy = scenario::Policy::Of(scenarios_.get(), claim->Grant().Subscriber);
    if (auto failure = policy.FailureAt(scenario::Step::KYC, variant_))
        co_return FailAt("handleKYCMatch, scenario", std::move(*failure));
    if (auto valid = ValidateClaims(disclosure_->GetStore(), requested->get()); !valid)
        co_return FailAt("handleKYCMatch, h.validateClaims", valid.error());
    // Named first: GCC 12 mishandles temporaries made inside a co_await expression.
    std::shared_ptr<const personaldata::ScopeOverrides> overrides = policy.Claims();
    std::string subject = policy.PCR(std::string());
    std::shared_ptr<const boost::json::object> claims = std::move(*requested);
    const config::DataFormat format = protection.Format();
    auto data = co_await disclosure_->GetKYC(std::move(claims), std::move(jwksURI), std::move(overrides),
                                             std::move(subject), own);
    if (!data) co_return FailAt("handleKYCMatch, h.PersonalDataService.GetKYC", data.error());
    claim->Commit();
    logger_->Infof("handleKYCMatch, for accessToken: {}, sent KYCMatch: {}", text::Mask(accessToken),
                   data->Body);
    co_return Reply{std::move(data->Body), std::move(data->XClaims), ContentTypeOf(format)};
}

}  // namespace mno::personaldataflow
