/*
 * Builds OpenSSL keys from JSON Web Keys and, going the other way, reads public members and
 * thumbprints out of a key. ParseKeySet parses the body and passes each entry to Jwk::FromJson,
 * which picks a builder by "kty"; the builder reads its members, checks lengths and lets OpenSSL
 * make the key. The result is stored in the Jwk, so a bad member surfaces while parsing and not at
 * first use. SelectKeyByUse works on such a parsed set and needs neither the JSON nor a further
 * import.
 */
#include "crypt/jwk.h"

#include <array>
#include <optional>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "crypt/base64.h"
#include "crypt/ec_keys.h"
#include "crypt/errors.h"
#include "crypt/ossl.h"

namespace mno::crypt {
namespace {

struct Curve {
    std::string_view crv;
    std::string_view group;  // OpenSSL's group name
    std::size_t coordLen;
};

// coordLen is the field size rounded up to whole octets: 521 bits do not fit in 65 octets (520
// bits), hence 66.
constexpr std::array<Curve, 3> kEcCurves{{
    {"P-256", "P-256", 32},
    {"P-384", "P-384", 48},
    {"P-521", "P-521", 66},
}};

struct OkpCurve {
    std::string_view crv;
    int type;
    std::size_t keyLen;
};

// Length does not identify a curve: Ed25519 and X25519 keys both have 32 octets, while Ed448 has
// 57 and X448 has 56. The lookup therefore goes by name and the length is checked afterwards.
const std::array<OkpCurve, 4> kOkpCurves{{
    {"Ed25519", EVP_PKEY_ED25519, 32},
    {"Ed448", EVP_PKEY_ED448, 57},
    {"X25519", EVP_PKEY_X25519, 32},
    {"X448", EVP_PKEY_X448, 56},
}};

// A string member; absent gives nullopt, another JSON type an error.
Result<std::optional<std::string>> OptionalString(const boost::json::object& obj, std::string_view name) {
    const boost::json::value* v = obj.if_contains(name);
    if (v == nullptr) return std::nullopt;
    // A JSON null is a present value of another type, so "kid": null is an error and not an absent
    // member.
    if (!v->is_string()) return Fail(fmt::format("jwk member \"{}\" is not a string", name));
    return std::string(v->get_string().data(), v->get_string().size());
}

// Adds only the presence check to OptionalString; an empty text still passes, so an empty "kty"
// fails later as an unknown type.
Result<std::string> RequiredString(const boost::json::object& obj, std::string_view name) {
    MNO_TRY(auto s, OptionalString(obj, name));
    if (!s) return Fail(fmt::format("jwk member \"{}\" is missing", name));
    return std::move(*s);
}

// A base64url member that must decode to a non-empty byte string.
Result<std::string> RequiredBytes(const boost::json::object& obj, std::string_view name) {
    MNO_TRY(const std::string b64, RequiredString(obj, name));
    auto raw = Base64UrlDecode(b64);
    if (!raw) return FailWrap(fmt::format("jwk member \"{}\": ", name), raw.error());
    // Without this check a member of no bytes would go on as a zero RSA number or an empty HMAC
    // secret.
    if (raw->empty()) return Fail(fmt::format("jwk member \"{}\" is empty", name));
    return raw;
}

// Turns the collected parameters into a public key. The builder keeps pointers to the numbers and
// strings pushed into it, so the caller must keep those alive until this function returns.
Result<KeyHandle> FromParams(std::string_view type, const ossl::ParamBldPtr& bld) {
    ossl::ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    const std::string typeName(type);
    ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, typeName.c_str(), nullptr));
    EVP_PKEY* raw = nullptr;
    // The null checks come first because the chain stops at the first failure; raw is used only
    // once the import has succeeded.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
        return std::unexpected(ossl::LastError(fmt::format("invalid {} public key", type)));
    }
    return AdoptKey(raw);
}

// Reads "n" and "e" as unsigned big-endian numbers: the usual "AQAB" decodes to 01 00 01, which is
// 65537. Leading zero octets do not change the value, so no length is checked here.
Result<KeyHandle> RsaKey(const boost::json::object& obj) {
    MNO_TRY(const std::string n, RequiredBytes(obj, "n"));
    MNO_TRY(const std::string e, RequiredBytes(obj, "e"));
    ossl::BnPtr bnN(BN_bin2bn(ossl::Bytes(n), static_cast<int>(n.size()), nullptr));
    ossl::BnPtr bnE(BN_bin2bn(ossl::Bytes(e), static_cast<int>(e.size()), nullptr));
    ossl::ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bnN || !bnE || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bnN.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bnE.get()) != 1) {
        return std::unexpected(ossl::LastError("invalid RSA public key"));
    }
    return FromParams("RSA", bld);
}

Result<KeyHandle> EcKey(const boost::json::object& obj) {
    MNO_TRY(const std::string crv, RequiredString(obj, "crv"));
    const Curve* curve = nullptr;
    for (const auto& c : kEcCurves) {
        if (c.crv == crv) curve = &c;
    }
    if (curve == nullptr) return Fail(fmt::format("unsupported EC curve {}", crv));
    MNO_TRY(const std::string x, RequiredBytes(obj, "x"));
    MNO_TRY(const std::string y, RequiredBytes(obj, "y"));
    // Each coordinate is checked by itself because the point is later split by position. For
    // P-256, an x of 31 and a y of 33 octets would add up to the right 64 and yet be cut in the
    // wrong place. A coordinate sent without its leading zero is refused, not padded.
    if (x.size() != curve->coordLen || y.size() != curve->coordLen)
        return Fail("invalid EC public key coordinate length");
    std::string point = "\x04" + x + y;  // uncompressed point (SEC 1 §2.3.3)
    const std::string group(curve->group);
    ossl::ParamBldPtr bld(OSSL_PARAM_BLD_new());
    // The size 0 makes OpenSSL measure the group name up to its terminator, which is why the view
    // was copied into a std::string. For P-256 the point pushed here has 1 + 32 + 32 = 65 octets.
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.c_str(), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) !=
            1) {
        return std::unexpected(ossl::LastError("invalid EC public key"));
    }
    // Importing the point checks that it lies on the curve.
    return FromParams("EC", bld);
}

// A MAC key has no public half, so the bytes go in as a raw private key, with no length limit
// checked here beyond being non-empty. SelectKeyByUse refuses such a key, as it is not RSA.
Result<KeyHandle> OctKey(const boost::json::object& obj) {
    MNO_TRY(const std::string k, RequiredBytes(obj, "k"));
    KeyHandle key = AdoptKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_HMAC, nullptr, ossl::Bytes(k), k.size()));
    if (!key) return std::unexpected(ossl::LastError("invalid symmetric key"));
    return key;
}

// These public keys are plain octet strings, so they are imported raw, without the parameter
// builder that RSA and EC need.
Result<KeyHandle> OkpKey(const boost::json::object& obj) {
    MNO_TRY(const std::string crv, RequiredString(obj, "crv"));
    const OkpCurve* curve = nullptr;
    for (const auto& c : kOkpCurves) {
        if (c.crv == crv) curve = &c;
    }
    if (curve == nullptr) return Fail(fmt::format("unsupported OKP curve {}", crv));
    MNO_TRY(const std::string x, RequiredBytes(obj, "x"));
    if (x.size() != curve->keyLen) return Fail("invalid OKP public key length");
    KeyHandle key = AdoptKey(EVP_PKEY_new_raw_public_key(curve->type, nullptr, ossl::Bytes(x), x.size()));
    if (!key) return std::unexpected(ossl::LastError("invalid OKP public key"));
    return key;
}

}  // namespace

// key_ is empty in a default-constructed Jwk; FromJson returns a Jwk only after filling it.
Result<KeyHandle> Jwk::ToKey() const {
    if (!key_) return Fail("jwk holds no key");
    return key_;
}

Result<Jwk> Jwk::FromJson(const boost::json::value& v) {
    if (!v.is_object()) return Fail("jwk is not a JSON object");
    const boost::json::object& obj = v.get_object();
    Jwk jwk;
    MNO_TRY(jwk.Kty, RequiredString(obj, "kty"));
    MNO_TRY(auto kid, OptionalString(obj, "kid"));
    MNO_TRY(auto use, OptionalString(obj, "use"));
    MNO_TRY(auto alg, OptionalString(obj, "alg"));
    // From here on an absent member and an empty text are the same, which lets an empty usage
    // select a key without "use".
    jwk.Kid = kid.value_or("");
    jwk.Use = use.value_or("");
    jwk.Alg = alg.value_or("");

    // Starts as the error, so a "kty" that matches no branch keeps it. The comparison is exact:
    // "rsa" or "OCT" ends up here as unknown.
    Result<KeyHandle> key = Fail(fmt::format("unknown json web key type {}", jwk.Kty));
    if (jwk.Kty == "RSA")
        key = RsaKey(obj);
    else if (jwk.Kty == "EC")
        key = EcKey(obj);
    else if (jwk.Kty == "oct")
        key = OctKey(obj);
    else if (jwk.Kty == "OKP")
        key = OkpKey(obj);
    if (!key) return std::unexpected(key.error());
    jwk.key_ = std::move(*key);
    return jwk;
}

Result<std::vector<Jwk>> ParseKeySet(std::string_view body) {
    boost::system::error_code ec;
    // This overload reports through ec and does not throw on malformed JSON; text after the first
    // complete value is an error too.
    const boost::json::value v = boost::json::parse(body, ec);
    if (ec) return Fail("invalid key set JSON: " + ec.message());

    if (v.is_object()) {
        const boost::json::value* keys = v.get_object().if_contains("keys");
        // A missing, empty or non-array "keys" falls through to the single-key reading below.
        // {"keys":[]} is then refused because it has no "kty".
        if (keys != nullptr && keys->is_array() && !keys->get_array().empty()) {
            std::vector<Jwk> set;
            set.reserve(keys->get_array().size());
            for (const auto& member : keys->get_array()) {
                auto jwk = Jwk::FromJson(member);
                // One bad member rejects the whole set. Nothing is skipped, so set.size() is the
                // index of the failing member: a bad third key is reported as member 2.
                if (!jwk) return FailWrap(fmt::format("key set member {}: ", set.size()), jwk.error());
                set.push_back(std::move(*jwk));
            }
            return set;
        }
    }
    // Not a key set: the body may be a single key.
    auto jwk = Jwk::FromJson(v);
    if (!jwk) return std::unexpected(jwk.error());
    return std::vector<Jwk>{std::move(*jwk)};
}

Result<RsaPublicMembers> RsaJwkMembers(const KeyHandle& key) {
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Fail("key is not an RSA key");
    auto member = [&](const char* name) -> Result<std::string> {
        // Must start as null: OpenSSL then allocates the number, and bn frees it.
        BIGNUM* raw = nullptr;
        if (EVP_PKEY_get_bn_param(key.get(), name, &raw) != 1) {
            return std::unexpected(ossl::LastError("cannot read RSA key parameter"));
        }
        ossl::BnPtr bn(raw);
        // BN_bn2bin writes without knowing the buffer's size, so the string is sized first: 65537
        // needs 17 bits and gets 3 bytes.
        std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
        BN_bn2bin(bn.get(), ossl::Bytes(bytes));  // big-endian, no leading zero octets
        return Base64UrlEncode(bytes);
    };
    RsaPublicMembers out;
    MNO_TRY(out.N, member(OSSL_PKEY_PARAM_RSA_N));
    MNO_TRY(out.E, member(OSSL_PKEY_PARAM_RSA_E));
    return out;
}

Result<PublicKey> SelectKeyByUse(const std::vector<Jwk>& keys, std::string_view usage) {
    for (const Jwk& jwk : keys) {
        if (jwk.Use != usage) continue;
        auto key = jwk.ToKey();
        if (key && EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) {
            // Replacing the key with an error sends a wrong type and a failed ToKey through the
            // same wrapping below.
            key = Fail(fmt::format("key of type {} is not an RSA public key", jwk.Kty));
        }
        if (!key)
            return FailWrap("crypt service, failed to create public key from jwks, error: ", key.error());
        return PublicKey{std::move(*key), jwk.Alg};
    }
    return FailWrap("crypt, GetPublicKey, err: ", ErrKeyNotFound, fmt::format(" with use: {}", usage));
}

Result<std::string> JwkThumbprint(const KeyHandle& key) {
    // Member names in lexicographic order, no white space (RFC 7638 §3.2); the
    // values are base64url texts, which need no escaping.
    std::string canonical;
    // Only public members are hashed, so a private RSA key and its public half have the same
    // thumbprint.
    if (key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) {
        MNO_TRY(const RsaPublicMembers m, RsaJwkMembers(key));
        // Doubled braces are fmt's escape for single ones; the text begins {"e":"AQAB","kty":"RSA"
        // for the exponent 65537. An added space or a changed order would change the digest.
        canonical = fmt::format(R"({{"e":"{}","kty":"RSA","n":"{}"}})", m.E, m.N);
    } else if (IsP256(key)) {
        MNO_TRY(const EcPublicMembers m, EcJwkMembers(key));
        canonical = fmt::format(R"({{"crv":"{}","kty":"EC","x":"{}","y":"{}"}})", m.Crv, m.X, m.Y);
    } else {
        return Fail("thumbprints are made of RSA and P-256 keys only");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(canonical.data(), canonical.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        return std::unexpected(ossl::LastError("digest failed"));
    // len is 32 for SHA-256, which gives 43 base64url characters without padding.
    return Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace mno::crypt
