/*
 * Publishes RSA public keys as JSON key sets. GET returns the service's own key, listed once for
 * signing and once for encryption, from a per-thread cached text. POST returns the configured
 * client's MSISDN encryption key, and only after its Basic credentials match. Both paths build
 * entries with MakeKey and serialise them with Encode.
 */
#include "common/json_writer.h"
#include "crypt/jwk.h"
#include "httpserver/handler/base_handler.h"
#include "httpserver/handler/basic_auth.h"
#include "mcerror/mcerror.h"

namespace mno::handler {

namespace http = boost::beast::http;

namespace {

struct JWKSStructKey {
    std::string Kty;
    std::string E;
    std::string Kid;
    std::string Alg;
    std::string N;
    std::string Use;
};

// Only the modulus and exponent come from the key; the caller chooses the labels. The initialiser
// is positional, so it must follow the field order of JWKSStructKey.
Result<JWKSStructKey> MakeKey(const crypt::KeyHandle& key, std::string kid, std::string alg, std::string use) {
    MNO_TRY(auto members, crypt::RsaJwkMembers(key));
    return JWKSStructKey{"RSA", std::move(members.E), std::move(kid), std::move(alg), std::move(members.N),
                         std::move(use)};
}

// The keys always go into an array, so a single key still yields {"keys":[{...}]}.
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
    out += '\n';
    return out;
}

// The service's key set as sent: it depends on the key alone, so each thread
// encodes it once per key and answers with the text from then on. The cache
// holds the key itself, so a cached text never outlives the key it was made from.
Result<std::string> ServiceKeySet(const crypt::KeyHandle& key) {
    // Being thread-local, the pair needs no lock.
    thread_local crypt::KeyHandle cachedKey;
    thread_local std::string cachedText;
    // The null test matters because a null key would equal the initial empty cachedKey and return
    // the empty cachedText as a success.
    if (!key || key != cachedKey) {
        MNO_TRY(auto sig, MakeKey(key, "sigKey", "RS256", "sig"));
        MNO_TRY(auto enc, MakeKey(key, "encKey", "RSA-OAEP-256", "enc"));
        // Reached only once both entries are built, so a failure leaves the previous text and key
        // paired. The key is stored last, so it never names a text that was not finished.
        cachedText = Encode({sig, enc});
        cachedKey = key;
    }
    return cachedText;
}

}  // namespace

void BaseHandler::handleJWKS(const Request& req, Response& res) const {
    switch (req.msg.method()) {
        case http::verb::get: handleGetJWKS(req, res); break;
        case http::verb::post: handlePostJWKS(req, res); break;
        default: httpserver::PlainError(res, http::status::method_not_allowed, "Method Not Allowed");
    }
}

void BaseHandler::handleGetJWKS(const Request& req, Response& res) const {
    auto keySet = ServiceKeySet(PublicMNOKey);
    if (!keySet) {
        sendErrorAndLog(req, res, keySet.error(), "handleGetJWKS, encode JWKS");
        return;
    }
    // ServiceKeySet returns a copy, so moving from it leaves the cached text intact.
    httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", std::move(*keySet));
}

void BaseHandler::handlePostJWKS(const Request& req, Response& res) const {
    const auto creds = ReadBasicAuth(req);
    if (!creds) {
        // Missing or malformed credentials give the same client error as wrong ones; only the
        // logged error point differs.
        sendErrorAndLog(req, res, mcerror::NewInvalidClientError(), "handlePostJWKS, r.BasicAuth");
        return;
    }
    if (!MatchesClient(*creds, Client)) {
        sendErrorAndLog(req, res, mcerror::NewInvalidClientError(), "handlePostJWKS, wrong client credentials");
        return;
    }
    // Checked after the credentials, so only a matching client learns that its key is not
    // configured.
    if (!Client.EncMSISDNPublicKey) {
        sendErrorAndLog(req, res,
                        mcerror::NewServiceUnavailableError("enc msisdn public key is not set for clientID: " + Client.ID),
                        "handlePostJWKS, h.Client.EncMSISDNPublicKey is nil");
        return;
    }
    // Built anew on each request, unlike the service's key set.
    auto key = MakeKey(Client.EncMSISDNPublicKey, "encKey", "RS256", "enc");
    if (!key) {
        sendErrorAndLog(req, res, key.error(), "handlePostJWKS, encode JWKS");
        return;
    }
    httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", Encode({*key}));
}

}  // namespace mno::handler
