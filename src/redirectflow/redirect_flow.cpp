/*
 * Turns an authorization request into a one-record trail that a later token request picks up.
 * Authorize validates the query into a DIAuth, adds host, time and subscriber, and passes it to
 * issueCode, either directly or through scripted. When a scenario asks the subscriber, the record
 * waits in the Handsets store until Decide takes it out. issueCode files the record in the Codes
 * store under a new UUID; Token and TokenFor check their requests and meet in redeem, which reads
 * it back by that code. Flow's own members stay constant: what one request leaves for the next
 * lives in stores_, whose budget is tested before a record or grant is written.
 */
#include "redirectflow/redirect_flow.h"

#include <utility>

#include "clients/registry.h"
#include "common/text.h"
#include "customregexp/customregexp.h"
#include "diagnosis/checks.h"
#include "helpers/uuid.h"
#include "idtoken/idtoken.h"
#include "mcerror/mcerror.h"
#include "mcerror/random_errors.h"
#include "mchelper/scope.h"
#include "mcrequest/validate.h"
#include "personaldata/store.h"
#include "scenario/scenario.h"
#include "signing/key_ring.h"
#include "state/stores.h"

namespace mno::redirectflow {
namespace {

namespace checks = diagnosis::checks;
using diagnosis::Diagnose;
using diagnosis::InjectedBy;

constexpr std::string_view kServerError = "server_error";
constexpr std::string_view kServerErrorDescription = "internal server error";

// The record with its field names, as the debug log shows it.
std::string PlusV(const mcrequest::DIAuth& a) {
    // Subscriber is not part of this text. The fields are listed by hand, so one added to DIAuth
    // appears in the debug log only once it is added here too.
    return "{RedirectURI:" + a.RedirectURI + " ClientID:" + a.ClientID + " ResponseType:" + a.ResponseType +
           " Scope:" + a.Scope + " Claims:" + a.Claims + " ACRValues:" + a.ACRValues + " State:" + a.State +
           " Nonce:" + a.Nonce + " CorrelationID:" + a.CorrelationID + " LoginHint:" + a.LoginHint +
           " CodeChallengeMethod:" + a.CodeChallengeMethod + " CodeChallenge:" + a.CodeChallenge +
           " MNOHost:" + a.MNOHost + " Time:" + text::FormatRFC3339Nano(a.Time) + "}";
}

// The proof-key check of RFC 7636, each failure with its own error point.
Outcome<void> VerifyCodeChallenge(const mcrequest::Token& token, const mcrequest::DIAuth& stored) {
    if (token.CodeVerifier.empty()) return {};
    // The form is checked before the comparison, so a verifier of 42 characters is reported as
    // malformed and not as a mismatch.
    if (!customregexp::MatchCodeChallenge(token.CodeVerifier)) {
        return FailAt(
            "handleToken, customregexp.CodeChallenge.MatchString",
            Diagnose(mcerror::NewInvalidRequestError("invalid request parameter \"code_verifier\", code "
                                                     "verifier must follow the specifications of RFC-7636"),
                     checks::kCodeVerifier, "43 to 128 characters of A-Z a-z 0-9 - . _ ~"));
    }
    // Shared by the S256 and plain branches, which differ only in their error point. It is a
    // lambda so that the diagnosis is built only when a comparison has failed.
    const auto failed = [&] {
        return Diagnose(
            mcerror::NewInvalidRequestError("failed to verify \"code_verifier\""), checks::kCodeVerifier,
            "a verifier whose " + stored.CodeChallengeMethod + " form is the code_challenge sent");
    };
    // The method comes from the stored authorization, not from the token request, so the client
    // cannot switch it when redeeming. With S256 the challenge is the base64url text of the
    // verifier's SHA-256 hash; with plain it is the verifier itself. The last argument selects
    // between the two.
    if (stored.CodeChallengeMethod == "S256") {
        if (!mcrequest::CodeVerifierMatches(token.CodeVerifier, stored.CodeChallenge, true)) {
            return FailAt("handleToken, CodeChallenge S256", failed());
        }
    } else if (stored.CodeChallengeMethod == "plain") {
        if (!mcrequest::CodeVerifierMatches(token.CodeVerifier, stored.CodeChallenge, false)) {
            return FailAt("handleToken, CodeChallenge plain", failed());
        }
    } else {
        // The method names are compared exactly, so "s256" ends here, and so does an empty stored
        // method when a verifier was sent.
        return FailAt("handleToken, h.getRequestToken",
                      Diagnose(mcerror::NewInvalidRequestError("unsupported code challenge method \"" +
                                                               stored.CodeChallengeMethod + "\""),
                               checks::kCodeChallenge, "S256 or plain", stored.CodeChallengeMethod));
    }
    return {};
}

// The supported scopes as one text: "mc_kyc_plain, mc_identity_basic, ...".
std::string ScopesText(const personaldata::Store& store) {
    // The separator goes in front of every scope but the first, so "a" and "b" give "a, b", and an
    // empty set gives an empty text.
    std::string out;
    for (const auto& s : store.GetSupportedScopes().scopes) {
        if (!out.empty()) out += ", ";
        out += s;
    }
    return out;
}

// A test subscriber's scenario makes a step fail.
std::shared_ptr<const diagnosis::Diagnosis> ScenarioMade(const diagnosis::Check& check,
                                                         const std::string& subscriber, std::string reason) {
    return diagnosis::MakeInjected(check, InjectedBy::Scenario, subscriber, std::move(reason));
}

}  // namespace

// stores and time are kept as references, so both must outlive the Flow. scopesSupported_ is
// computed from the member dataStore_ because the parameter has been moved from by then. Members
// are initialized in the order of their declaration, so dataStore_ must stay declared before
// scopesSupported_, and it must not be null.
Flow::Flow(std::shared_ptr<logger::Logger> logger, std::shared_ptr<const config::EnvConfig> config,
           repository::Client client, std::shared_ptr<const personaldata::Store> dataStore,
           state::Stores& stores, crypt::KeyHandle signingKey, const TimeSource& time,
           std::shared_ptr<const scenario::Table> scenarios, std::shared_ptr<const clients::Registry> clients,
           std::shared_ptr<const signing::KeyRing> keys)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      client_(std::move(client)),
      dataStore_(std::move(dataStore)),
      stores_(stores),
      signingKey_(std::move(signingKey)),
      time_(time),
      scenarios_(std::move(scenarios)),
      clients_(std::move(clients)),
      keys_(std::move(keys)),
      scopesSupported_(ScopesText(*dataStore_)) {}

// The order matters: the request is validated first, then a scenario is looked up, then error mode
// applies, and only then is a code issued. A request that fails validation comes back as a failure
// with its error point, not as a redirect, since its redirect URI has not been accepted yet.
Outcome<AuthorizeReply> Flow::Authorize(const form::Values& query, std::string mnoHost) const {
    // The client the request names; an unknown one is checked as the configured client always was.
    std::shared_ptr<const clients::Client> named =
        clients_ ? clients_->Find(query.Get("client_id")) : nullptr;
    // The reference may point into the table's entry, which named keeps alive until the function
    // returns. Without a table, or for an unknown client_id, the rules are those of client_.
    const repository::Client& client = named ? named->repository : client_;
    const mcrequest::AuthorizationRules rules{
        client, [this](std::string_view v) { return dataStore_->IsSupportedScope(v); },
        config_->Authentication != config::AuthenticationMethod::SeamOK, scopesSupported_};
    MNO_TRY_AT(mcrequest::DIAuth a, mcrequest::ValidateAuthorization(query, rules),
               "handleAuthorize, h.getDIAuthRequest");
    // Host and time are fixed now and travel with the record. redeem passes them on to the ID
    // token, which is therefore built from the origin and moment of the authorization, not those
    // of the token request.
    a.MNOHost = std::move(mnoHost);
    a.Time = time_.Wall();
    // Stored in the record because redeem looks up the scenario again by this subscriber, at a
    // point where the authorization query is gone.
    a.Subscriber = scenario::SubscriberOf(a.LoginHint, client);

    // A test subscriber gets what its scenario says, and no random errors.
    const auto policy = scenario::Policy::Of(scenarios_.get(), a.Subscriber);
    if (policy.Scripted()) return scripted(std::move(a), policy, query.Get("login_hint"));
    if (config_->Errors == config::ErrorMode::Enabled) {
        auto drawn = mcerror::GetDIRandomError();
        if (!drawn) {
            return FailAt(
                "handleAuthorize, h.makeErrorRedirect",
                Error::Wrap("handler, BaseHandler.makeErrorRedirect, mcerror.GetDIRandomError, err: ",
                            drawn.error()));
        }
        // An injected error is a successful Outcome: the reply holds a redirect, and the diagnosis
        // beside it tells the endpoint why that redirect carries an error.
        return AuthorizeReply{errorLocation(a, (*drawn)->Type, (*drawn)->Description),
                              {},
                              diagnosis::MakeInjected(checks::kErrorMode, InjectedBy::ErrorMode, {},
                                                      "ERROR_MODE=enabled drew " + (*drawn)->Type + ": " +
                                                          (*drawn)->Description)};
    }
    return issueCode(std::move(a));
}

// Reached only for a scripted subscriber, after validation. An error code set for the authorize
// step wins over the decision, so a scenario with both never shows a page or issues a code.
Outcome<AuthorizeReply> Flow::scripted(mcrequest::DIAuth a, const scenario::Policy& policy,
                                       std::string_view loginHint) const {
    // The chosen error goes back by redirect, as every error after the request's checks does.
    if (const auto code = policy.ErrorCodeAt(scenario::Step::Authorize); !code.empty()) {
        return AuthorizeReply{
            errorLocation(a, code, scenario::Description(code)),
            {},
            ScenarioMade(checks::kScenarioError, a.Subscriber,
                         "the scenario of " + a.Subscriber + " answers authorize with " + std::string(code))};
    }
    switch (policy.GetDecision()) {
        case scenario::Decision::Approve:
            return issueCode(std::move(a));
        case scenario::Decision::Deny:
        case scenario::Decision::Ignore:  // nobody answers a redirect flow's page: it ends as a denial
            return AuthorizeReply{
                errorLocation(a, "access_denied", scenario::Description("access_denied")),
                {},
                ScenarioMade(checks::kSubscriberDenied, a.Subscriber,
                             "the scenario of " + a.Subscriber + " denies the authorization")};
        case scenario::Decision::Ask: {
            // The page needs a stored record, so the budget is tested before one is made. Unlike
            // issueCode, which answers an exhausted budget by redirect, this path returns a
            // failure to the error sender.
            if (stores_.Budget().Exhausted()) {
                return FailAt("handleAuthorize, state memory limit",
                              Diagnose(mcerror::NewServerError(), checks::kStateMemory));
            }
            MNO_TRY_AT(std::string id, helpers::GetUUIDv4(), "handleAuthorize, helpers.GetUUIDv4");
            // The page is rendered before the next line moves the record into the store; the other
            // way round it would show the fields of a moved-from record.
            auto page = handsetPage(id, a);
            stores_.Handsets().Set(id, std::make_shared<mcrequest::DIAuth>(std::move(a)));
            logger_->Infof("handleAuthorize, handset page for subscriber: {}", loginHint);
            return AuthorizeReply{{}, std::move(page), nullptr};
        }
    }
    // Each case above returns, so this is reached only by a decision value that none of them
    // names; it is treated like an approval.
    return issueCode(std::move(a));
}

// Authorize, scripted and Decide all get their codes here, so the budget test covers each of them.
// Time may pass between showing a handset page and its answer, which is why an approval is tested
// again.
Outcome<AuthorizeReply> Flow::issueCode(mcrequest::DIAuth a) const {
    if (stores_.Budget().Exhausted()) {
        // ShouldWarn governs only the log line; the request is refused either way.
        if (stores_.Budget().ShouldWarn()) {
            logger_->Warnf(
                "handleAuthorize, state memory limit reached, new authorization codes are refused");
        }
        return AuthorizeReply{
            errorLocation(a, kServerError, kServerErrorDescription),
            {},
            diagnosis::Make(checks::kStateMemory, std::nullopt, std::nullopt,
                            "handleAuthorize, state memory limit reached, new authorization "
                            "codes are refused")};
    }
    MNO_TRY_AT(std::string code, helpers::GetUUIDv4(), "handleAuthorize, helpers.GetUUIDv4");
    // The record is shared with the store, and a is moved from at this point, so the log and the
    // redirect below read it through record. It is stored before the redirect is returned, so the
    // client can redeem the code as soon as it arrives.
    auto record = std::make_shared<mcrequest::DIAuth>(std::move(a));
    stores_.Codes().Set(code, record);
    // Arguments are evaluated before the call, so without this test PlusV would build its long
    // text even with debug logging off.
    if (logger_->Enabled(logger::Level::Debug)) {
        logger_->Debugf("handleAuthorize, created bunch authCode: {}, diAuthRequest: {}", text::Mask(code),
                        PlusV(*record));
    }
    std::string location = successLocation(code, *record);
    std::string logged = location;
    // Masks the code in a copy, for the log alone; the client gets location unchanged. A UUID has
    // only hex digits and hyphens, which query encoding leaves as they are, so the search finds
    // it. The 5 is the length of "code=", which stays readable.
    if (const auto pos = logged.find("code=" + code); pos != std::string::npos) {
        logged.replace(pos + 5, code.size(), text::Mask(code));
    }
    logger_->Infof("handleAuthorize, create authCode: {}, make redirect: {}", text::Mask(code), logged);
    return AuthorizeReply{std::move(location), {}, nullptr};
}

// Take removes the pending record whichever button was pressed, so a second click, or a click on
// Approve after Deny, finds nothing and gets the expired-page error.
Outcome<AuthorizeReply> Flow::Decide(std::string_view handsetID, bool approve) const {
    auto pending = stores_.Handsets().Take(handsetID);
    if (!pending) {
        return FailAt(
            "handleAuthorize, handset decision",
            Diagnose(mcerror::NewInvalidRequestError("the handset page has expired or was answered already"),
                     checks::kHandsetExpired));
    }
    // A copy of its own, because issueCode takes the record by value and stores it anew under the
    // code.
    mcrequest::DIAuth a = *pending->value;
    logger_->Infof("handleAuthorize, handset {} for subscriber: {}", approve ? "approved" : "denied",
                   a.Subscriber);
    if (!approve) {
        return AuthorizeReply{errorLocation(a, "access_denied", scenario::Description("access_denied")),
                              {},
                              ScenarioMade(checks::kSubscriberDenied, a.Subscriber,
                                           "Deny was pressed on the handset page of " + a.Subscriber)};
    }
    return issueCode(std::move(a));
}

// The id ties the links to the record in the Handsets store and goes in unescaped, being a UUID.
// The ampersand is written as an entity because the links stand inside HTML attributes; the
// browser requests authorize?handset=ID&decision=approve.
std::string Flow::handsetPage(const std::string& id, const mcrequest::DIAuth& a) const {
    // Relative links: the answer comes back to this endpoint under whatever origin the page was shown.
    const std::string approve = "authorize?handset=" + id + "&amp;decision=approve";
    const std::string deny = "authorize?handset=" + id + "&amp;decision=deny";
    // Subscriber, client and scope stem from the request, so each is HTML-escaped before it enters
    // the page.
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width\"><title>Test operator: confirm "
           "sign-in</title>"
           "<style>body{font-family:system-ui,sans-serif;max-width:22rem;margin:3rem auto;padding:1rem;"
           "border:1px solid #ccc;border-radius:1rem}h1{font-size:1.2rem}dt{color:#666;font-size:.8rem}"
           "dd{margin:0 0 .8rem}a{display:inline-block;padding:.6rem "
           "1.2rem;margin-right:.5rem;border-radius:.5rem;"
           "text-decoration:none;color:#fff}#approve{background:#2a7}#deny{background:#c33}</style></"
           "head><body>"
           "<h1>Sign in with your mobile number?</h1><dl>"
           "<dt>Subscriber</dt><dd id=\"subscriber\">" +
           text::HtmlEscape(a.Subscriber) +
           "</dd>"
           "<dt>Service</dt><dd id=\"client\">" +
           text::HtmlEscape(a.ClientID) +
           "</dd>"
           "<dt>Asks for</dt><dd id=\"scope\">" +
           text::HtmlEscape(a.Scope) +
           "</dd></dl>"
           "<a id=\"approve\" href=\"" +
           approve +
           "\">Approve</a>"
           "<a id=\"deny\" href=\"" +
           deny + "\">Deny</a></body></html>\n";
}

// state is sent back even when empty, while correlation_id appears only if the request had one.
// errorLocation follows the same rule, so clients can match success and error alike.
std::string Flow::successLocation(const std::string& code, const mcrequest::DIAuth& a) const {
    form::Values q;
    q.Add("code", code);
    q.Add("state", a.State);
    if (!a.CorrelationID.empty()) q.Add("correlation_id", a.CorrelationID);
    // The redirect URI parsed when the request was accepted, so this cannot fail.
    return form::ReplaceQuery(a.RedirectURI, q.Encode()).value_or(a.RedirectURI);
}

// Builds every error redirect of the flow: drawn errors, scenario errors, denials and the
// exhausted budget. type becomes the error parameter that the client's code acts on; description
// is the text for people.
std::string Flow::errorLocation(const mcrequest::DIAuth& a, std::string_view type,
                                std::string_view description) const {
    form::Values q;
    q.Add("error", std::string(type));
    q.Add("error_description", std::string(description));
    q.Add("state", a.State);
    if (!a.CorrelationID.empty()) q.Add("correlation_id", a.CorrelationID);
    std::string location = form::ReplaceQuery(a.RedirectURI, q.Encode()).value_or(a.RedirectURI);
    logger_->Infof("handleAuthorize, make redirect: {}", location);
    return location;
}

// The credentials are checked against the configured client. The null passed on stands for that
// client: redeem then demands no PKCE, and signer chooses RS256.
Outcome<TokenReply> Flow::Token(mcrequest::Token request,
                                const std::optional<repository::BasicCredentials>& creds,
                                const std::string& mnoHost) const {
    MNO_TRY_AT(auto token, mcrequest::ValidateTokenRequest(std::move(request), creds, client_),
               "handleToken, h.getRequestToken");
    return redeem(token, nullptr, false, mnoHost);
}

Outcome<TokenReply> Flow::TokenFor(mcrequest::Token token, const clients::Client& client, bool pkceRequired,
                                   const std::string& mnoHost) const {
    // The same error point as in Token, so a malformed request is reported alike for both kinds of
    // client.
    constexpr std::string_view kPoint = "handleToken, h.getRequestToken";
    // The first failing check decides the answer: a request with neither code nor redirect_uri is
    // told only about the code.
    if (token.AuthCode.empty())
        return FailAt(kPoint, Diagnose(mcerror::NewInvalidRequestErrorMissing("code"), checks::kCode,
                                       std::nullopt, ""));
    if (token.GrantType != "authorization_code") {
        return FailAt(kPoint, Diagnose(mcerror::NewInvalidRequestErrorInvalidEnhance(
                                           "grant_type", "must be \"authorization_code\""),
                                       checks::kGrantType, "authorization_code", token.GrantType));
    }
    if (token.RedirectURI.empty()) {
        return FailAt(kPoint, Diagnose(mcerror::NewInvalidRequestErrorMissing("redirect_uri"),
                                       checks::kRedirectURI, client.repository.RedirectURIsText(), ""));
    }
    // Whatever client ID the request carried is replaced by that of the client the endpoint
    // authenticated.
    token.ClientID = client.id;
    return redeem(token, &client, pkceRequired, mnoHost);
}

// All refusals come before the tokens are made, in a fixed order: code, client, redirect URI,
// PKCE, verifier, scenario, budget. A scenario's failure is therefore seen only by a request that
// would otherwise pass its checks.
Outcome<TokenReply> Flow::redeem(const mcrequest::Token& token, const clients::Client* client,
                                 bool pkceRequired, const std::string& mnoHost) const {
    const auto diAuth = stores_.Codes().Get(token.AuthCode);
    if (!diAuth) {
        // Codes stay usable until they expire: a missing one is expired or was never issued.
        const bool expired =
            stores_.Codes().FateOf(token.AuthCode) == ExpiringCache<mcrequest::DIAuth>::Fate::Expired;
        // The client reads "invalid code" in both cases; only the diagnosis tells an expired code
        // from an unknown one, and it names the code in masked form.
        return FailAt("handleToken, CacheDIAuth.Get",
                      Diagnose(mcerror::NewInvalidRequestError("invalid code"),
                               expired ? checks::kCodeExpired : checks::kCodeUnknown, std::nullopt,
                               text::Mask(token.AuthCode)));
    }
    if (client != nullptr) {
        // A client of the clients table redeems only its own codes, with the redirect URI they were issued
        // for.
        if (diAuth->ClientID != client->id) {
            return FailAt("handleToken, CacheDIAuth.Get",
                          Diagnose(mcerror::NewInvalidRequestError("invalid code"), checks::kCodeClient,
                                   diAuth->ClientID, client->id));
        }
        if (token.RedirectURI != diAuth->RedirectURI) {
            return FailAt("handleToken, h.getRequestToken",
                          Diagnose(mcerror::NewInvalidRequestErrorInvalid("redirect_uri"),
                                   checks::kRedirectURI, diAuth->RedirectURI, token.RedirectURI));
        }
        // Both halves are needed, and VerifyCodeChallenge accepts an empty verifier, so this test
        // has to come first. If both are missing, the diagnosis says "no code_verifier", as that
        // is looked at first.
        if (pkceRequired && (token.CodeVerifier.empty() || diAuth->CodeChallenge.empty())) {
            return FailAt("handleToken, h.getRequestToken",
                          Diagnose(mcerror::NewInvalidClientError(), checks::kPKCERequired,
                                   "a code_challenge at authorization and its code_verifier here",
                                   token.CodeVerifier.empty() ? "no code_verifier" : "no code_challenge"));
        }
    }
    // The error already carries its own error point, so it is passed on without another FailAt.
    if (auto checked = VerifyCodeChallenge(token, *diAuth); !checked) return std::unexpected(checked.error());
    const auto policy = scenario::Policy::Of(scenarios_.get(), diAuth->Subscriber);
    if (auto failure = policy.FailureAt(scenario::Step::Token, config_->Variant))
        return FailAt("handleToken, scenario", std::move(*failure));

    if (stores_.Budget().Exhausted()) {
        if (stores_.Budget().ShouldWarn()) {
            logger_->Warnf("handleToken, state memory limit reached, new access tokens are refused");
        }
        return FailAt("handleToken, state memory limit",
                      Diagnose(mcerror::NewServerError(), checks::kStateMemory));
    }

    logger_->Debugf("handleToken, use for create tokens, authCode: {}, nonce: {}, clientID: {}",
                    text::Mask(token.AuthCode), diAuth->Nonce, diAuth->ClientID);

    MNO_TRY_AT(std::string accessToken, helpers::GetUUIDv4(), "handleToken, helpers.GetUUIDv4()");
    // The values are matched by position, and several neighbours are plain text, so a swapped pair
    // would still compile; keep the order of idtoken::Params. The access token is among them and
    // must exist before the ID token is built. The scenario's policy supplies the PCR, given the
    // configured one.
    const idtoken::Params params{diAuth->Nonce,
                                 diAuth->ClientID,
                                 diAuth->LoginHint,
                                 diAuth->MNOHost,
                                 accessToken,
                                 policy.PCR(config_->PCR),
                                 std::string(config::Text(config_->Authentication)),
                                 diAuth->Time,
                                 config_->TokenTTLSeconds};
    MNO_TRY_AT(std::string idToken, idtoken::Get(params, signer(client), time_), "handleToken, idtoken.Get");

    TokenReply reply;
    reply.expiresIn = config_->TokenTTLSeconds;
    reply.correlationID = diAuth->CorrelationID;
    // A search in the whole scope text, so it matters not where in the list the KYC scope stands.
    // The address uses the host of this token request, not the one stored at authorization.
    if (diAuth->Scope.find(mchelper::kScopeKYCPlain) != std::string::npos)
        reply.jwksURI = mnoHost + "/oidc/jwks";

    // The grant is stored only after the ID token was signed, so a signing failure leaves no grant
    // behind for a token that the client never received.
    stores_.StoreGrant(accessToken, diAuth->Scope, diAuth->CorrelationID, diAuth->Subscriber,
                       diAuth->ClientID);
    logger_->Infof(
        "handleToken, response on request authCode: {}, correlationID: {}, nonce: {}, accessToken: {}, "
        "idToken: {}",
        text::Mask(token.AuthCode), diAuth->CorrelationID, diAuth->Nonce, text::Mask(accessToken),
        text::Mask(idToken));
    // Moved last, because StoreGrant and the log line above still read both tokens.
    reply.accessToken = std::move(accessToken);
    reply.idToken = std::move(idToken);
    return reply;
}

// Without a key ring the client's algorithm is not consulted: signingKey_ signs RS256 for
// everyone. With one, a table client gets the key for its idTokenAlg and the configured client the
// one for RS256, and the key ID comes from the ring along with the key.
idtoken::Signer Flow::signer(const clients::Client* client) const {
    if (!keys_) return idtoken::Signer{"sigKey", signingKey_, crypt::SigAlg::RS256};
    auto s = keys_->SignerFor(client != nullptr ? client->idTokenAlg : crypt::SigAlg::RS256);
    return idtoken::Signer{std::move(s.kid), std::move(s.key), s.alg};
}

}  // namespace mno::redirectflow
