#include "crypt/jwe.h"

#include <array>
#include <climits>
#include <optional>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/json_writer.h"
#include "crypt/algorithms.h"
#include "crypt/base64.h"
#include "crypt/errors.h"
#include "crypt/jose_util.h"
#include "crypt/jws.h"
#include "crypt/ossl.h"

namespace mno::crypt {
namespace {

// Content encryption (RFC 7518 §5). For CBC-HMAC the key is the MAC key
// followed by the encryption key, each half of keyLen.
struct ContentAlg {
    std::string_view name;
    bool gcm;
    std::size_t keyLen;
    const EVP_CIPHER* (*cipher)();
    std::string_view digest;
    std::size_t tagLen;
};

constexpr std::array<ContentAlg, 6> kContentAlgs{{
    {"A128GCM", true, 16, EVP_aes_128_gcm, "", 16},
    {"A192GCM", true, 24, EVP_aes_192_gcm, "", 16},
    {"A256GCM", true, 32, EVP_aes_256_gcm, "", 16},
    {"A128CBC-HS256", false, 32, EVP_aes_128_cbc, "SHA256", 16},
    {"A192CBC-HS384", false, 48, EVP_aes_192_cbc, "SHA384", 24},
    {"A256CBC-HS512", false, 64, EVP_aes_256_cbc, "SHA512", 32},
}};

constexpr std::size_t kGcmIvLen = 12;
constexpr std::size_t kCbcIvLen = 16;
// Bounds every buffer handed to OpenSSL's int-sized lengths, with room for a block.
constexpr std::size_t kMaxInput = INT_MAX - 64;

// Key management with RSA (RFC 7518 §4.2, §4.3).
struct KeyAlg {
    std::string_view name;
    int padding;
    const EVP_MD* (*oaepMd)();
};

constexpr std::array<KeyAlg, 3> kKeyAlgs{{
    {"RSA-OAEP-256", RSA_PKCS1_OAEP_PADDING, EVP_sha256},
    {"RSA-OAEP", RSA_PKCS1_OAEP_PADDING, EVP_sha1},
    {"RSA1_5", RSA_PKCS1_PADDING, nullptr},
}};

template <class T, std::size_t N>
const T* FindByName(const std::array<T, N>& table, std::string_view name) {
    for (const auto& entry : table) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

bool IsRsa(const KeyHandle& key) {
    return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
}

Result<std::string> RsaCrypt(const KeyAlg& alg, const KeyHandle& key, std::string_view in, bool encrypt) {
    ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    const auto op = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    std::size_t len = 0;
    if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), alg.padding) <= 0 ||
        (alg.oaepMd != nullptr && (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), alg.oaepMd()) <= 0 ||
                                   EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), alg.oaepMd()) <= 0)) ||
        op(ctx.get(), nullptr, &len, ossl::Bytes(in), in.size()) <= 0) {
        return std::unexpected(ossl::LastError("rsa key management setup failed"));
    }
    std::string out(len, '\0');
    if (op(ctx.get(), ossl::Bytes(out), &len, ossl::Bytes(in), in.size()) <= 0) {
        return std::unexpected(ossl::LastError(encrypt ? "rsa encryption error" : "rsa decryption error"));
    }
    out.resize(len);
    return out;
}

struct Sealed {
    std::string ciphertext;
    std::string tag;
};

Result<Sealed> GcmSeal(const ContentAlg& alg, std::string_view key, std::string_view iv, std::string_view aad,
                       std::string_view plaintext) {
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    Sealed out{std::string(plaintext.size() + 16, '\0'), std::string(alg.tagLen, '\0')};
    int len = 0;
    int finalLen = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), alg.cipher(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, ossl::Bytes(key), ossl::Bytes(iv)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, ossl::Bytes(aad), static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), ossl::Bytes(out.ciphertext), &len, ossl::Bytes(plaintext),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), ossl::Bytes(out.ciphertext) + len, &finalLen) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(alg.tagLen), out.tag.data()) !=
            1) {
        return std::unexpected(ossl::LastError("aes-gcm encryption failed"));
    }
    out.ciphertext.resize(static_cast<std::size_t>(len + finalLen));
    return out;
}

Result<std::string> GcmOpen(const ContentAlg& alg, std::string_view key, std::string_view iv,
                            std::string_view aad, std::string_view ciphertext, std::string_view tag) {
    if (iv.size() != kGcmIvLen) return Fail("invalid initialization vector length");
    if (tag.size() != alg.tagLen) return Fail("invalid authentication tag length");
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    std::string out(ciphertext.size() + 16, '\0');
    std::string tagCopy(tag);  // the control call takes a mutable pointer
    int len = 0;
    int finalLen = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), alg.cipher(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, ossl::Bytes(key), ossl::Bytes(iv)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, ossl::Bytes(aad), static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), ossl::Bytes(out), &len, ossl::Bytes(ciphertext),
                          static_cast<int>(ciphertext.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagCopy.size()),
                            tagCopy.data()) != 1) {
        return std::unexpected(ossl::LastError("aes-gcm decryption failed"));
    }
    // The final step compares the tag in constant time.
    if (EVP_DecryptFinal_ex(ctx.get(), ossl::Bytes(out) + len, &finalLen) != 1) {
        return std::unexpected(ossl::LastError("message authentication failed"));
    }
    out.resize(static_cast<std::size_t>(len + finalLen));
    return out;
}

Result<std::string> CbcCrypt(const ContentAlg& alg, std::string_view key, std::string_view iv,
                             std::string_view in, bool encrypt) {
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    std::string out(in.size() + 16, '\0');
    int len = 0;
    int finalLen = 0;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), alg.cipher(), nullptr, ossl::Bytes(key), ossl::Bytes(iv),
                          encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), ossl::Bytes(out), &len, ossl::Bytes(in), static_cast<int>(in.size())) !=
            1 ||
        EVP_CipherFinal_ex(ctx.get(), ossl::Bytes(out) + len, &finalLen) != 1) {
        return std::unexpected(
            ossl::LastError(encrypt ? "aes-cbc encryption failed" : "aes-cbc decryption failed"));
    }
    out.resize(static_cast<std::size_t>(len + finalLen));
    return out;
}

// The truncated HMAC over AAD || IV || ciphertext || AL (RFC 7518 §5.2.2.1).
Result<std::string> CbcTag(const ContentAlg& alg, std::string_view macKey, std::string_view aad,
                           std::string_view iv, std::string_view ciphertext) {
    std::string input;
    input.reserve(aad.size() + iv.size() + ciphertext.size() + 8);
    input.append(aad).append(iv).append(ciphertext);
    const std::uint64_t aadBits = static_cast<std::uint64_t>(aad.size()) * 8;
    for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<char>(aadBits >> shift & 0xFF));
    MNO_TRY(std::string mac, jose::Hmac(alg.digest, macKey, input));
    mac.resize(alg.tagLen);
    return mac;
}

Result<Sealed> Seal(const ContentAlg& alg, std::string_view cek, std::string_view iv, std::string_view aad,
                    std::string_view plaintext) {
    if (plaintext.size() > kMaxInput || aad.size() > kMaxInput) return Fail("plaintext too large");
    if (alg.gcm) return GcmSeal(alg, cek, iv, aad, plaintext);
    const std::string_view macKey = cek.substr(0, alg.keyLen / 2);
    const std::string_view encKey = cek.substr(alg.keyLen / 2);
    Sealed out;
    MNO_TRY(out.ciphertext, CbcCrypt(alg, encKey, iv, plaintext, true));
    MNO_TRY(out.tag, CbcTag(alg, macKey, aad, iv, out.ciphertext));
    return out;
}

Result<std::string> Open(const ContentAlg& alg, std::string_view cek, std::string_view iv,
                         std::string_view aad, std::string_view ciphertext, std::string_view tag) {
    if (ciphertext.size() > kMaxInput || aad.size() > kMaxInput) return Fail("ciphertext too large");
    if (alg.gcm) return GcmOpen(alg, cek, iv, aad, ciphertext, tag);
    if (iv.size() != kCbcIvLen) return Fail("invalid initialization vector length");
    const std::string_view macKey = cek.substr(0, alg.keyLen / 2);
    const std::string_view encKey = cek.substr(alg.keyLen / 2);
    MNO_TRY(const std::string expected, CbcTag(alg, macKey, aad, iv, ciphertext));
    // Authenticate before touching the padding, so no padding oracle exists.
    if (tag.size() != expected.size() || CRYPTO_memcmp(tag.data(), expected.data(), expected.size()) != 0) {
        return Fail("message authentication failed");
    }
    return CbcCrypt(alg, encKey, iv, ciphertext, false);
}

// A JWE after parsing, whatever its serialisation.
struct ParsedJWE {
    // Protected header, shared unprotected header and the first recipient's header, merged.
    boost::json::object header;
    // The additional authenticated data as the content cipher sees it.
    std::string aad;
    std::size_t recipients = 1;
    std::string encryptedKey;
    std::string iv;
    std::string ciphertext;
    std::string tag;
};

Result<std::string> DecodePart(std::string_view b64, std::string_view what) {
    auto raw = Base64UrlDecode(b64);
    if (!raw) return FailWrap(fmt::format("invalid {} encoding: ", what), raw.error());
    return raw;
}

Result<ParsedJWE> ParseCompact(std::string_view text) {
    std::array<std::string_view, 5> parts;
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (count == parts.size()) return Fail("compact JWE format must have five parts");
        parts[count++] =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != parts.size()) return Fail("compact JWE format must have five parts");
    ParsedJWE jwe;
    MNO_TRY(jwe.header, jose::DecodeHeader(parts[0]));
    jwe.aad = std::string(parts[0]);
    MNO_TRY(jwe.encryptedKey, DecodePart(parts[1], "encrypted key"));
    MNO_TRY(jwe.iv, DecodePart(parts[2], "initialization vector"));
    MNO_TRY(jwe.ciphertext, DecodePart(parts[3], "ciphertext"));
    MNO_TRY(jwe.tag, DecodePart(parts[4], "authentication tag"));
    return jwe;
}

// A string member of a JSON serialisation: absent gives nullopt.
Result<std::optional<std::string_view>> JsonString(const boost::json::object& obj, std::string_view name) {
    const boost::json::value* v = obj.if_contains(name);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) return Fail(fmt::format("member \"{}\" is not a string", name));
    const auto& s = v->get_string();
    return std::string_view(s.data(), s.size());
}

Result<const boost::json::object*> JsonObject(const boost::json::object& obj, std::string_view name) {
    const boost::json::value* v = obj.if_contains(name);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) return Fail(fmt::format("member \"{}\" is not an object", name));
    return &v->get_object();
}

Status MergeHeader(boost::json::object& into, const boost::json::object* from) {
    if (from == nullptr) return {};
    for (const auto& kv : *from) {
        if (into.contains(kv.key())) {
            return Fail(fmt::format("header member \"{}\" occurs in more than one header",
                                    std::string_view(kv.key())));
        }
        into.emplace(kv.key(), kv.value());
    }
    return {};
}

Result<std::string> DecodeOptional(const boost::json::object& obj, std::string_view name) {
    MNO_TRY(const auto b64, JsonString(obj, name));
    if (!b64) return std::string();
    return DecodePart(*b64, name);
}

// RFC 7516 §7.2: general (a "recipients" array) or flattened serialisation.
Result<ParsedJWE> ParseJson(std::string_view text) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    if (ec) return Fail("invalid JWE JSON: " + ec.message());
    if (!v.is_object()) return Fail("invalid JWE JSON: not an object");
    const boost::json::object& obj = v.get_object();

    ParsedJWE jwe;
    MNO_TRY(const auto protectedB64, JsonString(obj, "protected"));
    if (protectedB64 && !protectedB64->empty()) {
        MNO_TRY(jwe.header, jose::DecodeHeader(*protectedB64));
    }
    MNO_TRY(const boost::json::object* shared, JsonObject(obj, "unprotected"));
    MNO_TRY_STATUS(MergeHeader(jwe.header, shared));

    const boost::json::object* recipient = &obj;
    if (const boost::json::value* list = obj.if_contains("recipients")) {
        if (!list->is_array()) return Fail("member \"recipients\" is not an array");
        if (obj.contains("header") || obj.contains("encrypted_key")) {
            return Fail("JWE JSON mixes the general and the flattened serialisation");
        }
        const auto& arr = list->get_array();
        jwe.recipients = arr.size();
        for (const auto& r : arr) {
            if (!r.is_object()) return Fail("a recipient is not an object");
        }
        recipient = arr.empty() ? nullptr : &arr.front().get_object();
    }
    if (recipient != nullptr) {
        MNO_TRY(const boost::json::object* perRecipient, JsonObject(*recipient, "header"));
        MNO_TRY_STATUS(MergeHeader(jwe.header, perRecipient));
        MNO_TRY(jwe.encryptedKey, DecodeOptional(*recipient, "encrypted_key"));
    }

    if (!obj.contains("ciphertext")) return Fail("missing member \"ciphertext\"");
    MNO_TRY(jwe.ciphertext, DecodeOptional(obj, "ciphertext"));
    MNO_TRY(jwe.iv, DecodeOptional(obj, "iv"));
    MNO_TRY(jwe.tag, DecodeOptional(obj, "tag"));
    MNO_TRY(const auto aadB64, JsonString(obj, "aad"));
    if (aadB64) MNO_TRY_STATUS(DecodePart(*aadB64, "aad"));
    jwe.aad = std::string(protectedB64.value_or(std::string_view()));
    if (aadB64) jwe.aad.append(".").append(*aadB64);
    return jwe;
}

Result<ParsedJWE> ParseJWE(std::string_view data) {
    const std::string_view text = jose::TrimJsonSpace(data);
    if (text.starts_with('{')) return ParseJson(text);
    return ParseCompact(jose::StripSpace(text));
}

Result<std::string> RequiredString(const boost::json::object& header, std::string_view name) {
    MNO_TRY(const boost::json::string* s, jose::StringMember(header, name));
    if (s == nullptr) return Fail(fmt::format("missing header member \"{}\"", name));
    return std::string(s->data(), s->size());
}

Result<std::string> Decrypt(const ParsedJWE& jwe, const KeyHandle& key) {
    if (jwe.recipients != 1)
        return Fail(fmt::format("expected exactly one recipient, found {}", jwe.recipients));
    if (jwe.header.contains("crit")) return Fail("unsupported critical header");
    if (jwe.header.contains("zip")) return Fail("compressed content is not supported");
    MNO_TRY(const std::string algName, RequiredString(jwe.header, "alg"));
    MNO_TRY(const std::string encName, RequiredString(jwe.header, "enc"));
    const KeyAlg* alg = FindByName(kKeyAlgs, algName);
    if (alg == nullptr) return Fail(fmt::format("unsupported key management algorithm {}", algName));
    const ContentAlg* enc = FindByName(kContentAlgs, encName);
    if (enc == nullptr) return Fail(fmt::format("unsupported content encryption algorithm {}", encName));
    if (!IsRsa(key)) return Fail("decryption key is not an RSA private key");

    auto cek = RsaCrypt(*alg, key, jwe.encryptedKey, false);
    if (alg->padding == RSA_PKCS1_PADDING) {
        // RFC 7516 §11.5: a failed PKCS#1 v1.5 unwrap must look like a bad tag,
        // so carry on with a random key of the right size.
        if (!cek || cek->size() != enc->keyLen) {
            ossl::ClearErrors();
            MNO_TRY(cek, ossl::RandomBytes(enc->keyLen));
        }
    } else if (!cek) {
        return std::unexpected(cek.error());
    } else if (cek->size() != enc->keyLen) {
        return Fail("invalid content encryption key length");
    }
    return Open(*enc, *cek, jwe.iv, jwe.aad, jwe.ciphertext, jwe.tag);
}

Result<std::string> Encrypt(std::string_view data, const ContentAlg& enc, const KeyAlg& alg,
                            const KeyHandle& key, std::string_view header) {
    MNO_TRY(const std::string cek, ossl::RandomBytes(enc.keyLen));
    MNO_TRY(const std::string iv, ossl::RandomBytes(enc.gcm ? kGcmIvLen : kCbcIvLen));
    MNO_TRY(const std::string encryptedKey, RsaCrypt(alg, key, cek, true));
    const std::string aad = Base64UrlEncode(header);
    MNO_TRY(const Sealed sealed, Seal(enc, cek, iv, aad, data));
    std::string out = aad;
    for (const std::string* part : {&encryptedKey, &iv, &sealed.ciphertext, &sealed.tag}) {
        out.push_back('.');
        out += Base64UrlEncode(*part);
    }
    return out;
}

}  // namespace

Result<std::string> EncryptJWE(std::string_view data, std::string_view encAlg, const PublicKey& publicEncKey,
                               bool isJWS) {
    const std::string_view encName = getJOSEContentEncryptionAlgorithm(encAlg);
    const std::string_view algName = getJOSEKeyAlgorithm(publicEncKey.Alg);

    json::Writer header;
    header.BeginObject().Member("alg", algName).Member("enc", encName);
    if (isJWS) header.Member("cty", "JWT");
    header.EndObject();

    const KeyAlg* alg = FindByName(kKeyAlgs, algName);
    if (alg == nullptr) {
        return FailWrap("crypt, EncryptJWE, create encrypter, err: ",
                        Error::New(fmt::format("algorithm {} cannot encrypt to an RSA key", algName)));
    }
    if (!IsRsa(publicEncKey.Key)) {
        return FailWrap("crypt, EncryptJWE, create encrypter, err: ",
                        Error::New("recipient key is not an RSA key"));
    }
    const ContentAlg* enc = FindByName(kContentAlgs, encName);
    if (enc == nullptr) {  // unreachable while the mapping only yields supported names
        return FailWrap("crypt, EncryptJWE, create encrypter, err: ",
                        Error::New(fmt::format("unsupported content encryption algorithm {}", encName)));
    }
    auto jwe = Encrypt(data, *enc, *alg, publicEncKey.Key, header.str());
    if (!jwe) return FailWrap("crypt, EncryptJWE, encrypt, err: ", jwe.error());
    return jwe;
}

Result<std::string> DecryptJWE(std::string_view data, const KeyHandle& privateEncKey) {
    MNO_TRY_WRAP(auto jwe, ParseJWE(data), "crypt, DecryptJWE, parse JWE, err: ");
    auto plain = Decrypt(jwe, privateEncKey);
    if (!plain) return FailWrap("crypt, DecryptJWE, decrypt JWE, err: ", plain.error());
    if (!jose::IsJsonText(*plain)) return Fail(ErrInvalidJWE);
    return plain;
}

Result<std::string> DecryptJWEPayload(std::string_view data, const KeyHandle& privateEncKey) {
    MNO_TRY_WRAP(auto jwe, ParseJWE(data), "crypt, DecryptJWEPayload, parse JWE, err: ");
    return Decrypt(jwe, privateEncKey);
}

Result<std::string> DecryptNestedJWT(std::string_view data, const KeyHandle& privateEncKey,
                                     const PublicKey& publicSigKey) {
    MNO_TRY_WRAP(auto jwe, ParseJWE(data), "crypt, DecryptNestedJWT, parse JWE, err: ");
    MNO_TRY_WRAP(auto plain, Decrypt(jwe, privateEncKey), "crypt, DecryptNestedJWT, decrypt JWE, err: ");
    // A nested JWT carries a JWS, never JSON.
    if (jose::IsJsonText(plain)) return Fail(ErrInvalidNestedJWT);
    const boost::json::value* cty = jwe.header.if_contains("cty");
    if (cty == nullptr || !cty->is_string() || cty->get_string() != "JWT")
        return Fail(ErrInvalidJWTContentType);
    MNO_TRY_WRAP(auto jws, ParseCompactJWS(plain), "crypt, DecryptNestedJWT, parse JWS, err: ");
    if (auto ok = VerifyJWS(jws, publicSigKey.Key); !ok) {
        return FailWrap("crypt, DecryptNestedJWT, verify JWS, err: ", ok.error());
    }
    if (!jose::IsJsonText(jws.payload)) return Fail(ErrInvalidNestedJWT);
    return std::move(jws.payload);
}

}  // namespace mno::crypt
