/*
 * Signs and verifies byte strings in four algorithms and, on top of that, builds and checks
 * compact JWS texts. The compact functions settle the algorithm from a name or the header, then
 * hand the bytes to SignInput or VerifyInput, which match the key's type to the algorithm before
 * they branch to HMAC or to OpenSSL's digest signing. The overloads that take a secret skip the
 * key handle and accept HS256 only. ES256 signatures change between DER and the fixed-length JOSE
 * form inside the asymmetric path. Signing contexts are cached per thread, while verifying sets up
 * a new one each time.
 */
#include "crypt/signature.h"

#include <array>
#include <climits>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include "common/json_writer.h"
#include "crypt/base64.h"
#include "crypt/ec_keys.h"
#include "crypt/jose_util.h"
#include "crypt/ossl.h"

namespace mno::crypt {
namespace {

// Both halves of a P-256 signature are 256-bit numbers, so 32 octets each and 64 together.
constexpr std::size_t kP256CoordLen = 32;
constexpr int kPssSaltLen = 32;  // the hash length of SHA-256 (RFC 7518 §3.5)

bool IsRsa(const KeyHandle& key) {
    return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
}

bool IsHmac(const KeyHandle& key) {
    return key && EVP_PKEY_is_a(key.get(), "HMAC") == 1;
}

// The secret bytes of an HMAC key.
Result<std::string> HmacSecret(const KeyHandle& key) {
    if (!IsHmac(key)) return Fail("HS256 needs an HMAC key");
    std::size_t len = 0;
    // The call with a null buffer only gives the length; the second call fills the string and may
    // correct len, hence the resize.
    if (EVP_PKEY_get_raw_private_key(key.get(), nullptr, &len) != 1)
        return std::unexpected(ossl::LastError("cannot read the HMAC key"));
    std::string secret(len, '\0');
    if (EVP_PKEY_get_raw_private_key(key.get(), ossl::Bytes(secret), &len) != 1)
        return std::unexpected(ossl::LastError("cannot read the HMAC key"));
    secret.resize(len);
    return secret;
}

// Tests the type of the key, not whether it holds a private half: an RSA public key passes for
// RS256, and signing with it fails later, inside OpenSSL.
Status CheckKey(SigAlg alg, const KeyHandle& key) {
    switch (alg) {
        case SigAlg::RS256:
        case SigAlg::PS256:
            if (!IsRsa(key)) return Fail(fmt::format("{} needs an RSA key", SigAlgName(alg)));
            return {};
        case SigAlg::ES256:
            if (!IsP256(key)) return Fail("ES256 needs a P-256 key");
            return {};
        case SigAlg::HS256:
            if (!IsHmac(key)) return Fail("HS256 needs an HMAC key");
            return {};
    }
    // Reached only by a value outside the four enumerators. The switch has no default, so a
    // compiler can warn when a new algorithm is not handled.
    return Fail("unknown algorithm");
}

// The digest context for an asymmetric algorithm, set up for signing or verifying.
Result<ossl::MdCtxPtr> DigestContext(SigAlg alg, const KeyHandle& key, bool sign) {
    ossl::MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by md
    // A failed allocation counts as 0 here, so the one test below reports it together with a
    // failed init.
    const int init = !md    ? 0
                     : sign ? EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get())
                            : EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get());
    if (init <= 0) return std::unexpected(ossl::LastError("signature setup failed"));
    // The padding mode must be set first, because OpenSSL takes a salt length only once the mode
    // is PSS. When verifying, the fixed length means that a signature with a salt of another size
    // is refused. ES256 enters neither this branch nor the next, as ECDSA has no padding.
    if (alg == SigAlg::PS256 && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
                                 EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, kPssSaltLen) <= 0 ||
                                 EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) <= 0)) {
        return std::unexpected(ossl::LastError("PSS setup failed"));
    }
    if (alg == SigAlg::RS256 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0)
        return std::unexpected(ossl::LastError("PKCS#1 setup failed"));
    return md;
}

// Setting up a signing context (the provider's lookup, the key's checks) costs
// as much as everything else a token request does beside the signature, so each
// thread keeps the contexts it made for its last few keys and signs with a copy.
// An entry holds its key, so a key's address is never reused while it is cached;
// a retired key stays alive in at most kSigners entries per thread.
class SignerCache {
  public:
    // Finds or makes the entry for this key and algorithm, then hands out a copy, so the cached
    // context itself never signs and stays ready for the next call. Keys are compared by address:
    // the same PEM text loaded twice gives two handles and takes two entries.
    Result<ossl::MdCtxPtr> Context(SigAlg alg, const KeyHandle& key) {
        Entry* entry = nullptr;
        for (auto& e : entries_) {
            // An unused slot has a null key and RS256 as its defaults, so e.md is what tells it
            // from a filled one.
            if (e.key == key && e.alg == alg && e.md) entry = &e;
        }
        if (entry == nullptr) {
            // Built before a slot is touched, so a failure leaves the cached entries and next_ as
            // they were.
            MNO_TRY(auto md, DigestContext(alg, key, true));
            entry = &entries_[next_];
            // Slots are reused in turn, whatever their last use: next_ runs 0, 1, 2, 3, 0, so a
            // fifth key replaces the first one.
            next_ = (next_ + 1) % entries_.size();
            *entry = Entry{key, alg, std::move(md)};
        }
        ossl::MdCtxPtr copy(EVP_MD_CTX_new());
        if (!copy || EVP_MD_CTX_copy_ex(copy.get(), entry->md.get()) != 1)
            return std::unexpected(ossl::LastError("signature setup failed"));
        // The copy signs once: its final step may use it up rather than copy it again.
        EVP_MD_CTX_set_flags(copy.get(), EVP_MD_CTX_FLAG_FINALISE);
        return copy;
    }

  private:
    static constexpr std::size_t kSigners = 4;
    struct Entry {
        KeyHandle key;
        SigAlg alg = SigAlg::RS256;
        ossl::MdCtxPtr md;
    };
    std::array<Entry, kSigners> entries_{};
    std::size_t next_ = 0;
};

Result<std::string> AsymmetricSign(SigAlg alg, const KeyHandle& key, std::string_view input) {
    // One cache per thread means that entries_ and next_ need no lock; the entries are freed when
    // the thread ends.
    thread_local SignerCache signers;
    MNO_TRY(auto md, signers.Context(alg, key));
    std::size_t len = 0;
    // Asks only for the largest possible size. A P-256 signature in DER takes at most 72 octets
    // and is often 70 or 71, so the string is cut to the real length after the second call.
    if (EVP_DigestSign(md.get(), nullptr, &len, ossl::Bytes(input), input.size()) <= 0)
        return std::unexpected(ossl::LastError("signing failed"));
    std::string sig(len, '\0');
    if (EVP_DigestSign(md.get(), ossl::Bytes(sig), &len, ossl::Bytes(input), input.size()) <= 0)
        return std::unexpected(ossl::LastError("signing failed"));
    sig.resize(len);
    if (alg == SigAlg::ES256) return EcdsaDerToJose(sig, kP256CoordLen);
    return sig;
}

Status AsymmetricVerify(SigAlg alg, const KeyHandle& key, std::string_view input,
                        std::string_view signature) {
    // Declared outside the branch because signature is made to point into it and is still read by
    // EVP_DigestVerify below.
    std::string der;
    if (alg == SigAlg::ES256) {
        MNO_TRY(der, EcdsaJoseToDer(signature, kP256CoordLen));
        signature = der;
    }
    MNO_TRY(auto md, DigestContext(alg, key, false));
    // Only 1 means a match: 0 is a wrong signature and a negative value another failure. Both give
    // the same message, and the queue is emptied so that a later LastError does not report
    // leftovers.
    if (EVP_DigestVerify(md.get(), ossl::Bytes(signature), signature.size(), ossl::Bytes(input),
                         input.size()) != 1) {
        ossl::ClearErrors();
        return Fail("signature is invalid");
    }
    return {};
}

std::unexpected<Error> SignFailed(SigAlg alg, const Error& cause) {
    return FailWrap(fmt::format("crypt, Sign, {}, err: ", SigAlgName(alg)), cause);
}

// header.payload as JOSE encodes them: "alg" first, then the caller's members.
Result<std::string> SigningInput(const boost::json::object& header, std::string_view payload,
                                 std::string_view alg) {
    json::Writer w;
    w.BeginObject().Member("alg", alg);
    for (const auto& member : header) {
        const std::string_view key(member.key().data(), member.key().size());
        // The caller's own "alg" is compared and then skipped, since it has been written already:
        // {"kid":"a","alg":"RS256"} comes out as {"alg":"RS256","kid":"a"}, without a duplicate
        // member.
        if (key == "alg") {
            if (!member.value().is_string() || member.value().get_string() != alg)
                return Fail("the header's alg differs from the signing algorithm");
            continue;
        }
        w.Key(key).Value(member.value(), false);
    }
    w.EndObject();
    std::string out = Base64UrlEncode(w.str());
    out.push_back('.');
    out += Base64UrlEncode(payload);
    return out;
}

// Appends the signature to the very string that was signed. An error passes through as it is,
// because SignFailed has already put the algorithm and its prefix in front.
Result<std::string> Finish(std::string input, Result<std::string> signature) {
    if (!signature) return std::unexpected(signature.error());
    input.push_back('.');
    input += Base64UrlEncode(*signature);
    return input;
}

}  // namespace

std::optional<SigAlg> ParseSigAlg(std::string_view name) {
    if (name == "RS256") return SigAlg::RS256;
    if (name == "PS256") return SigAlg::PS256;
    if (name == "ES256") return SigAlg::ES256;
    if (name == "HS256") return SigAlg::HS256;
    return std::nullopt;
}

std::string_view SigAlgName(SigAlg alg) {
    switch (alg) {
        case SigAlg::RS256:
            return "RS256";
        case SigAlg::PS256:
            return "PS256";
        case SigAlg::ES256:
            return "ES256";
        case SigAlg::HS256:
            return "HS256";
    }
    return "";
}

Result<std::string> SignInput(SigAlg alg, const KeyHandle& key, std::string_view input) {
    if (auto ok = CheckKey(alg, key); !ok) return SignFailed(alg, ok.error());
    if (alg == SigAlg::HS256) {
        auto secret = HmacSecret(key);
        if (!secret) return SignFailed(alg, secret.error());
        // Goes through the secret form so that its test for an empty secret covers HMAC keys as
        // well.
        return SignInputHS256(*secret, input);
    }
    auto sig = AsymmetricSign(alg, key, input);
    if (!sig) return SignFailed(alg, sig.error());
    return sig;
}

Result<std::string> SignInputHS256(std::string_view secret, std::string_view input) {
    // An empty secret is no secret: anybody could make the tag.
    if (secret.empty()) return SignFailed(SigAlg::HS256, Error::New("the secret is empty"));
    auto mac = jose::Hmac("SHA256", secret, input);
    if (!mac) return SignFailed(SigAlg::HS256, mac.error());
    return mac;
}

Status VerifyInput(SigAlg alg, const KeyHandle& key, std::string_view input, std::string_view signature) {
    // Must come before the branch, so that neither path sees a key of another type. Errors from
    // here on carry no "crypt, Sign" prefix, unlike those of SignInput.
    MNO_TRY_STATUS(CheckKey(alg, key));
    if (alg == SigAlg::HS256) {
        MNO_TRY(const std::string secret, HmacSecret(key));
        return VerifyInputHS256(secret, input, signature);
    }
    return AsymmetricVerify(alg, key, input, signature);
}

Status VerifyInputHS256(std::string_view secret, std::string_view input, std::string_view signature) {
    if (secret.empty()) return Fail("the secret is empty");
    MNO_TRY(const std::string mac, jose::Hmac("SHA256", secret, input));
    // The sizes are compared first because CRYPTO_memcmp reads mac.size() octets from both sides
    // and would run past the end of a shorter signature. The tag's length, 32 octets, is no
    // secret, so stopping early on it tells nothing.
    if (signature.size() != mac.size() || CRYPTO_memcmp(signature.data(), mac.data(), mac.size()) != 0)
        return Fail("signature is invalid");
    return {};
}

Result<std::string> SignCompact(const boost::json::object& header, std::string_view payload,
                                std::string_view alg, const KeyHandle& key) {
    const auto parsed = ParseSigAlg(alg);
    if (!parsed) return Fail(fmt::format("crypt, SignCompact, err: unsupported algorithm \"{}\"", alg));
    MNO_TRY_WRAP(std::string input, SigningInput(header, payload, alg), "crypt, SignCompact, err: ");
    // The signature has to be made before the next line moves input away.
    auto signature = SignInput(*parsed, key, input);
    return Finish(std::move(input), std::move(signature));
}

Result<std::string> SignCompact(const boost::json::object& header, std::string_view payload,
                                std::string_view alg, std::string_view secret) {
    if (alg != "HS256")
        return Fail(fmt::format("crypt, SignCompact, err: a secret signs HS256 only, not \"{}\"", alg));
    MNO_TRY_WRAP(std::string input, SigningInput(header, payload, alg), "crypt, SignCompact, err: ");
    auto signature = SignInputHS256(secret, input);
    return Finish(std::move(input), std::move(signature));
}

Result<SigAlg> HeaderAlg(const CompactJWS& jws) {
    MNO_TRY(const boost::json::string* alg, jose::StringMember(jws.header, "alg"));
    if (alg == nullptr) return Fail("missing header alg");
    const std::string_view name(alg->data(), alg->size());
    const auto parsed = ParseSigAlg(name);
    if (!parsed) return Fail(fmt::format("unsupported signature algorithm \"{}\"", name));
    return *parsed;
}

Status VerifyCompact(const CompactJWS& jws, const KeyHandle& key) {
    if (jws.header.contains("crit")) return Fail("unsupported critical header");
    MNO_TRY(const SigAlg alg, HeaderAlg(jws));
    // Uses the header and payload text as received. Encoding the parsed header again could change
    // its spacing or member order, and a good signature would then fail.
    return VerifyInput(alg, key, jws.signingInput, jws.signature);
}

Status VerifyCompact(const CompactJWS& jws, std::string_view secret) {
    if (jws.header.contains("crit")) return Fail("unsupported critical header");
    MNO_TRY(const SigAlg alg, HeaderAlg(jws));
    // Tested before the secret is used, so a header that names RS256 ends here and no tag is
    // computed.
    if (alg != SigAlg::HS256)
        return Fail(fmt::format("a secret verifies HS256 only, not {}", SigAlgName(alg)));
    return VerifyInputHS256(secret, jws.signingInput, jws.signature);
}

Result<std::string> EcdsaDerToJose(std::string_view der, std::size_t coordLen) {
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return Fail("ECDSA signature too long");
    const unsigned char* p = ossl::Bytes(der);
    std::unique_ptr<ECDSA_SIG, ossl::Free<ECDSA_SIG_free>> sig(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    // p stands after the parsed sequence, so octets that follow a well-formed signature also make
    // it malformed.
    if (!sig || p != ossl::Bytes(der) + der.size()) {
        ossl::ClearErrors();
        return Fail("malformed ECDSA signature");
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s are only lent by sig: they must not be freed here and are valid no longer than it.
    ECDSA_SIG_get0(sig.get(), &r, &s);
    std::string out(2 * coordLen, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    // Pads with zeros on the left, so a 31-octet r still fills 32 and s starts at octet 32 for
    // P-256. A number longer than coordLen gives -1 instead of being cut.
    if (BN_bn2binpad(r, bytes, static_cast<int>(coordLen)) < 0 ||
        BN_bn2binpad(s, bytes + coordLen, static_cast<int>(coordLen)) < 0) {
        ossl::ClearErrors();
        return Fail("ECDSA signature value too long");
    }
    return out;
}

Result<std::string> EcdsaJoseToDer(std::string_view jose, std::size_t coordLen) {
    // RFC 7518 §3.4: exactly R || S, each as long as the curve's order.
    if (jose.size() != 2 * coordLen)
        return Fail(fmt::format("ECDSA signature must be {} octets, not {}", 2 * coordLen, jose.size()));
    ossl::BnPtr r(BN_bin2bn(ossl::Bytes(jose), static_cast<int>(coordLen), nullptr));
    ossl::BnPtr s(BN_bin2bn(ossl::Bytes(jose) + coordLen, static_cast<int>(coordLen), nullptr));
    std::unique_ptr<ECDSA_SIG, ossl::Free<ECDSA_SIG_free>> sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. They are released after this test
    // for that reason: on failure the smart pointers still own and free them.
    if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
        return std::unexpected(ossl::LastError("cannot build ECDSA signature"));
    r.release();  // owned by sig now
    s.release();
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, so it is copied and then freed by hand.
    // The length varies, as DER drops leading zeros and adds one zero octet before a number whose
    // top bit is set.
    const int len = i2d_ECDSA_SIG(sig.get(), &der);
    if (len <= 0) return std::unexpected(ossl::LastError("cannot encode ECDSA signature"));
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

}  // namespace mno::crypt
