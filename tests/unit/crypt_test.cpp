#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "crypt/algorithms.h"
#include "crypt/base64.h"
#include "crypt/errors.h"
#include "crypt/jwe.h"
#include "crypt/jwk.h"
#include "crypt/jws.h"
#include "crypt/rsa_keys.h"
#include "support/test_keys.h"

namespace mno::crypt {
namespace {

// ---- key material, made once per run -------------------------------------------------------

using testsupport::Pkcs1Pem;
using testsupport::Pkcs8Pem;
using testsupport::PublicPem;

struct Keys {
    KeyHandle a;     // RSA private (the service)
    KeyHandle aPub;  // its public half, as parsed from PEM
    KeyHandle b;     // RSA private (a peer)
    KeyHandle bPub;
    KeyHandle ec;  // P-256 private
    KeyHandle ecPub;
};

const Keys& TestKeys() {
    static const Keys keys = [] {
        Keys k;
        k.a = AdoptKey(EVP_RSA_gen(2048));
        k.b = AdoptKey(EVP_RSA_gen(2048));
        k.ec = AdoptKey(EVP_EC_gen("P-256"));
        k.aPub = *GetPublicKeyFromString(PublicPem(k.a));
        k.bPub = *GetPublicKeyFromString(PublicPem(k.b));
        const std::string ecPem = PublicPem(k.ec);
        BIO* bio = BIO_new_mem_buf(ecPem.data(), static_cast<int>(ecPem.size()));
        k.ecPub = AdoptKey(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
        return k;
    }();
    return keys;
}

// ---- helpers for looking into and damaging JOSE objects ------------------------------------------

std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t dot; (dot = s.find('.', start)) != std::string::npos; start = dot + 1) {
        parts.push_back(s.substr(start, dot - start));
    }
    parts.push_back(s.substr(start));
    return parts;
}

std::string Join(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "." : "") + parts[i];
    return out;
}

boost::json::object Header(const std::string& compact) {
    return boost::json::parse(*Base64UrlDecode(Split(compact)[0])).as_object();
}

std::set<std::string> MemberNames(const boost::json::object& o) {
    std::set<std::string> names;
    for (const auto& kv : o) names.emplace(kv.key());
    return names;
}

// Flips one bit in the middle of the decoded bytes of part i.
std::string FlipBit(const std::string& compact, std::size_t i) {
    auto parts = Split(compact);
    std::string raw = *Base64UrlDecode(parts[i]);
    raw[raw.size() / 2] = static_cast<char>(raw[raw.size() / 2] ^ 0x04);
    parts[i] = Base64UrlEncode(raw);
    return Join(parts);
}

// The compact JWE re-serialised as flattened JSON, with extra top-level members.
std::string Flattened(const std::string& compact, const std::string& extra = "") {
    const auto p = Split(compact);
    return "{\"protected\":\"" + p[0] + "\",\"encrypted_key\":\"" + p[1] + "\",\"iv\":\"" + p[2] +
           "\",\"ciphertext\":\"" + p[3] + "\",\"tag\":\"" + p[4] + "\"" + extra + "}";
}

bool IsBare(const Result<std::string>& r, const Error& e) {
    return !r && r.error().Node() == e.Node();
}

PublicKey RecipientA(std::string alg = "") {
    return PublicKey{TestKeys().aPub, std::move(alg)};
}

// ---- algorithm names -----------------------------------------------------------------------

TEST(CryptAlgorithms, MappingsAndDefaults) {
    struct Case {
        std::function<std::string_view(std::string_view)> map;
        std::string in, want;
    };
    const std::vector<Case> cases = {
        {getJOSEContentEncryptionAlgorithm, "AES-GCM-192", "A192GCM"},
        {getJOSEContentEncryptionAlgorithm, "A256CBC-HS512", "A256CBC-HS512"},
        {getJOSEContentEncryptionAlgorithm, "a256gcm", "A128GCM"},
        {getJOSEContentEncryptionAlgorithm, "", "A128GCM"},
        {getJOSEKeyAlgorithm, "RSA-OAEP-SHA1", "RSA-OAEP"},
        {getJOSEKeyAlgorithm, "RSA-PKCS1v1.5", "RSA1_5"},
        {getJOSEKeyAlgorithm, "RSA-RSA1_5.5", "RSA1_5"},
        {getJOSEKeyAlgorithm, "RSA1_5", "RSA-OAEP-256"},
        {getJOSEKeyAlgorithm, "AES-192", "A192KW"},
        {getJOSEKeyAlgorithm, "", "RSA-OAEP-256"},
        {getJOSESignatureAlgorithm, "PS384", "PS384"},
        {getJOSESignatureAlgorithm, "ES512", "ES512"},
        {getJOSESignatureAlgorithm, "HS256", "RS256"},
        {getJOSESignatureAlgorithm, "rs512", "RS256"},
        {getJOSESignatureAlgorithm, "", "RS256"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.map(c.in), c.want) << c.in;
}

// ---- base64 --------------------------------------------------------------------------------

TEST(CryptBase64, EncodeVectors) {
    // RFC 4648 §10, plus bytes that differ between the two alphabets.
    EXPECT_EQ(Base64UrlEncode(""), "");
    EXPECT_EQ(Base64UrlEncode("f"), "Zg");
    EXPECT_EQ(Base64UrlEncode("fo"), "Zm8");
    EXPECT_EQ(Base64UrlEncode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(Base64UrlEncode("\xfb\xff\xbf"), "-_-_");
    EXPECT_EQ(Base64StdEncode("\xfb\xff\xbf"), "+/+/");
    EXPECT_EQ(Base64StdEncode("fo"), "Zm8=");
    EXPECT_EQ(Base64StdEncode("f"), "Zg==");
}

TEST(CryptBase64, DecodeRules) {
    using Decoder = Result<std::string> (*)(std::string_view);
    struct Case {
        Decoder decode;
        std::string in;
        std::optional<std::string> want;  // nullopt: must fail
    };
    const std::vector<Case> cases = {
        {Base64UrlDecode, "Zg", "f"},
        {Base64UrlDecode, "Zg==", "f"},
        {Base64UrlDecode, "Zm8=", "fo"},
        {Base64UrlDecode, "-_-_", "\xfb\xff\xbf"},
        {Base64UrlDecode, "", ""},
        {Base64UrlDecode, "Zg=", std::nullopt},     // incomplete padding
        {Base64UrlDecode, "Z", std::nullopt},       // a lone sextet is no byte
        {Base64UrlDecode, "Zg==Zg", std::nullopt},  // data after padding
        {Base64UrlDecode, "+/+/", std::nullopt},    // standard alphabet
        {Base64UrlDecode, "Zm9v\nYmFy", std::nullopt},
        {Base64UrlDecodePadded, "Zg==", "f"},
        {Base64UrlDecodePadded, "Zg", std::nullopt},
        {Base64StdDecode, "Zm9v\r\nYmFy", "foobar"},  // line breaks are skipped
        {Base64StdDecode, "+/+/", "\xfb\xff\xbf"},
        {Base64StdDecode, "Zh==", "f"},  // unused trailing bits are not checked
        {Base64StdDecode, "Zg", std::nullopt},
        {Base64StdDecode, "-_-_", std::nullopt},
        {Base64StdDecode, "Zm9v YmFy", std::nullopt},
        {Base64StdDecode, "====", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto got = c.decode(c.in);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().Message();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().Message().starts_with("illegal base64 data at input byte"));
        }
    }
}

// ---- PEM keys ------------------------------------------------------------------------------

TEST(CryptPem, PublicAndPrivateKeyText) {
    const auto& k = TestKeys();
    const std::string pub = PublicPem(k.a);
    std::string relabelled = pub;  // the label is not tested
    for (std::size_t at; (at = relabelled.find("PUBLIC KEY")) != std::string::npos;)
        relabelled.replace(at, 10, "CERTIFICATE");

    enum class Want { Ok, InvalidRSAKey, FailTypeAssert, ParseError };
    struct Case {
        const char* name;
        Result<KeyHandle> (*parse)(std::string_view);
        std::string text;
        Want want;
    };
    const std::string pubPrefix = "crypt, GetPublicKeyFromString, ";
    const std::string privPrefix = "crypt, GetPrivateKeyFromString, ";
    const std::vector<Case> cases = {
        {"spki", GetPublicKeyFromString, pub, Want::Ok},
        {"spki inside text", GetPublicKeyFromString, "leading text\n" + pub + "trailing text", Want::Ok},
        {"spki under another label", GetPublicKeyFromString, relabelled, Want::Ok},
        {"no block", GetPublicKeyFromString, "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA",
         Want::InvalidRSAKey},
        {"empty", GetPublicKeyFromString, "", Want::InvalidRSAKey},
        {"ec spki", GetPublicKeyFromString, PublicPem(k.ec), Want::FailTypeAssert},
        {"pkcs8 given as public", GetPublicKeyFromString, Pkcs8Pem(k.a), Want::ParseError},
        {"junk body", GetPublicKeyFromString, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
         Want::ParseError},
        {"pkcs8", GetPrivateKeyFromString, Pkcs8Pem(k.a), Want::Ok},
        {"pkcs1", GetPrivateKeyFromString, Pkcs1Pem(k.a), Want::ParseError},
        {"ec pkcs8", GetPrivateKeyFromString, Pkcs8Pem(k.ec), Want::FailTypeAssert},
        {"spki given as private", GetPrivateKeyFromString, pub, Want::ParseError},
        {"no block (private)", GetPrivateKeyFromString, "not a key", Want::InvalidRSAKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = c.parse(c.text);
        if (c.want == Want::Ok) {
            ASSERT_TRUE(got) << got.error().Message();
            EXPECT_EQ(EVP_PKEY_get_base_id(got->get()), EVP_PKEY_RSA);
            EXPECT_EQ(EVP_PKEY_eq(got->get(), k.a.get()), 1);
            continue;
        }
        ASSERT_FALSE(got);
        const std::string& msg = got.error().Message();
        EXPECT_TRUE(msg.starts_with(c.parse == GetPublicKeyFromString ? pubPrefix : privPrefix)) << msg;
        EXPECT_EQ(got.error().Is(ErrInvalidRSAKey), c.want == Want::InvalidRSAKey) << msg;
        EXPECT_EQ(got.error().Is(ErrFailTypeAssert), c.want == Want::FailTypeAssert) << msg;
        if (c.want != Want::ParseError) {
            const Error& cause = c.want == Want::InvalidRSAKey ? ErrInvalidRSAKey : ErrFailTypeAssert;
            EXPECT_TRUE(msg.ends_with(", err: " + cause.Message())) << msg;
        }
    }
}

// ---- DecryptBase64RSA ------------------------------------------------------------------------

std::string RsaPkcs1Encrypt(const KeyHandle& key, const std::string& plain) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    std::size_t len = 0;
    EVP_PKEY_encrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
    std::string out(len, '\0');
    EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                     reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(len);
    return out;
}

TEST(CryptDecryptBase64RSA, PaddingAlphabetAndKey) {
    const auto& k = TestKeys();
    const std::string msisdn = "79001234567";
    // Use a ciphertext whose encoding differs between the alphabets.
    std::string raw;
    do raw = Base64UrlEncode(RsaPkcs1Encrypt(k.aPub, msisdn));
    while (raw.find_first_of("-_") == std::string::npos);
    ASSERT_EQ(raw.size() % 4, 2u);  // 256 bytes: two padding characters omitted
    std::string std = raw;
    for (char& c : std) c = c == '-' ? '+' : c == '_' ? '/' : c;

    struct Case {
        const char* name;
        std::string text;
        const char* wantPrefix;  // nullptr: success
    };
    const std::vector<Case> cases = {
        {"unpadded", raw, nullptr},
        {"padded", raw + "==", nullptr},
        {"standard alphabet", std, "fail to base64decode, error: "},
        {"length 1 mod 4", raw + "==A", "fail to base64decode, error: "},
        {"not a ciphertext of this key", Base64UrlEncode(RsaPkcs1Encrypt(k.bPub, msisdn)),
         "fail to decrypt, error: "},
        {"short", "AAAA", "fail to decrypt, error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = DecryptBase64RSA(c.text, k.a);
        if (c.wantPrefix == nullptr) {
            ASSERT_TRUE(got) << got.error().Message();
            EXPECT_EQ(*got, msisdn);
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().Message().starts_with(c.wantPrefix)) << got.error().Message();
        }
    }
}

// ---- JWE -----------------------------------------------------------------------------------

const std::vector<std::string> kEncNames = {"A128GCM",       "A192GCM",       "A256GCM",
                                            "A128CBC-HS256", "A192CBC-HS384", "A256CBC-HS512"};

TEST(CryptJWE, RoundTripsEveryAlgorithmPair) {
    const std::string plain = R"({"sub":"x","n":[1,2,3],"s":"\u00e9<&>"})";
    for (const auto& [keyAlg, wantAlg] : std::vector<std::pair<std::string, std::string>>{
             {"RSA-OAEP-256", "RSA-OAEP-256"}, {"RSA-OAEP", "RSA-OAEP"}, {"RSA-PKCS1v1.5", "RSA1_5"}}) {
        for (const auto& enc : kEncNames) {
            SCOPED_TRACE(keyAlg + " " + enc);
            const auto jwe = EncryptJWE(plain, enc, RecipientA(keyAlg), false);
            ASSERT_TRUE(jwe) << jwe.error().Message();
            const auto h = Header(*jwe);
            EXPECT_EQ(h.at("alg"), wantAlg.c_str());
            EXPECT_EQ(h.at("enc"), enc.c_str());
            const auto back = DecryptJWE(*jwe, TestKeys().a);
            ASSERT_TRUE(back) << back.error().Message();
            EXPECT_EQ(*back, plain);
        }
    }
}

TEST(CryptJWE, HeaderDefaultsAndMembers) {
    struct Case {
        std::string enc, keyAlg;
        bool isJWS;
        std::string wantEnc, wantAlg;
    };
    const std::vector<Case> cases = {
        {"", "", false, "A128GCM", "RSA-OAEP-256"},
        {"A512GCM", "RSA1_5", true, "A128GCM", "RSA-OAEP-256"},
        {"AES-GCM-256", "RSA-PKCS1v1.5", false, "A256GCM", "RSA1_5"},
        {"A192CBC-HS384", "RSA-OAEP-SHA1", true, "A192CBC-HS384", "RSA-OAEP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enc + "/" + c.keyAlg);
        const auto jwe = EncryptJWE("{}", c.enc, RecipientA(c.keyAlg), c.isJWS);
        ASSERT_TRUE(jwe) << jwe.error().Message();
        const auto h = Header(*jwe);
        const std::set<std::string> want =
            c.isJWS ? std::set<std::string>{"alg", "enc", "cty"} : std::set<std::string>{"alg", "enc"};
        EXPECT_EQ(MemberNames(h), want);
        EXPECT_EQ(h.at("enc"), c.wantEnc.c_str());
        EXPECT_EQ(h.at("alg"), c.wantAlg.c_str());
        if (c.isJWS) {
            EXPECT_EQ(h.at("cty"), "JWT");
        }
        EXPECT_EQ(Split(*jwe).size(), 5u);
    }
}

TEST(CryptJWE, EncrypterCreationFailures) {
    const std::vector<PublicKey> recipients = {
        RecipientA("A256KW"),
        RecipientA("AES-128"),
        PublicKey{TestKeys().ecPub, "RSA-OAEP-256"},  // not an RSA key
        PublicKey{nullptr, ""},
    };
    for (const auto& r : recipients) {
        SCOPED_TRACE(r.Alg);
        const auto jwe = EncryptJWE("{}", "A128GCM", r, false);
        ASSERT_FALSE(jwe);
        EXPECT_TRUE(jwe.error().Message().starts_with("crypt, EncryptJWE, create encrypter, err: "))
            << jwe.error().Message();
    }
}

// Every part of the object is covered: a flipped bit anywhere, or a changed
// protected header, never yields a plaintext.
TEST(CryptJWE, TamperingIsRejected) {
    for (const std::string keyAlg : {"RSA-OAEP-256", "RSA-PKCS1v1.5"}) {
        for (const std::string enc : {"A256GCM", "A128CBC-HS256"}) {
            const auto jwe = EncryptJWE(R"({"a":1})", enc, RecipientA(keyAlg), false);
            ASSERT_TRUE(jwe);
            auto parts = Split(*jwe);
            // A header that still parses but differs from the authenticated one.
            std::string header = *Base64UrlDecode(parts[0]);
            header.insert(1, "\"x\":1,");
            parts[0] = Base64UrlEncode(header);
            std::vector<std::pair<std::string, std::string>> damaged = {{"header", Join(parts)}};
            for (std::size_t i = 1; i < 5; ++i)
                damaged.emplace_back("part " + std::to_string(i), FlipBit(*jwe, i));
            for (const auto& [what, text] : damaged) {
                SCOPED_TRACE(keyAlg + " " + enc + " " + what);
                const auto got = DecryptJWE(text, TestKeys().a);
                ASSERT_FALSE(got);
                EXPECT_TRUE(got.error().Message().starts_with("crypt, DecryptJWE, decrypt JWE, err: "))
                    << got.error().Message();
            }
            // RFC 7516 §11.5: a bad PKCS#1 v1.5 key fails as a bad tag does, not earlier.
            if (keyAlg == "RSA-PKCS1v1.5") {
                const auto got = DecryptJWE(FlipBit(*jwe, 1), TestKeys().a);
                ASSERT_FALSE(got);
                EXPECT_NE(got.error().Message().find("message authentication failed"), std::string::npos)
                    << got.error().Message();
            }
        }
    }
}

TEST(CryptJWE, MalformedInputsFailCleanly) {
    const auto jwe = EncryptJWE(R"({"a":1})", "A128CBC-HS256", RecipientA(), false);
    ASSERT_TRUE(jwe);
    // Every truncation of a valid object fails, none crashes.
    for (std::size_t n = 0; n < jwe->size(); ++n) {
        const auto got = DecryptJWE(jwe->substr(0, n), TestKeys().a);
        ASSERT_FALSE(got) << n;
        EXPECT_TRUE(got.error().Message().starts_with("crypt, DecryptJWE, ")) << got.error().Message();
    }
    const std::vector<std::string> garbage = {
        "",
        ".",
        "....",
        "a.b.c.d.e",
        "a.b.c.d.e.f",
        "{}",
        "[1]",
        "{",
        "null",
        R"({"ciphertext":1})",
        Base64UrlEncode(R"({"alg":"RSA-OAEP-256"})") + ".AA.AA.AA.AA",         // no "enc"
        Base64UrlEncode(R"({"alg":"dir","enc":"A128GCM"})") + ".AA.AA.AA.AA",  // not RSA key management
        Base64UrlEncode(R"({"alg":"RSA1_5","enc":"A128GCM","zip":"DEF"})") + ".AA.AA.AA.AA",
        Base64UrlEncode(R"({"alg":"RSA1_5","enc":"A128GCM"})") + ".AA.AA.AA.AA",  // wrong IV and tag sizes
        Base64UrlEncode(R"(["alg"])") + ".AA.AA.AA.AA",
        std::string("\x00\xff\x01", 3),
    };
    for (const auto& g : garbage) {
        const auto got = DecryptJWE(g, TestKeys().a);
        ASSERT_FALSE(got) << g;
        EXPECT_TRUE(got.error().Message().starts_with("crypt, DecryptJWE, ")) << got.error().Message();
    }
    // The right object with a key that cannot decrypt.
    EXPECT_FALSE(DecryptJWE(*jwe, TestKeys().b));
    EXPECT_FALSE(DecryptJWE(*jwe, TestKeys().ec));
    EXPECT_FALSE(DecryptJWE(*jwe, nullptr));
}

TEST(CryptJWE, PlaintextMustBeOneJsonValue) {
    struct Case {
        std::string plain;
        bool ok;
    };
    const std::vector<Case> cases = {
        {" \t{\"a\":[true,null]}\r\n", true},
        {"\"text\"", true},
        {"12.5e3", true},
        {"eyJhbGciOiJSUzI1NiJ9.e30.c2ln", false},  // a compact JWS
        {"{\"a\":1} {}", false},
        {"{\"a\":1,}", false},
        {"", false},
        {"\xef\xbb\xbf{}", false},  // a byte-order mark is not JSON white space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        const auto jwe = EncryptJWE(c.plain, "A256GCM", RecipientA(), false);
        ASSERT_TRUE(jwe);
        const auto got = DecryptJWE(*jwe, TestKeys().a);
        if (c.ok) {
            ASSERT_TRUE(got) << got.error().Message();
            EXPECT_EQ(*got, c.plain);
        } else {
            EXPECT_TRUE(IsBare(got, ErrInvalidJWE));
        }
    }
}

TEST(CryptJWE, JsonSerialisations) {
    const std::string plain = R"({"json":true})";
    const auto jwe = EncryptJWE(plain, "A192GCM", RecipientA("RSA-OAEP"), false);
    ASSERT_TRUE(jwe);
    const auto p = Split(*jwe);
    const std::string general =
        "{\"protected\":\"" + p[0] + "\",\"unprotected\":{\"jku\":\"x\"},\"recipients\":[{" +
        "\"header\":{\"kid\":\"encKey\"},\"encrypted_key\":\"" + p[1] + "\"}],\"iv\":\"" + p[2] +
        "\",\"ciphertext\":\"" + p[3] + "\",\"tag\":\"" + p[4] + "\"}";
    const std::string recipient = "{\"header\":{\"kid\":\"encKey\"},\"encrypted_key\":\"" + p[1] + "\"}";
    std::string twoRecipients = general;
    twoRecipients.replace(twoRecipients.find(recipient), recipient.size(), recipient + "," + recipient);
    struct Case {
        const char* name;
        std::string text;
        const char* wantPrefix;  // nullptr: success
    };
    const std::vector<Case> cases = {
        {"flattened", Flattened(*jwe), nullptr},
        {"flattened with white space", "\n " + Flattened(*jwe, ",\"header\":{\"kid\":\"k\"}") + "\n",
         nullptr},
        {"general", general, nullptr},
        {"aad is authenticated", Flattened(*jwe, ",\"aad\":\"" + Base64UrlEncode("extra") + "\""),
         "crypt, DecryptJWE, decrypt JWE, err: "},
        {"two recipients", twoRecipients, "crypt, DecryptJWE, decrypt JWE, err: "},
        {"header member twice", Flattened(*jwe, ",\"unprotected\":{\"alg\":\"RSA-OAEP\"}"),
         "crypt, DecryptJWE, parse JWE, err: "},
        {"no ciphertext", "{\"protected\":\"" + p[0] + "\"}", "crypt, DecryptJWE, parse JWE, err: "},
        {"mixed forms", Flattened(*jwe, ",\"recipients\":[]"), "crypt, DecryptJWE, parse JWE, err: "},
        {"no recipient", "{\"protected\":\"" + p[0] + "\",\"recipients\":[],\"ciphertext\":\"" + p[3] + "\"}",
         "crypt, DecryptJWE, decrypt JWE, err: "},
        {"recipients not an array", "{\"recipients\":{},\"ciphertext\":\"AA\"}",
         "crypt, DecryptJWE, parse JWE, err: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = DecryptJWE(c.text, TestKeys().a);
        if (c.wantPrefix == nullptr) {
            ASSERT_TRUE(got) << got.error().Message();
            EXPECT_EQ(*got, plain);
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().Message().starts_with(c.wantPrefix)) << got.error().Message();
        }
    }
}

// ---- JWS -----------------------------------------------------------------------------------

TEST(CryptJWS, HeaderMembers) {
    struct Case {
        std::string sigAlg, wantAlg, jku;
    };
    const std::vector<Case> cases = {
        {"HS256", "RS256", "https://mno.example/oidc/jwks"},
        {"", "RS256", ""},
        {"PS512", "PS512", "http://h/oidc/jwks?a=1&b=<2>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sigAlg);
        const auto jws = SignJWS(R"({"p":1})", c.sigAlg, c.jku, TestKeys().a);
        ASSERT_TRUE(jws) << jws.error().Message();
        const auto h = Header(*jws);
        EXPECT_EQ(MemberNames(h), (std::set<std::string>{"alg", "kid", "typ", "jku"}));
        EXPECT_EQ(h.at("alg"), c.wantAlg.c_str());
        EXPECT_EQ(h.at("kid"), "sigKey");
        EXPECT_EQ(h.at("typ"), "JWT");
        EXPECT_EQ(h.at("jku"), c.jku.c_str());
        EXPECT_EQ(*Base64UrlDecode(Split(*jws)[1]), R"({"p":1})");
    }
}

TEST(CryptJWS, SignerCreationFailsForNonRsaAlgorithms) {
    for (const std::string alg : {"ES256", "ES384", "ES512"}) {
        const auto jws = SignJWS("{}", alg, "", TestKeys().a);
        ASSERT_FALSE(jws);
        EXPECT_TRUE(jws.error().Message().starts_with("crypt, SignJWS, create signer, err: "))
            << jws.error().Message();
    }
    const auto withEc = SignJWS("{}", "RS256", "", TestKeys().ec);
    ASSERT_FALSE(withEc);
    EXPECT_TRUE(withEc.error().Message().starts_with("crypt, SignJWS, create signer, err: "));
}

TEST(CryptJWS, SignAndVerifyEveryRsaAlgorithm) {
    for (const std::string alg : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"}) {
        SCOPED_TRACE(alg);
        const auto jws = SignJWS(R"({"claim":"v"})", alg, "jku", TestKeys().a);
        ASSERT_TRUE(jws) << jws.error().Message();
        const auto p = Split(*jws);
        const std::string input = p[0] + "." + p[1];
        EXPECT_TRUE(VerifyCompactSignature(input, p[2], alg, TestKeys().aPub));
        EXPECT_FALSE(VerifyCompactSignature(input, p[2], alg, TestKeys().bPub));
        EXPECT_FALSE(VerifyCompactSignature(input, Split(FlipBit(*jws, 2))[2], alg, TestKeys().aPub));
        EXPECT_FALSE(VerifyCompactSignature(input + "x", p[2], alg, TestKeys().aPub));
        // The other padding scheme with the same hash does not verify it.
        const std::string other = (alg[0] == 'R' ? "PS" : "RS") + alg.substr(2);
        EXPECT_FALSE(VerifyCompactSignature(input, p[2], other, TestKeys().aPub));
    }
}

TEST(CryptJWS, VerifyCompactSignatureRefusesOtherKeysAndAlgorithms) {
    const auto jws = SignJWS("{}", "RS256", "", TestKeys().a);
    ASSERT_TRUE(jws);
    const auto p = Split(*jws);
    const std::string input = p[0] + "." + p[1];
    ASSERT_TRUE(VerifyCompactSignature(input, p[2], "RS256", TestKeys().aPub));

    const auto oct = ParseKeySet(R"({"kty":"oct","k":"c2VjcmV0"})");
    ASSERT_TRUE(oct);
    struct Case {
        const char* name;
        std::string alg, sig;
        KeyHandle key;
    };
    const std::vector<Case> cases = {
        {"ec key", "RS256", p[2], TestKeys().ecPub},
        {"symmetric key", "RS256", p[2], *(*oct)[0].ToKey()},
        {"rsa private key", "RS256", p[2], TestKeys().a},
        {"no key", "RS256", p[2], nullptr},
        {"HS256", "HS256", p[2], TestKeys().aPub},
        {"none", "none", "", TestKeys().aPub},
        {"ES256", "ES256", p[2], TestKeys().aPub},
        {"signature not base64url", "RS256", p[2] + "*", TestKeys().aPub},
        {"empty signature", "RS256", "", TestKeys().aPub},
    };
    for (const auto& c : cases) EXPECT_FALSE(VerifyCompactSignature(input, c.sig, c.alg, c.key)) << c.name;
}

TEST(CryptJWS, VerifyHS256) {
    // RFC 7515 Appendix A.1.
    const std::string key = *Base64UrlDecode(
        "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
    const std::string input =
        "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
        "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
    const std::string sig = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    EXPECT_TRUE(VerifyHS256(input, sig, key));
    EXPECT_FALSE(VerifyHS256(input, sig, key.substr(1)));
    EXPECT_FALSE(VerifyHS256(input + "x", sig, key));
    EXPECT_FALSE(VerifyHS256(input, "eBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", key));
    EXPECT_FALSE(VerifyHS256(input, sig.substr(0, 40), key));  // a truncated MAC
    EXPECT_FALSE(VerifyHS256(input, sig + "+", key));
    EXPECT_FALSE(VerifyHS256(input, "", key));
    // An empty secret is a key like any other: its MAC verifies, others do not.
    const std::string emptyKeyMac = "thNnmggU2ex3L5XXeMNfxf8Wl8STcVZTxscSFEKSxa0";  // HMAC-SHA256("", "")
    EXPECT_TRUE(VerifyHS256("", emptyKeyMac, ""));
    EXPECT_FALSE(VerifyHS256("", emptyKeyMac, "k"));
}

// ---- nested JWT ----------------------------------------------------------------------------

TEST(CryptNestedJWT, OrderOfChecks) {
    const auto& k = TestKeys();
    const PublicKey signer{k.aPub, "RS256"};
    const PublicKey encTo{k.bPub, ""};
    auto nested = [&](const std::string& payload, const std::string& sigAlg, const KeyHandle& sigKey) {
        return *EncryptJWE(*SignJWS(payload, sigAlg, "jku", sigKey), "A256CBC-HS512", encTo, true);
    };
    // A JWS whose header names HS256: never verifiable with an RSA key.
    const std::string hsJws = Base64UrlEncode(R"({"alg":"HS256"})") + "." + Base64UrlEncode("{}") + ".c2ln";
    const std::string plainJws = *SignJWS(R"({"x":1})", "RS256", "", k.a);
    const std::string cookedJwe = *EncryptJWE(plainJws, "A128GCM", encTo, false);

    struct Case {
        const char* name;
        std::string jwe;
        std::optional<std::string> wantPayload;
        const Error* wantBare;
        const char* wantPrefix;
    };
    const std::vector<Case> cases = {
        {"valid RS256", nested(R"({"sub":"1"})", "RS256", k.a), R"({"sub":"1"})", nullptr, nullptr},
        {"valid PS512, key alg ignored", nested(R"([1])", "PS512", k.a), "[1]", nullptr, nullptr},
        {"JSON plaintext with cty", *EncryptJWE(R"({"a":1})", "A128GCM", encTo, true), std::nullopt,
         &ErrInvalidNestedJWT, nullptr},
        {"JSON plaintext without cty", *EncryptJWE(R"({"a":1})", "A128GCM", encTo, false), std::nullopt,
         &ErrInvalidNestedJWT, nullptr},
        {"no cty", cookedJwe, std::nullopt, &ErrInvalidJWTContentType, nullptr},
        {"lower-case cty", Flattened(cookedJwe, ",\"unprotected\":{\"cty\":\"jwt\"}"), std::nullopt,
         &ErrInvalidJWTContentType, nullptr},
        {"cty in the unprotected header", Flattened(cookedJwe, ",\"unprotected\":{\"cty\":\"JWT\"}"),
         R"({"x":1})", nullptr, nullptr},
        {"signed by another key", nested(R"({"a":1})", "RS256", k.b), std::nullopt, nullptr,
         "crypt, DecryptNestedJWT, verify JWS, err: "},
        {"inner alg HS256", *EncryptJWE(hsJws, "A128GCM", encTo, true), std::nullopt, nullptr,
         "crypt, DecryptNestedJWT, verify JWS, err: "},
        {"inner payload not JSON", nested("not json", "RS256", k.a), std::nullopt, &ErrInvalidNestedJWT,
         nullptr},
        {"inner not a JWS", *EncryptJWE("hello", "A128GCM", encTo, true), std::nullopt, nullptr,
         "crypt, DecryptNestedJWT, parse JWS, err: "},
        {"outer not a JWE", "a.b", std::nullopt, nullptr, "crypt, DecryptNestedJWT, parse JWE, err: "},
        {"outer tampered", FlipBit(nested("{}", "RS256", k.a), 3), std::nullopt, nullptr,
         "crypt, DecryptNestedJWT, decrypt JWE, err: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = DecryptNestedJWT(c.jwe, k.b, signer);
        if (c.wantPayload) {
            ASSERT_TRUE(got) << got.error().Message();
            EXPECT_EQ(*got, *c.wantPayload);
        } else if (c.wantBare != nullptr) {
            ASSERT_FALSE(got);
            EXPECT_TRUE(IsBare(got, *c.wantBare)) << got.error().Message();
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().Message().starts_with(c.wantPrefix)) << got.error().Message();
        }
    }
}

// ---- JWK and key sets ----------------------------------------------------------------------

std::string RsaJwk(const KeyHandle& key, const std::string& extra) {
    const auto m = RsaJwkMembers(key);
    return R"({"kty":"RSA","n":")" + m->N + R"(","e":")" + m->E + "\"" + extra + "}";
}

std::string EcJwk(const KeyHandle& key, const std::string& extra, bool damageY = false) {
    auto coord = [&](const char* name) {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key.get(), name, &bn);
        std::string out(32, '\0');
        BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
        BN_free(bn);
        return out;
    };
    std::string y = coord(OSSL_PKEY_PARAM_EC_PUB_Y);
    if (damageY) y[31] = static_cast<char>(y[31] ^ 1);
    return R"({"kty":"EC","crv":"P-256","x":")" + Base64UrlEncode(coord(OSSL_PKEY_PARAM_EC_PUB_X)) +
           R"(","y":")" + Base64UrlEncode(y) + "\"" + extra + "}";
}

TEST(CryptJwk, RsaMembersRoundTrip) {
    const auto m = RsaJwkMembers(TestKeys().aPub);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->E, "AQAB");
    EXPECT_EQ(m->N.size(), 342u);
    EXPECT_NE(Base64UrlDecode(m->N)->front(), '\0');
    EXPECT_FALSE(RsaJwkMembers(TestKeys().ec));

    const auto set =
        ParseKeySet(RsaJwk(TestKeys().a, R"(,"kid":"sigKey","use":"sig","alg":"RS256","d":"AA")"));
    ASSERT_TRUE(set) << set.error().Message();
    ASSERT_EQ(set->size(), 1u);
    const Jwk& jwk = set->front();
    EXPECT_EQ(jwk.Kty, "RSA");
    EXPECT_EQ(jwk.Kid, "sigKey");
    EXPECT_EQ(jwk.Use, "sig");
    EXPECT_EQ(jwk.Alg, "RS256");
    const auto key = jwk.ToKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(key->get(), TestKeys().aPub.get()), 1);
    // A key from a JWK is public even when the JWK carries private members,
    // so the verifier that refuses private keys accepts it.
    const auto jws = Split(*SignJWS("{}", "RS256", "", TestKeys().a));
    EXPECT_TRUE(VerifyCompactSignature(jws[0] + "." + jws[1], jws[2], "RS256", *key));
}

TEST(CryptJwk, KeySetParsing) {
    const std::string rsa = RsaJwk(TestKeys().aPub, R"(,"kid":"r")");
    const std::string ec = EcJwk(TestKeys().ec, R"(,"kid":"e","use":"sig")");
    const std::string oct = R"({"kty":"oct","k":"c2VjcmV0","kid":"o"})";
    const std::string okp =
        R"({"kty":"OKP","crv":"Ed25519","x":")" + Base64UrlEncode(std::string(32, '\x11')) + "\"}";

    const auto set = ParseKeySet(R"({"keys":[)" + rsa + "," + ec + "," + oct + "," + okp + "]}");
    ASSERT_TRUE(set) << set.error().Message();
    ASSERT_EQ(set->size(), 4u);
    const std::vector<const char*> wantTypes = {"RSA", "EC", "HMAC", "ED25519"};
    for (std::size_t i = 0; i < wantTypes.size(); ++i) {
        EXPECT_EQ(EVP_PKEY_is_a((*set)[i].ToKey()->get(), wantTypes[i]), 1) << wantTypes[i];
    }
    EXPECT_EQ((*set)[1].Use, "sig");
    EXPECT_EQ((*set)[2].Kid, "o");
    EXPECT_EQ(EVP_PKEY_eq((*set)[1].ToKey()->get(), TestKeys().ecPub.get()), 1);
    EXPECT_FALSE(Jwk().ToKey());

    const std::vector<std::pair<const char*, std::string>> invalid = {
        {"empty keys, not a JWK either", R"({"keys":[]})"},
        {"one bad member", R"({"keys":[)" + rsa + R"(,{"kty":"RSA","n":"AQAB"}]})"},
        {"RSA without e", R"({"kty":"RSA","n":"AQAB"})"},
        {"RSA n not base64url", R"({"kty":"RSA","n":"A+/B","e":"AQAB"})"},
        {"RSA e empty", R"({"kty":"RSA","n":"AQAB","e":""})"},
        {"EC point not on curve", EcJwk(TestKeys().ec, "", true)},
        {"EC unknown curve", R"({"kty":"EC","crv":"P-192","x":"AA","y":"AA"})"},
        {"EC short coordinate", R"({"kty":"EC","crv":"P-256","x":"AQAB","y":"AQAB"})"},
        {"oct empty k", R"({"kty":"oct","k":""})"},
        {"OKP wrong length", R"({"kty":"OKP","crv":"Ed25519","x":"AQAB"})"},
        {"unknown kty", R"({"kty":"rsa","n":"AQAB","e":"AQAB"})"},
        {"numeric kid", RsaJwk(TestKeys().aPub, R"(,"kid":7)")},
        {"use not a string", RsaJwk(TestKeys().aPub, R"(,"use":["sig"])")},
        {"array body", "[" + rsa + "]"},
        {"not JSON", "<html>"},
        {"trailing data", rsa + "x"},
    };
    for (const auto& [name, body] : invalid) EXPECT_FALSE(ParseKeySet(body)) << name;
}

}  // namespace
}  // namespace mno::crypt
