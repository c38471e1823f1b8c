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

Result<JWKSStructKey> MakeKey(const crypt::KeyHandle& key, std::string kid, std::string alg, std::string use) {
    MNO_TRY(auto members, crypt::RsaJwkMembers(key));
    return JWKSStructKey{"RSA", std::move(members.E), std::move(kid), std::move(alg), std::move(members.N),
                         std::move(use)};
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
    out += '\n';
    return out;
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
    auto sig = MakeKey(PublicMNOKey, "sigKey", "RS256", "sig");
    auto enc = MakeKey(PublicMNOKey, "encKey", "RSA-OAEP-256", "enc");
    if (!sig || !enc) {
        sendErrorAndLog(req, res, sig ? enc.error() : sig.error(), "handleGetJWKS, encode JWKS");
        return;
    }
    httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", Encode({*sig, *enc}));
}

void BaseHandler::handlePostJWKS(const Request& req, Response& res) const {
    const auto creds = ReadBasicAuth(req);
    if (!creds) {
        sendErrorAndLog(req, res, mcerror::NewInvalidClientError(), "handlePostJWKS, r.BasicAuth");
        return;
    }
    if (!MatchesClient(*creds, Client)) {
        sendErrorAndLog(req, res, mcerror::NewInvalidClientError(), "handlePostJWKS, wrong client credentials");
        return;
    }
    if (!Client.EncMSISDNPublicKey) {
        sendErrorAndLog(req, res,
                        mcerror::NewServiceUnavailableError("enc msisdn public key is not set for clientID: " + Client.ID),
                        "handlePostJWKS, h.Client.EncMSISDNPublicKey is nil");
        return;
    }
    auto key = MakeKey(Client.EncMSISDNPublicKey, "encKey", "RS256", "enc");
    if (!key) {
        sendErrorAndLog(req, res, key.error(), "handlePostJWKS, encode JWKS");
        return;
    }
    httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", Encode({*key}));
}

}  // namespace mno::handler
