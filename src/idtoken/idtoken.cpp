#include "idtoken/idtoken.h"

#include <openssl/evp.h>

#include "common/json_writer.h"
#include "crypt/base64.h"
#include "crypt/ossl.h"

namespace mno::idtoken {
namespace {

std::string Sha256(std::string_view data) {
    std::string digest(32, '\0');
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &len, EVP_sha256(),
               nullptr);
    return digest;
}

std::string Hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char b : bytes) {
        out += kHex[(static_cast<unsigned char>(b) >> 4) & 0xF];
        out += kHex[static_cast<unsigned char>(b) & 0xF];
    }
    return out;
}

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<std::string> SignRS256(std::string_view input, const crypt::KeyHandle& key) {
    if (!key) return Fail("no private key");
    crypt::ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    std::size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, crypt::ossl::Bytes(input), input.size()) != 1) {
        return Fail(crypt::ossl::LastError("EVP_DigestSign"));
    }
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), crypt::ossl::Bytes(sig), &len, crypt::ossl::Bytes(input), input.size()) !=
        1) {
        return Fail(crypt::ossl::LastError("EVP_DigestSign"));
    }
    sig.resize(len);
    return sig;
}

}  // namespace

std::string AtHash(std::string_view accessToken) {
    return crypt::Base64UrlEncode(std::string_view(Sha256(accessToken)).substr(0, 16));
}

Result<std::string> Get(const Params& p, const crypt::KeyHandle& privateMNOKey, const TimeSource& time) {
    const std::int64_t iat = UnixSeconds(time.Wall());
    static const std::string header = crypt::Base64UrlEncode(R"({"alg":"RS256","kid":"sigKey","typ":"JWT"})");

    json::Writer w;
    w.BeginObject()
        .Member("iss", p.MNOHost)
        .Member("auth_time", UnixSeconds(p.Time))
        .Member("iat", iat)
        .Member("exp", iat + p.TokenTTL)
        .Member("sub", p.PCR);
    w.Key("aud").BeginArray().String(p.ClientID).EndArray();
    w.Member("azp", p.ClientID).Member("nonce", p.Nonce).Member("acr", "2");
    w.Key("amr").BeginArray().String(p.AMR).EndArray();
    w.Member("at_hash", AtHash(p.AccessToken))
        .Member("jku", p.MNOHost + "/oidc/jwks")
        .Member("displayed_data", "Test Service Provider, Confirm");
    if (!p.LoginHint.empty()) w.Member("hashed_login_hint", Hex(Sha256(p.LoginHint)));
    if (!p.AuthReqID.empty()) w.Member("urn:openid:params:jwt:claim:auth_req_id", p.AuthReqID);
    w.EndObject();

    std::string token = header;
    token += '.';
    token += crypt::Base64UrlEncode(w.str());
    MNO_TRY_WRAP(auto sig, SignRS256(token, privateMNOKey), "idtoken, Get, sign token, err: ");
    token += '.';
    token += crypt::Base64UrlEncode(sig);
    token.shrink_to_fit();  // tokens wait in notifications: keep no growth slack
    return token;
}

}  // namespace mno::idtoken
