// Dynamic client registration (RFC 7591): a caller holding the registration
// token sends client metadata and gets a new client of the clients table,
// with an id (and a secret, when its method needs one) the service chose.
#include "clients/registration.h"
#include "clients/registry.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "crypt/compare.h"
#include "diagnosis/checks.h"
#include "endpoints/endpoints.h"
#include "mcerror/mcerror.h"
#include "signing/key_ring.h"

namespace mno::endpoints {
namespace {

namespace checks = diagnosis::checks;

// An error reply of the registration endpoint: {"error", "error_description"}
// (RFC 7591 §3.2.2, RFC 6750 §3.1 for the token).
Error RegisterError(int status, std::string_view code, std::string description) {
    // The body is written before description is moved into the error below. Code "invalid_token"
    // with description "x" gives {"error":"invalid_token","error_description":"x"}.
    json::Writer w;
    w.BeginObject().Member("error", code).Member("error_description", description).EndObject();
    // The JSON content type is what makes SendErrorAndLog choose SendJSONError, which sends this
    // body unchanged.
    return Error(std::make_shared<const mcerror::MCError>(status, std::string(mcerror::kContentTypeJSON),
                                                          w.Take(), std::string(code), std::move(description),
                                                          std::string(mcerror::kLogLevelWarning)));
}

// The token must not be empty, or a header with nothing but spaces after the scheme could equal
// it; ServiceRoutes makes the endpoint just when a registration token is configured.
bool TokenMatches(const Request& req, std::string_view token) {
    constexpr std::string_view kScheme = "Bearer ";
    const std::string_view auth = req.Header("Authorization");
    // The scheme with its space is 7 characters, so "Bearer " alone is refused by the length test,
    // which also keeps both substr calls in range. Case does not matter: "bearer abc" passes on to
    // the comparison.
    if (auth.size() <= kScheme.size() || !text::EqualsIgnoreCase(auth.substr(0, kScheme.size()), kScheme))
        return false;
    // Surrounding spaces are dropped first, so "Bearer   abc" compares as "abc".
    return crypt::SecureEquals(text::TrimSpace(auth.substr(kScheme.size())), token);
}

}  // namespace

// The steps run from refusal to commitment: token, body, metadata, then Put, which is the first to
// change the clients table. A failure before Put therefore leaves no client behind, and the key
// ring learns of new algorithms after the record is stored.
Endpoint RegisterEndpoint(RegisterDeps deps) {
    return [d = std::move(deps)](const Request& req, Response& res) -> Outcome<void> {
        if (!TokenMatches(req, d.token)) {
            // The challenge header goes on the response here because the error built below carries
            // a status, a body and texts, but no headers.
            res.set(http::field::www_authenticate, "Bearer");
            return FailAt(
                "handleRegister, check registration token",
                diagnosis::Diagnose(
                    RegisterError(401, "invalid_token", "a valid registration token is required"),
                    checks::kRegistrationToken, "Authorization: Bearer <token>",
                    req.Header("Authorization").empty() ? "no Authorization header" : "another credential"));
        }
        const auto body = req.Body();
        if (!body) {
            return FailAt("handleRegister, read body",
                          diagnosis::Diagnose(RegisterError(400, "invalid_client_metadata",
                                                            "the body is larger than the service takes"),
                                              checks::kBodyTooLarge));
        }
        // Whole seconds since the clock's epoch; the cast drops the fraction, so 12.9 seconds
        // become 12.
        const auto issuedAt =
            std::chrono::duration_cast<std::chrono::seconds>(d.time.Wall().time_since_epoch()).count();
        auto made = clients::Register(*body, issuedAt);
        if (!made) {
            // A RegistrationError is the caller's mistake and becomes a 400 with its own code.
            // Another kind of error goes on unchanged, so it is not blamed on the metadata.
            const auto* refused = made.error().As<clients::RegistrationError>();
            if (refused == nullptr) return FailAt("handleRegister, clients.Register", made.error());
            return FailAt("handleRegister, clients.Register",
                          diagnosis::Diagnose(RegisterError(400, refused->Code(), made.error().Message()),
                                              checks::kClientMetadata));
        }
        // Refusals for lack of room, TooMany and Memory, become a 503 because the same metadata
        // may be accepted later; other refusals become a 400. Put's own message reaches the caller
        // in the 400 but stays in the diagnosis for the 503.
        if (auto put = d.clients->Put(made->clientId, made->recordJson); !put) {
            const auto refusal = clients::RefusalOf(put.error());
            if (refusal == clients::Refusal::TooMany || refusal == clients::Refusal::Memory) {
                return FailAt("handleRegister, clients.Put",
                              diagnosis::Diagnose(
                                  RegisterError(503, "temporarily_unavailable", "the clients table is full"),
                                  checks::kClientsTableFull, std::nullopt, put.error().Message()));
            }
            return FailAt(
                "handleRegister, clients.Put",
                diagnosis::Diagnose(RegisterError(400, "invalid_client_metadata", put.error().Message()),
                                    checks::kClientMetadata));
        }
        // The client's ID-token algorithm is published and signed with at once.
        d.keys->SetAlgorithmsInUseFrom([&d] { return clients::AlgorithmsInUse(*d.clients); });
        // Logs the id alone, since the reply body can hold the client's secret.
        d.logger->Infof("handleRegister, client {} registered", made->clientId);
        // The reply holds the client's secret.
        res.set(http::field::cache_control, "no-store");
        httpserver::Reply(res, http::status::created, mcerror::kContentTypeJSON, std::move(made->replyBody));
        return {};
    };
}

}  // namespace mno::endpoints
