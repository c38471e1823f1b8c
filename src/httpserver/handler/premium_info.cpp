// The premium-info endpoint: the subscriber's claims for an access token's
// scope, once per token.
#include "common/text.h"
#include "diagnosis/checks.h"
#include "httpserver/handler/endpoints.h"
#include "httpserver/handler/personal_data.h"
#include "httpserver/request_info.h"
#include "mcerror/mcerror.h"
#include "personaldata/disclosure.h"
#include "scenario/scenario.h"
#include "state/stores.h"

namespace mno::handler {

AsyncEndpoint PremiumInfoEndpoint(std::shared_ptr<logger::Logger> logger, state::Stores& stores,
                                  std::shared_ptr<const personaldata::Disclosure> disclosure,
                                  std::shared_ptr<const scenario::Table> scenarios,
                                  config::OperatorVariant variant) {
    return [logger = std::move(logger), &stores, disclosure = std::move(disclosure),
            scenarios = std::move(scenarios),
            variant](const Request& req, Response& res) -> boost::asio::awaitable<Outcome<void>> {
        const auto accessToken = ReadBearerToken(req);
        if (!accessToken)
            co_return FailAt("handlePremiumInfo, h.getRequestPremiumInfo", BearerUnreadable(req));
        // The token's one use is held from here; a failure below gives it back.
        auto claim = stores.ClaimGrant(state::GrantUse::PremiumInfo, *accessToken);
        if (!claim) {
            co_return FailAt("handlePremiumInfo, h.CachePremiumInfo.Get",
                             TokenRefused(stores, state::GrantUse::PremiumInfo, *accessToken));
        }
        const auto s = scenarios ? scenarios->Find(claim->Grant().Subscriber) : nullptr;
        if (s && s->ErrorAt(scenario::Step::PremiumInfo)) {
            co_return FailAt(
                "handlePremiumInfo, scenario",
                diagnosis::Inject(scenario::ErrorFor(scenario::Step::PremiumInfo, s->error->code, variant),
                                  diagnosis::checks::kScenarioError, diagnosis::InjectedBy::Scenario,
                                  claim->Grant().Subscriber));
        }
        const std::string jwksURI = httpserver::GetRequestHost(req) + "/oidc/jwks";
        // Named first: GCC 12 mishandles temporaries of a conditional inside a co_await.
        std::shared_ptr<const personaldata::ScopeOverrides> overrides;
        if (s) overrides = s->claims;
        auto data = co_await disclosure->GetPremiumInfo(claim->Grant().Scope, jwksURI, std::move(overrides));
        if (!data) co_return FailAt("handlePremiumInfo, h.PersonalDataService.GetPremiumInfo", data.error());
        // The connection writes the reply after the endpoint returns; a failed
        // write ends the connection and cannot be answered any more.
        res.set("X-Claims", data->XClaims);
        httpserver::Reply(res, http::status::ok,
                          PersonalDataContentType(disclosure->GetProtection().Format()),
                          std::move(data->Body));
        claim->Commit();
        logger->Infof("handlePremiumInfo, for accessToken: {}, sent premiumInfo: {}",
                      text::Mask(*accessToken), res.body());
        co_return Outcome<void>{};
    };
}

}  // namespace mno::handler
