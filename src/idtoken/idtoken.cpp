#include "idtoken/idtoken.h"

#include <openssl/evp.h>

#include "common/json_writer.h"
#include "crypt/base64.h"

namespace mno::idtoken {
namespace {

// Two digests per token: each thread keeps one context and starts it again
// (a fresh context costs as much again as hashing a login hint).
struct DigestContext {
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    DigestContext() = default;
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
    ~DigestContext() {
        EVP_MD_CTX_free(md);
        EVP_MD_free(sha256);
    }
};

std::string Sha256(std::string_view data) {
    thread_local DigestContext context;
    std::string digest(32, '\0');
    unsigned int len = 0;
    auto* out = reinterpret_cast<unsigned char*>(digest.data());
    if (context.sha256 == nullptr || context.md == nullptr ||
        EVP_DigestInit_ex2(context.md, context.sha256, nullptr) != 1 ||
        EVP_DigestUpdate(context.md, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(context.md, out, &len) != 1) {
        EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
    }
    return digest;
}

std::string Hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.resize_and_overwrite(bytes.size() * 2, [&](char* p, std::size_t n) {
        for (const char b : bytes) {
            *p++ = kHex[(static_cast<unsigned char>(b) >> 4) & 0xF];
            *p++ = kHex[static_cast<unsigned char>(b) & 0xF];
        }
        return n;
    });
    return out;
}

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string AtHash(std::string_view accessToken) {
    return crypt::Base64UrlEncode(std::string_view(Sha256(accessToken)).substr(0, 16));
}

std::string HashedLoginHint(std::string_view loginHint) {
    return Hex(Sha256(loginHint));
}

Result<std::string> Get(const Params& p, const crypt::KeyHandle& privateMNOKey, const TimeSource& time) {
    return Get(p, Signer{"sigKey", privateMNOKey, crypt::SigAlg::RS256}, time);
}

Result<std::string> Get(const Params& p, const Signer& signer, const TimeSource& time) {
    const std::int64_t iat = UnixSeconds(time.Wall());
    if (!signer.key) return FailWrap("idtoken, Get, sign token, err: ", Error::New("no private key"));
    // The header of the usual signer is made once.
    static const std::string rs256 = crypt::Base64UrlEncode(R"({"alg":"RS256","kid":"sigKey","typ":"JWT"})");
    std::string header;
    if (signer.alg == crypt::SigAlg::RS256 && signer.kid == "sigKey") {
        header = rs256;
    } else {
        json::Writer h;
        h.BeginObject()
            .Member("alg", crypt::SigAlgName(signer.alg))
            .Member("kid", signer.kid)
            .Member("typ", "JWT");
        h.EndObject();
        header = crypt::Base64UrlEncode(h.str());
    }

    json::Writer w;
    w.BeginObject()
        .Member("iss", p.MNOHost)
        .Member("auth_time", UnixSeconds(p.Time))
        .Member("iat", iat)
        .Member("exp", iat + p.TokenTTL)
        .Member("sub", p.PCR);
    w.Key("aud").BeginArray().String(p.ClientID).EndArray();
    w.Member("azp", p.ClientID);
    // A backchannel request carries no nonce: its token then has none.
    if (!p.Nonce.empty() || p.AuthReqID.empty()) w.Member("nonce", p.Nonce);
    w.Member("acr", "2");
    w.Key("amr").BeginArray().String(p.AMR).EndArray();
    w.Member("at_hash", AtHash(p.AccessToken))
        .Member("jku", p.MNOHost + "/oidc/jwks")
        .Member("displayed_data", "Test Service Provider, Confirm");
    if (!p.LoginHint.empty()) w.Member("hashed_login_hint", HashedLoginHint(p.LoginHint));
    if (!p.AuthReqID.empty()) w.Member("urn:openid:params:jwt:claim:auth_req_id", p.AuthReqID);
    w.EndObject();

    std::string token = header;
    token += '.';
    token += crypt::Base64UrlEncode(w.str());
    MNO_TRY_WRAP(auto sig, crypt::SignInput(signer.alg, signer.key, token),
                 "idtoken, Get, sign token, err: ");
    token += '.';
    token += crypt::Base64UrlEncode(sig);
    token.shrink_to_fit();  // tokens wait in notifications: keep no growth slack
    return token;
}

}  // namespace mno::idtoken
