/*
 * Loads RSA keys from PEM text, generates new ones and decrypts base64url ciphertext with a
 * private key. Both loaders run through one template, which takes the first PEM block, hands its
 * DER bytes to the parser it was given and then checks that the result is RSA, so they differ only
 * in parser and step names. Raw OpenSSL results go into owning pointers, so early returns free
 * them.
 */
#include "crypt/rsa_keys.h"

#include <climits>
#include <optional>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypt/base64.h"
#include "crypt/errors.h"
#include "crypt/ossl.h"

namespace mno::crypt {
namespace {

struct PemBlock {
    std::string der;
};

// The first well-formed PEM block of text, whatever its label, or nothing.
std::optional<PemBlock> FirstPemBlock(std::string_view text) {
    // The BIO reads text in place instead of copying it, so text must outlive it. The cast to int
    // keeps the value because KeyFromPem turns away anything above INT_MAX first.
    ossl::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) {
        ossl::ClearErrors();
        return std::nullopt;
    }
    struct OpenSslFree {
        void operator()(void* p) const { OPENSSL_free(p); }
    };
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The owners below are made before ok is tested, so the three buffers are freed on both paths;
    // after a failure the pointers are null and no deleter runs.
    const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    const std::unique_ptr<char, OpenSslFree> nameOwner(name);
    const std::unique_ptr<char, OpenSslFree> headerOwner(header);
    const std::unique_ptr<unsigned char, OpenSslFree> dataOwner(data);
    ossl::ClearErrors();  // a missing block is an answer, not an error to keep
    if (ok != 1) return std::nullopt;
    return PemBlock{std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))};
}

std::unexpected<Error> WrapStep(std::string_view op, std::string_view step, const Error& cause) {
    return FailWrap(fmt::format("crypt, {}, {}, err: ", op, step), cause);
}

template <class Parse>
Result<KeyHandle> KeyFromPem(std::string_view text, std::string_view op, std::string_view parseStep,
                             std::string_view assertStep, Parse parse) {
    auto block = text.size() > static_cast<std::size_t>(INT_MAX) ? std::nullopt : FirstPemBlock(text);
    if (!block) return WrapStep(op, "pem decode found no PEM block", ErrInvalidRSAKey);
    auto key = parse(block->der);
    if (!key) return WrapStep(op, parseStep, key.error());
    // Both parsers accept other key types too, an EC key for example, so the type is tested here,
    // once for both loaders.
    if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) return WrapStep(op, assertStep, ErrFailTypeAssert);
    return std::move(*key);
}

Result<KeyHandle> ParsePkix(const std::string& der) {
    const unsigned char* p = ossl::Bytes(der);
    KeyHandle key = AdoptKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key) return std::unexpected(ossl::LastError("invalid PKIX public key"));
    // d2i_PUBKEY moves p past the bytes it consumed. If a 300-byte block holds a 294-byte key, p
    // stops 6 bytes short of the end and the block is refused.
    if (p != ossl::Bytes(der) + der.size()) return Fail("trailing data after PKIX public key");
    return key;
}

Result<KeyHandle> ParsePkcs8(const std::string& der) {
    const unsigned char* p = ossl::Bytes(der);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, ossl::Free<PKCS8_PRIV_KEY_INFO_free>> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!info) return std::unexpected(ossl::LastError("invalid PKCS#8 private key"));
    if (p != ossl::Bytes(der) + der.size()) return Fail("trailing data after PKCS#8 private key");
    // The wrapper is decoded first and the key taken out of it second. The new key does not depend
    // on info, which is freed on return.
    KeyHandle key = AdoptKey(EVP_PKCS82PKEY(info.get()));
    if (!key) return std::unexpected(ossl::LastError("invalid PKCS#8 private key"));
    return key;
}

}  // namespace

Result<KeyHandle> GetPublicKeyFromString(std::string_view key) {
    return KeyFromPem(key, "GetPublicKeyFromString", "parse PKIX public key", "key is not an RSA public key",
                      ParsePkix);
}

Result<KeyHandle> GetPrivateKeyFromString(std::string_view key) {
    return KeyFromPem(key, "GetPrivateKeyFromString", "parse PKCS#8 private key",
                      "key is not an RSA private key", ParsePkcs8);
}

Result<std::string> DecryptBase64RSA(std::string_view encryptedText, const KeyHandle& privateKey) {
    std::string text(encryptedText);
    // Brings the length up to a multiple of 4: the 342 characters of a 256-byte ciphertext gain
    // two "=" and become 344.
    if (text.size() % 4 != 0) text.append(4 - text.size() % 4, '=');
    MNO_TRY_WRAP(auto cipher, Base64UrlDecodePadded(text), "fail to base64decode, error: ");

    auto decrypt = [&]() -> Result<std::string> {
        if (!privateKey || EVP_PKEY_get_base_id(privateKey.get()) != EVP_PKEY_RSA)
            return Fail("not an RSA private key");
        ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey.get(), nullptr));
        std::size_t outLen = 0;
        // With a null output the decrypt call only reports how much room the plaintext may need,
        // which for a 2048-bit key is 256 bytes.
        if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
            EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, ossl::Bytes(cipher), cipher.size()) <= 0) {
            return std::unexpected(ossl::LastError("rsa decryption setup failed"));
        }
        std::string out(outLen, '\0');
        if (EVP_PKEY_decrypt(ctx.get(), ossl::Bytes(out), &outLen, ossl::Bytes(cipher), cipher.size()) <= 0) {
            return std::unexpected(ossl::LastError("rsa decryption error"));
        }
        // The second call has set outLen to the real plaintext length; without the cut, an 11-byte
        // text would keep its unused tail of zero bytes.
        out.resize(outLen);
        return out;
    };
    auto plain = decrypt();
    if (!plain) return FailWrap("fail to decrypt, error: ", plain.error());
    return plain;
}

Result<KeyHandle> GenerateRsaKey(unsigned bits) {
    KeyHandle key = AdoptKey(EVP_RSA_gen(bits));
    if (!key) return std::unexpected(ossl::LastError("crypt, GenerateRsaKey"));
    return key;
}

}  // namespace mno::crypt
