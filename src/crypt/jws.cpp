/*
 * Creates compact JWS texts with RSA keys and checks RSA and HS256 signatures. RSA signing and
 * verifying take digest and padding from one table, searched by algorithm name. ParseCompactJWS
 * only splits and decodes; its result counts as verified only after VerifyJWS has accepted it.
 * VerifyCompactSignature and VerifyHS256 serve callers that have already split the token and fix
 * the algorithm themselves.
 */
#include "crypt/jws.h"

#include <array>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include "common/json_writer.h"
#include "crypt/algorithms.h"
#include "crypt/base64.h"
#include "crypt/jose_util.h"
#include "crypt/ossl.h"

namespace mno::crypt {
namespace {

struct RsaSignatureAlg {
    std::string_view name;
    const EVP_MD* (*md)();
    bool pss;
};

constexpr std::array<RsaSignatureAlg, 6> kRsaSignatureAlgs{{
    {"RS256", EVP_sha256, false},
    {"RS384", EVP_sha384, false},
    {"RS512", EVP_sha512, false},
    {"PS256", EVP_sha256, true},
    {"PS384", EVP_sha384, true},
    {"PS512", EVP_sha512, true},
}};

// Matches the exact name and returns a pointer into the constant table, valid for the program's
// lifetime. "HS256" and "none" are not in the table and give null.
const RsaSignatureAlg* FindRsaAlg(std::string_view name) {
    for (const auto& a : kRsaSignatureAlgs) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

// False for an empty handle, and also for a key of OpenSSL's separate RSA-PSS type, whose id
// differs.
bool IsRsa(const KeyHandle& key) {
    return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
}

// PSS as RFC 7518 §3.5 has it: MGF1 with the same hash, salt as long as the hash.
bool SetPss(EVP_PKEY_CTX* ctx) {
    // The padding must be set first, as OpenSSL accepts a salt length only in PSS mode. For PS256
    // the salt has 32 bytes, and verification demands that same length.
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) > 0;
}

Result<std::string> RsaSign(const RsaSignatureAlg& alg, const KeyHandle& key, std::string_view input) {
    ossl::MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by md
    if (!md || EVP_DigestSignInit(md.get(), &pctx, alg.md(), nullptr, key.get()) <= 0 ||
        (alg.pss && !SetPss(pctx))) {
        return std::unexpected(ossl::LastError("signature setup failed"));
    }
    std::size_t len = 0;
    // With a null buffer this call only reports the largest possible signature size; the second
    // call signs and sets len to the size written.
    if (EVP_DigestSign(md.get(), nullptr, &len, ossl::Bytes(input), input.size()) <= 0) {
        return std::unexpected(ossl::LastError("signing failed"));
    }
    std::string sig(len, '\0');
    if (EVP_DigestSign(md.get(), ossl::Bytes(sig), &len, ossl::Bytes(input), input.size()) <= 0) {
        return std::unexpected(ossl::LastError("signing failed"));
    }
    sig.resize(len);
    return sig;
}

Status RsaVerify(const RsaSignatureAlg& alg, const KeyHandle& key, std::string_view input,
                 std::string_view sig) {
    ossl::MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by md
    if (!md || EVP_DigestVerifyInit(md.get(), &pctx, alg.md(), nullptr, key.get()) <= 0 ||
        (alg.pss && !SetPss(pctx))) {
        return std::unexpected(ossl::LastError("verification setup failed"));
    }
    // Zero means a mismatch and a negative value another failure, so only 1 may pass.
    if (EVP_DigestVerify(md.get(), ossl::Bytes(sig), sig.size(), ossl::Bytes(input), input.size()) != 1) {
        return std::unexpected(ossl::LastError("rsa verification error"));
    }
    return {};
}

// Looks for the private exponent, which a public key lacks.
bool HasPrivateHalf(const KeyHandle& key) {
    BIGNUM* d = nullptr;
    const bool has = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &d) == 1;
    // Wipes the secret number before freeing it; null is accepted, as after a failed lookup.
    BN_clear_free(d);
    // For a public key the failed lookup is the expected answer, and its queued OpenSSL error must
    // not turn up in a later message.
    ossl::ClearErrors();
    return has;
}

}  // namespace

Result<std::string> SignJWS(std::string_view data, std::string_view sigAlg, std::string_view jwksURI,
                            const KeyHandle& privateSignKey) {
    const std::string_view algName = getJOSESignatureAlgorithm(sigAlg);

    json::Writer header;
    header.BeginObject()
        .Member("alg", algName)
        .Member("kid", "sigKey")
        .Member("typ", "JWT")
        .Member("jku", jwksURI)
        .EndObject();

    const RsaSignatureAlg* alg = FindRsaAlg(algName);
    if (alg == nullptr) {
        return FailWrap("crypt, SignJWS, create signer, err: ",
                        Error::New(fmt::format("algorithm {} cannot sign with an RSA key", algName)));
    }
    if (!IsRsa(privateSignKey)) {
        return FailWrap("crypt, SignJWS, create signer, err: ",
                        Error::New("signing key is not an RSA private key"));
    }

    // out is both the result and the signing input: the signature covers "header.payload", so it
    // must be made before the second dot is appended.
    std::string out = Base64UrlEncode(header.str());
    out.push_back('.');
    out += Base64UrlEncode(data);
    MNO_TRY_WRAP(auto sig, RsaSign(*alg, privateSignKey, out), "crypt, SignJWS, sign payload, err: ");
    out.push_back('.');
    out += Base64UrlEncode(sig);
    return out;
}

Result<CompactJWS> ParseCompactJWS(std::string_view text) {
    const std::string compact = jose::StripSpace(text);
    const auto dot1 = compact.find('.');
    const auto dot2 = dot1 == std::string::npos ? std::string::npos : compact.find('.', dot1 + 1);
    // Exactly two dots are required: "a.b" leaves dot2 unset, and "a.b.c.d" has a third dot.
    if (dot2 == std::string::npos || compact.find('.', dot2 + 1) != std::string::npos) {
        return Fail("compact JWS format must have three parts");
    }
    CompactJWS jws;
    MNO_TRY(jws.header, jose::DecodeHeader(std::string_view(compact).substr(0, dot1)));
    MNO_TRY_WRAP(auto payload, Base64UrlDecode(std::string_view(compact).substr(dot1 + 1, dot2 - dot1 - 1)),
                 "invalid payload encoding: ");
    MNO_TRY_WRAP(auto sig, Base64UrlDecode(std::string_view(compact).substr(dot2 + 1)),
                 "invalid signature encoding: ");
    jws.payload = std::move(payload);
    jws.signature = std::move(sig);
    // Kept as received, since re-encoding the decoded parts might not give the bytes that were
    // signed.
    jws.signingInput = compact.substr(0, dot2);
    return jws;
}

Status VerifyJWS(const CompactJWS& jws, const KeyHandle& key) {
    // "crit" lists extensions the reader must understand; none are handled here, so its mere
    // presence is refused.
    if (jws.header.contains("crit")) return Fail("unsupported critical header");
    MNO_TRY(const boost::json::string* alg, jose::StringMember(jws.header, "alg"));
    if (alg == nullptr) return Fail("missing header alg");
    // The token names its own algorithm, but can choose only among the RSA ones in the table. An
    // "HS256" header therefore cannot make the public key serve as an HMAC secret.
    const RsaSignatureAlg* rsa = FindRsaAlg(std::string_view(alg->data(), alg->size()));
    if (rsa == nullptr)
        return Fail(fmt::format("unsupported signature algorithm {}", std::string_view(*alg)));
    if (!IsRsa(key)) return Fail("verification key is not an RSA key");
    return RsaVerify(*rsa, key, jws.signingInput, jws.signature);
}

Status VerifyCompactSignature(std::string_view signingInput, std::string_view signatureB64url,
                              std::string_view alg, const KeyHandle& key) {
    const RsaSignatureAlg* rsa = FindRsaAlg(alg);
    if (rsa == nullptr) return Fail(fmt::format("unsupported signature algorithm {}", alg));
    // The order matters: HasPrivateHalf reads from the key without a null check, which IsRsa has
    // made by then.
    if (!IsRsa(key) || HasPrivateHalf(key)) return Fail("key is not an RSA public key");
    MNO_TRY_WRAP(auto sig, Base64UrlDecode(signatureB64url), "invalid signature encoding: ");
    return RsaVerify(*rsa, key, signingInput, sig);
}

Status VerifyHS256(std::string_view signingInput, std::string_view signatureB64url, std::string_view secret) {
    MNO_TRY_WRAP(auto sig, Base64UrlDecode(signatureB64url), "invalid signature encoding: ");
    MNO_TRY(const std::string mac, jose::Hmac("SHA256", secret, signingInput));
    // Lengths are compared first because CRYPTO_memcmp reads mac.size() bytes from both sides. Its
    // running time does not depend on where the bytes differ, so it does not reveal how much of a
    // guess was right.
    if (sig.size() != mac.size() || CRYPTO_memcmp(sig.data(), mac.data(), mac.size()) != 0) {
        return Fail("signature is invalid");
    }
    return {};
}

}  // namespace mno::crypt
