#include "crypt/ec_keys.h"

#include <climits>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypt/base64.h"
#include "crypt/errors.h"
#include "crypt/ossl.h"

namespace mno::crypt {
namespace {

constexpr std::size_t kP256CoordLen = 32;

struct OpenSslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};

struct PemBlock {
    std::string label;
    std::string der;
};

// The first well-formed PEM block of text, or nothing.
std::optional<PemBlock> FirstPemBlock(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    ossl::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const int ok = bio ? PEM_read_bio(bio.get(), &name, &header, &data, &len) : 0;
    const std::unique_ptr<char, OpenSslFree> nameOwner(name);
    const std::unique_ptr<char, OpenSslFree> headerOwner(header);
    const std::unique_ptr<unsigned char, OpenSslFree> dataOwner(data);
    ossl::ClearErrors();  // a missing block is an answer, not an error to keep
    if (ok != 1) return std::nullopt;
    return PemBlock{name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))};
}

Status CheckP256(const KeyHandle& key) {
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return Fail(ErrFailTypeAssert);
    if (!IsP256(key)) return Fail("the key is not on the curve P-256");
    return {};
}

template <class Parse>
Result<KeyHandle> ReadPem(std::string_view text, std::string_view op, std::string_view label, Parse parse) {
    const auto fail = [&](std::string_view step, const Error& cause) {
        return FailWrap(fmt::format("crypt, {}, {}, err: ", op, step), cause);
    };
    auto block = FirstPemBlock(text);
    if (!block) return fail("pem decode found no PEM block", Error::New("no PEM block"));
    if (block->label != label)
        return fail("pem decode",
                    Error::New(fmt::format("expected a \"{}\" block, found \"{}\"", label, block->label)));
    auto key = parse(block->der);
    if (!key) return fail("parse key", key.error());
    if (auto ok = CheckP256(*key); !ok) return fail("key is not a P-256 key", ok.error());
    return std::move(*key);
}

Result<KeyHandle> ParsePkcs8(const std::string& der) {
    const unsigned char* p = ossl::Bytes(der);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, ossl::Free<PKCS8_PRIV_KEY_INFO_free>> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!info) return std::unexpected(ossl::LastError("invalid PKCS#8 private key"));
    if (p != ossl::Bytes(der) + der.size()) return Fail("trailing data after PKCS#8 private key");
    KeyHandle key = AdoptKey(EVP_PKCS82PKEY(info.get()));
    if (!key) return std::unexpected(ossl::LastError("invalid PKCS#8 private key"));
    return key;
}

Result<KeyHandle> ParseSpki(const std::string& der) {
    const unsigned char* p = ossl::Bytes(der);
    KeyHandle key = AdoptKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key) return std::unexpected(ossl::LastError("invalid PKIX public key"));
    if (p != ossl::Bytes(der) + der.size()) return Fail("trailing data after PKIX public key");
    return key;
}

template <class Write>
Result<std::string> ToPem(const KeyHandle& key, Write write) {
    if (!key) return Fail("no key");
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get(), key.get()) != 1) return std::unexpected(ossl::LastError("cannot write PEM"));
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

Result<KeyHandle> GenerateP256Key() {
    KeyHandle key = AdoptKey(EVP_EC_gen("P-256"));
    if (!key) return std::unexpected(ossl::LastError("crypt, GenerateP256Key"));
    return key;
}

Result<KeyHandle> GetECPrivateKeyFromString(std::string_view pem) {
    return ReadPem(pem, "GetECPrivateKeyFromString", "PRIVATE KEY", ParsePkcs8);
}

Result<KeyHandle> GetECPublicKeyFromString(std::string_view pem) {
    return ReadPem(pem, "GetECPublicKeyFromString", "PUBLIC KEY", ParseSpki);
}

Result<std::string> PrivateKeyToPem(const KeyHandle& key) {
    return ToPem(key, [](BIO* bio, EVP_PKEY* k) {
        return PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

Result<std::string> PublicKeyToPem(const KeyHandle& key) {
    return ToPem(key, [](BIO* bio, EVP_PKEY* k) { return PEM_write_bio_PUBKEY(bio, k); });
}

bool IsP256(const KeyHandle& key) {
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return false;
    char group[64] = {};
    std::size_t len = 0;
    const bool ok =
        EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1;
    ossl::ClearErrors();
    // OpenSSL names P-256 by its SEC 2 name.
    return ok && (std::string_view(group, len) == "prime256v1" || std::string_view(group, len) == "P-256");
}

Result<EcPublicMembers> EcJwkMembers(const KeyHandle& key) {
    if (!IsP256(key)) return Fail("key is not a P-256 key");
    auto coord = [&](const char* name) -> Result<std::string> {
        BIGNUM* raw = nullptr;
        if (EVP_PKEY_get_bn_param(key.get(), name, &raw) != 1)
            return std::unexpected(ossl::LastError("cannot read EC key parameter"));
        ossl::BnPtr bn(raw);
        // Fixed length: a coordinate with leading zero octets keeps them (RFC 7518 §6.2.1.2).
        std::string bytes(kP256CoordLen, '\0');
        if (BN_bn2binpad(bn.get(), ossl::Bytes(bytes), static_cast<int>(bytes.size())) < 0)
            return std::unexpected(ossl::LastError("EC coordinate too long"));
        return Base64UrlEncode(bytes);
    };
    EcPublicMembers out;
    out.Crv = "P-256";
    MNO_TRY(out.X, coord(OSSL_PKEY_PARAM_EC_PUB_X));
    MNO_TRY(out.Y, coord(OSSL_PKEY_PARAM_EC_PUB_Y));
    return out;
}

}  // namespace mno::crypt
