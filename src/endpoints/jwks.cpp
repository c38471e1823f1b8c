/*
 * Serves JSON Web Key sets to two audiences. A GET is public and returns the key ring's current
 * set or, without a ring, a set of the service key encoded when the endpoint was made. Other
 * methods must carry the configured client's Basic credentials and get a set holding that client's
 * EncMSISDN key alone. MakeKey and Encode build the sets made here, while the ring supplies its
 * own text ready to send.
 */
#include "common/json_writer.h"
#include "crypt/jwk.h"
#include "diagnosis/checks.h"
#include "endpoints/basic_auth.h"
#include "endpoints/endpoints.h"
#include "mcerror/mcerror.h"
#include "signing/key_ring.h"

namespace mno::endpoints {

namespace {

// MakeKey fills this by position and the fields are all strings, so a changed field order would
// still compile and put values under the wrong names.
struct JWKSStructKey {
    std::string Kty;
    std::string E;
    std::string Kid;
    std::string Alg;
    std::string N;
    std::string Use;
};

// Takes just the E and N members from the key; kid, alg and use are labels the caller chooses. A
// key whose RSA members cannot be read passes its error to the caller.
Result<JWKSStructKey> MakeKey(const crypt::KeyHandle& key, std::string kid, std::string alg,
                              std::string use) {
    MNO_TRY(auto members, crypt::RsaJwkMembers(key));
    return JWKSStructKey{"RSA",          std::move(members.E), std::move(kid),
                         std::move(alg), std::move(members.N), std::move(use)};
}

std::string Encode(const std::vector<JWKSStructKey>& keys) {
    json::Writer w;
    w.BeginObject().Key("keys").BeginArray();
    for (const auto& k : keys) {
        w.BeginObject()
            .Member("kty", k.Kty)
            .Member("e", k.E)
            .Member("kid", k.Kid)
            .Member("alg", k.Alg)
            .Member("n", k.N)
            .Member("use", k.Use)
            .EndObject();
    }
    w.EndArray().EndObject();
    std::string out = w.Take();
    // The newline is appended after Take because it follows the JSON document and is not part of
    // it.
    out += '\n';
    return out;
}

}  // namespace

Endpoint KeySetEndpoint(const crypt::KeyHandle& serviceKey, repository::Client client,
                        std::shared_ptr<signing::KeyRing> keys) {
    // The service's key set depends on its key alone: it is encoded once, here.
    Result<std::string> keySet = [&]() -> Result<std::string> {
        // The same key is listed twice under different labels: "sigKey" for RS256 signatures and
        // "encKey" for RSA-OAEP-256 encryption. If either entry fails, the whole set is an error.
        MNO_TRY(auto sig, MakeKey(serviceKey, "sigKey", "RS256", "sig"));
        MNO_TRY(auto enc, MakeKey(serviceKey, "encKey", "RSA-OAEP-256", "enc"));
        return Encode({sig, enc});
    }();
    // The Result is kept, error included, so a service key that cannot be encoded does not stop
    // the endpoint from being made; the failure is reported when a GET needs the set. The captures
    // are moved in, and nothing here refers to serviceKey after this function returns.
    return [keySet = std::move(keySet), client = std::move(client), keys = std::move(keys)](
               const Request& req, Response& res) -> Outcome<void> {
        if (req.msg.method() == http::verb::get) {
            // The key ring's set follows rotations; made again only when it changes.
            if (keys) {
                httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8",
                                  *keys->PublishedKeySet());
                return {};
            }
            // Reached just when there is no key ring, so an encoding error of the service key has
            // no effect while a ring is present.
            if (!keySet) return FailAt("handleGetJWKS, encode JWKS", keySet.error());
            httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", *keySet);
            return {};
        }
        namespace checks = diagnosis::checks;
        const auto creds = ReadBasicAuth(req);
        if (!creds) {
            return FailAt("handlePostJWKS, r.BasicAuth",
                          diagnosis::Diagnose(mcerror::NewInvalidClientError(), checks::kClientCredentials,
                                              "HTTP Basic credentials of the client", ""));
        }
        if (!repository::MatchesClient(*creds, client)) {
            // The id is compared again to tell which half was wrong. The caller gets the same
            // client error in both cases; the difference shows in the diagnosis, which records the
            // expected and received ids for a wrong id but no values for a wrong secret.
            const bool idMatches = creds->user == client.ID;
            return FailAt("handlePostJWKS, wrong client credentials",
                          idMatches
                              ? diagnosis::Diagnose(mcerror::NewInvalidClientError(), checks::kClientSecret)
                              : diagnosis::Diagnose(mcerror::NewInvalidClientError(), checks::kClientID,
                                                    client.ID, creds->user));
        }
        // Tested after the credentials, so a caller that has not authenticated gets the client
        // error and not word of the missing key. This test also keeps a null key away from
        // MakeKey.
        if (!client.EncMSISDNPublicKey) {
            return FailAt(
                "handlePostJWKS, h.Client.EncMSISDNPublicKey is nil",
                diagnosis::Diagnose(mcerror::NewServiceUnavailableError(
                                        "enc msisdn public key is not set for clientID: " + client.ID),
                                    checks::kEncMSISDNKey));
        }
        MNO_TRY_AT(auto key, MakeKey(client.EncMSISDNPublicKey, "encKey", "RS256", "enc"),
                   "handlePostJWKS, encode JWKS");
        httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", Encode({key}));
        return {};
    };
}

}  // namespace mno::endpoints
