#include "support/test_keys.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "crypt/base64.h"
#include "crypt/jwk.h"

namespace mno::testsupport {
namespace {

std::string Pem(const crypt::KeyHandle& key, int selection, const char* structure) {
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key.get(), selection, "PEM", structure, nullptr);
    unsigned char* data = nullptr;
    std::size_t len = 0;
    const bool ok = ctx != nullptr && OSSL_ENCODER_to_data(ctx, &data, &len) == 1;
    OSSL_ENCODER_CTX_free(ctx);
    std::string out = ok ? std::string(reinterpret_cast<char*>(data), len) : std::string();
    OPENSSL_free(data);
    return out;
}

}  // namespace

const Keys& TestKeys() {
    static const Keys keys{crypt::AdoptKey(EVP_RSA_gen(2048)), crypt::AdoptKey(EVP_RSA_gen(2048)),
                           crypt::AdoptKey(EVP_EC_gen("P-256"))};
    return keys;
}

std::string PublicPem(const crypt::KeyHandle& k) {
    return Pem(k, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
}
std::string Pkcs8Pem(const crypt::KeyHandle& k) {
    return Pem(k, EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
}
std::string Pkcs1Pem(const crypt::KeyHandle& k) {
    return Pem(k, EVP_PKEY_KEYPAIR, "type-specific");
}

std::string RsaJwk(const crypt::KeyHandle& key, std::string_view extraMembers) {
    const auto m = crypt::RsaJwkMembers(key);
    return R"({"kty":"RSA","n":")" + m->N + R"(","e":")" + m->E + "\"" + std::string(extraMembers) + "}";
}

std::string EcJwk(const crypt::KeyHandle& key, std::string_view extraMembers) {
    auto coord = [&](const char* name) {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key.get(), name, &bn);
        std::string out(32, '\0');
        BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
        BN_free(bn);
        return crypt::Base64UrlEncode(out);
    };
    return R"({"kty":"EC","crv":"P-256")" + std::string(extraMembers) + R"(,"x":")" +
           coord(OSSL_PKEY_PARAM_EC_PUB_X) + R"(","y":")" + coord(OSSL_PKEY_PARAM_EC_PUB_Y) + R"("})";
}

std::string KeySet(std::initializer_list<std::string> keys) {
    std::string body = R"({"keys":[)";
    for (const auto& k : keys) body += (body.back() == '[' ? "" : ",") + k;
    return body + "]}";
}

std::string EncryptMSISDN(const crypt::KeyHandle& key, std::string_view msisdn) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    std::size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(msisdn.data());
    EVP_PKEY_encrypt(ctx, nullptr, &len, in, msisdn.size());
    std::string out(len, '\0');
    EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in, msisdn.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(len);
    return crypt::Base64UrlEncode(out);
}

}  // namespace mno::testsupport
