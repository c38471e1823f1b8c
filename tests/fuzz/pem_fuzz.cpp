// PEM parsing of the service's and the client's RSA keys.
#include "crypt/rsa_keys.h"
#include "fuzz_keys.h"
#include "fuzz_util.h"

using namespace mno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::AsText(data, size);
    auto pub = crypt::GetPublicKeyFromString(in);
    fuzz::Check(!pub || *pub != nullptr, "a parsed public key is a key");
    auto priv = crypt::GetPrivateKeyFromString(in);
    fuzz::Check(!priv || *priv != nullptr, "a parsed private key is a key");
    // Encrypted MSISDNs are base64 text decrypted with a private key.
    static const crypt::KeyHandle key = fuzz::Key(fuzz::kEncPrivate, true);
    (void)crypt::DecryptBase64RSA(in, key);
    return 0;
}
