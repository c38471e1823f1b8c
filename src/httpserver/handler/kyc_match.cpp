// The KYC-match endpoint: per claim, whether the value a client asserts matches
// the value on record, once per token.
#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/json_read.h"
#include "common/text.h"
#include "crypt/errors.h"
#include "diagnosis/checks.h"
#include "httpserver/handler/body.h"
#include "httpserver/handler/endpoints.h"
#include "httpserver/handler/personal_data.h"
#include "httpserver/request_info.h"
#include "mcerror/mcerror.h"
#include "mchelper/scope.h"
#include "personaldata/disclosure.h"
#include "scenario/scenario.h"
#include "state/stores.h"

namespace mno::handler {

namespace {

constexpr std::string_view kContentTypeJWT = "application/jwt";
constexpr std::string_view kContentTypeJSON = "application/json";
constexpr std::string_view kContentTypeForm = "application/x-www-form-urlencoded";
constexpr std::string_view kReadFailed = "handler, BaseHandler.getKYCMatchRequest, read body, err: ";
// The plain-JSON format's body failures carry no space before the cause.
constexpr std::string_view kReadFailedJSON = "handler, BaseHandler.getKYCMatchRequest, read body, err:";
constexpr std::string_view kParseFormFailed = "handler, BaseHandler.getKYCMatchRequest, parse form, err:";

namespace checks = diagnosis::checks;
using diagnosis::Diagnose;

bool Contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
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

// The request's token and claims. The body is read, and opened, before the
// token is looked up.
boost::asio::awaitable<Result<mcrequest::KYC>> getKYCMatchRequest(const logger::Logger& log,
                                                                  const personaldata::Protection& protection,
                                                                  const Request& req) {
    auto token = ReadBearerToken(req);
    if (!token) co_return Fail(BearerUnreadable(req));
    mcrequest::KYC kyc{std::move(*token), nullptr};

    const std::string_view contentType = req.Header("Content-Type");
    if (protection.Format() != config::DataFormat::JSON) {
        if (!Contains(contentType, kContentTypeJWT)) {
            co_return Fail(Diagnose(mcerror::NewInvalidRequestError("invalid content-type"),
                                    checks::kContentType, std::string(kContentTypeJWT),
                                    std::string(contentType)));
        }
        auto body = req.Body();
        if (!body) co_return FailWrap(kReadFailed, body.error());
        auto plaintext = co_await protection.Decrypt(std::string(*body));
        if (!plaintext) co_return Fail(DecryptFailure(log, plaintext.error()));
        MNO_CO_TRY(kyc.Claims, ClaimsOf(json::ParseWhole(*plaintext)));
        co_return kyc;
    }

    if (Contains(contentType, kContentTypeJSON)) {
        MNO_CO_TRY_WRAP(auto body, req.Body(), kReadFailedJSON);
        // Like a stream decoder: the first JSON value counts, the rest is ignored.
        MNO_CO_TRY(kyc.Claims, ClaimsOf(json::ParseFirst(body)));
        co_return kyc;
    }
    if (Contains(contentType, kContentTypeForm)) {
        MNO_CO_TRY_WRAP(auto values, ReadBodyForm(req), kParseFormFailed);
        if (values.Empty()) {
            co_return Fail(Diagnose(mcerror::NewInvalidRequestError("invalid request"), checks::kKYCBody,
                                    "at least one claim", ""));
        }
        kyc.Claims = std::make_shared<boost::json::object>();
        for (const auto& [name, value] : values.Pairs()) {
            // A repeated field asserts its first value.
            if (!kyc.Claims->contains(name)) kyc.Claims->emplace(name, value);
        }
        co_return kyc;
    }
    co_return Fail(Diagnose(mcerror::NewInvalidRequestError("invalid content-type"), checks::kContentType,
                            "application/json or application/x-www-form-urlencoded",
                            std::string(contentType)));
}

// Every requested claim must be one that mc_identity_full or mc_taxid_rus
// names; the first one found that is not is reported.
Status validateClaims(const personaldata::Store& store, const boost::json::object* claims) {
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

AsyncEndpoint KYCMatchEndpoint(std::shared_ptr<logger::Logger> logger, state::Stores& stores,
                               std::shared_ptr<const personaldata::Disclosure> disclosure,
                               std::shared_ptr<const scenario::Table> scenarios,
                               config::OperatorVariant variant) {
    return [logger = std::move(logger), &stores, disclosure = std::move(disclosure),
            scenarios = std::move(scenarios),
            variant](const Request& req, Response& res) -> boost::asio::awaitable<Outcome<void>> {
        auto kyc = co_await getKYCMatchRequest(*logger, disclosure->GetProtection(), req);
        if (!kyc) co_return FailAt("handleKYCMatch, h.getKYCMatchRequest", kyc.error());
        // Presence is all that counts: the entry's scope was checked when it was
        // stored. The token's one use is held from here; a failure gives it back.
        auto claim = stores.ClaimGrant(state::GrantUse::KYCMatch, kyc->AccessToken);
        if (!claim) {
            co_return FailAt("handleKYCMatch, h.CacheKYCMatch.Get",
                             TokenRefused(stores, state::GrantUse::KYCMatch, kyc->AccessToken));
        }
        const auto s = scenarios ? scenarios->Find(claim->Grant().Subscriber) : nullptr;
        if (s && s->ErrorAt(scenario::Step::KYC)) {
            co_return FailAt(
                "handleKYCMatch, scenario",
                diagnosis::Inject(scenario::ErrorFor(scenario::Step::KYC, s->error->code, variant),
                                  checks::kScenarioError, diagnosis::InjectedBy::Scenario,
                                  claim->Grant().Subscriber));
        }
        if (auto valid = validateClaims(disclosure->GetStore(), kyc->Claims.get()); !valid) {
            co_return FailAt("handleKYCMatch, h.validateClaims", valid.error());
        }
        const std::string jwksURI = httpserver::GetRequestHost(req) + "/oidc/jwks";
        // Named first: GCC 12 mishandles temporaries of a conditional inside a co_await.
        std::shared_ptr<const personaldata::ScopeOverrides> overrides;
        std::string subject;
        if (s) {
            overrides = s->claims;
            if (s->pcr) subject = *s->pcr;
        }
        auto data =
            co_await disclosure->GetKYC(kyc->Claims, jwksURI, std::move(overrides), std::move(subject));
        if (!data) co_return FailAt("handleKYCMatch, h.PersonalDataService.GetKYC", data.error());
        // The connection writes the reply after the endpoint returns; a failed
        // write ends the connection and cannot be answered any more.
        res.set("X-Claims", data->XClaims);
        httpserver::Reply(res, http::status::ok,
                          PersonalDataContentType(disclosure->GetProtection().Format()),
                          std::move(data->Body));
        claim->Commit();
        logger->Infof("handleKYCMatch, for accessToken: {}, sent KYCMatch: {}", text::Mask(kyc->AccessToken),
                      res.body());
        co_return Outcome<void>{};
    };
}

}  // namespace mno::handler
