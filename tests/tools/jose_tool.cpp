// jose_tool: the crypt component's JOSE operations on the command line, so that
// another JOSE implementation can check them in both directions.
//
// Input comes from standard input; the result goes to standard output with no
// trailing line break. Exit status 0 on success, 1 on an operation error
// (message on standard error), 2 on bad usage.
//
//   encrypt <key-alg> <enc> <pub.pem> [nested]   plaintext -> compact JWE
//   decrypt <priv.pem>                           JWE (compact or JSON) -> plaintext
//   sign <alg> <priv.pem> <jku>                  payload -> compact JWS
//   verify <pub.pem>                             compact JWS -> payload (alg from its header)
//   nested-decrypt <priv.pem> <sigpub.pem>       nested JWT -> payload
//   jwk <pub.pem>                                -> {"n":...,"e":...}
//   jwk-to-pem                                   key set -> SPKI PEM of its first key
//   sign-compact <alg> <priv.pem> [kid]          payload -> compact JWS (RS256, PS256, ES256; RSA or P-256
//   key) sign-hs256 <secret> [kid]                    payload -> compact JWS (HS256) verify-compact <pub.pem>
//   compact JWS -> payload (RS256, PS256, ES256 by its header) ec-jwk <pub.pem> ->
//   {"crv":...,"x":...,"y":...}
#include <fstream>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/pem.h>

#include "common/json_writer.h"
#include "crypt/base64.h"
#include "crypt/ec_keys.h"
#include "crypt/jwe.h"
#include "crypt/jwk.h"
#include "crypt/jws.h"
#include "crypt/rsa_keys.h"
#include "crypt/signature.h"

namespace {

using mno::Result;
using namespace mno::crypt;

std::string ReadAll(std::istream& in) {
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Result<std::string> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return mno::Fail("cannot read " + path);
    return ReadAll(f);
}

Result<KeyHandle> PublicKeyFile(const std::string& path) {
    MNO_TRY(const std::string pem, ReadFile(path));
    return GetPublicKeyFromString(pem);
}

Result<KeyHandle> PrivateKeyFile(const std::string& path) {
    MNO_TRY(const std::string pem, ReadFile(path));
    return GetPrivateKeyFromString(pem);
}

// An RSA or P-256 key, whichever the file holds.
Result<KeyHandle> AnyPrivateKeyFile(const std::string& path) {
    MNO_TRY(const std::string pem, ReadFile(path));
    if (auto rsa = GetPrivateKeyFromString(pem)) return rsa;
    return GetECPrivateKeyFromString(pem);
}

Result<KeyHandle> AnyPublicKeyFile(const std::string& path) {
    MNO_TRY(const std::string pem, ReadFile(path));
    if (auto rsa = GetPublicKeyFromString(pem)) return rsa;
    return GetECPublicKeyFromString(pem);
}

boost::json::object KidHeader(const std::vector<std::string>& args, std::size_t at) {
    boost::json::object header;
    if (args.size() > at) header["kid"] = args[at];
    header["typ"] = "JWT";
    return header;
}

Result<std::string> Verify(const std::string& pubPath, const std::string& token) {
    MNO_TRY(const KeyHandle key, PublicKeyFile(pubPath));
    MNO_TRY(const CompactJWS jws, ParseCompactJWS(token));
    const boost::json::value* alg = jws.header.if_contains("alg");
    if (alg == nullptr || !alg->is_string()) return mno::Fail("missing header alg");
    const std::string sig = token.substr(token.rfind('.') + 1);
    MNO_TRY_STATUS(VerifyCompactSignature(jws.signingInput, sig, alg->get_string(), key));
    return jws.payload;
}

Result<std::string> SpkiPem(const KeyHandle& key) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr || PEM_write_bio_PUBKEY(bio, key.get()) != 1) {
        BIO_free(bio);
        return mno::Fail("cannot write PEM");
    }
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

Result<std::string> Run(const std::vector<std::string>& args, const std::string& input, bool& usage) {
    const std::string& cmd = args.empty() ? std::string() : args[0];
    const std::size_t n = args.size();
    if (cmd == "encrypt" && (n == 4 || n == 5)) {
        MNO_TRY(KeyHandle key, PublicKeyFile(args[3]));
        return EncryptJWE(input, args[2], PublicKey{std::move(key), args[1]}, n == 5 && args[4] == "nested");
    }
    if (cmd == "decrypt" && n == 2) {
        MNO_TRY(const KeyHandle key, PrivateKeyFile(args[1]));
        return DecryptJWE(input, key);
    }
    if (cmd == "sign" && n == 4) {
        MNO_TRY(const KeyHandle key, PrivateKeyFile(args[2]));
        return SignJWS(input, args[1], args[3], key);
    }
    if (cmd == "verify" && n == 2) return Verify(args[1], input);
    if (cmd == "nested-decrypt" && n == 3) {
        MNO_TRY(const KeyHandle key, PrivateKeyFile(args[1]));
        MNO_TRY(KeyHandle sigKey, PublicKeyFile(args[2]));
        return DecryptNestedJWT(input, key, PublicKey{std::move(sigKey), ""});
    }
    if (cmd == "jwk" && n == 2) {
        MNO_TRY(const KeyHandle key, PublicKeyFile(args[1]));
        MNO_TRY(const RsaPublicMembers m, RsaJwkMembers(key));
        mno::json::Writer w;
        w.BeginObject().Member("n", m.N).Member("e", m.E).EndObject();
        return w.Take();
    }
    if (cmd == "jwk-to-pem" && n == 1) {
        MNO_TRY(const std::vector<Jwk> keys, ParseKeySet(input));
        MNO_TRY(const KeyHandle key, keys.front().ToKey());
        return SpkiPem(key);
    }
    if (cmd == "sign-compact" && (n == 3 || n == 4)) {
        MNO_TRY(const KeyHandle key, AnyPrivateKeyFile(args[2]));
        return SignCompact(KidHeader(args, 3), input, args[1], key);
    }
    if (cmd == "sign-hs256" && (n == 2 || n == 3)) {
        return SignCompact(KidHeader(args, 2), input, "HS256", std::string_view(args[1]));
    }
    if (cmd == "verify-compact" && n == 2) {
        MNO_TRY(const KeyHandle key, AnyPublicKeyFile(args[1]));
        MNO_TRY(const CompactJWS jws, ParseCompactJWS(input));
        MNO_TRY_STATUS(VerifyCompact(jws, key));
        return jws.payload;
    }
    if (cmd == "ec-jwk" && n == 2) {
        MNO_TRY(const KeyHandle key, AnyPublicKeyFile(args[1]));
        MNO_TRY(const EcPublicMembers m, EcJwkMembers(key));
        mno::json::Writer w;
        w.BeginObject().Member("crv", m.Crv).Member("x", m.X).Member("y", m.Y).EndObject();
        return w.Take();
    }
    usage = true;
    return mno::Fail(
        "usage: jose_tool encrypt|decrypt|sign|verify|nested-decrypt|jwk|jwk-to-pem|sign-compact|sign-hs256|"
        "verify-compact|ec-jwk ...");
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Bytes in and out as they are: no "\r\n" translation, no end of input at Ctrl-Z.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string input = ReadAll(std::cin);
    bool usage = false;
    const auto result = Run(args, input, usage);
    if (!result) {
        std::cerr << result.error().Message() << '\n';
        return usage ? 2 : 1;
    }
    std::cout << *result;
    return 0;
}
