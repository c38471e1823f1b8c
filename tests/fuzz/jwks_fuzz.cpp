// Key-set parsing: every key that ParseKeySet accepts gives a usable key.
#include <openssl/evp.h>

#include "crypt/jwk.h"
#include "fuzz_util.h"

using namespace mno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto keys = crypt::ParseKeySet(fuzz::AsText(data, size));
    if (!keys) return 0;
    fuzz::Check(!keys->empty(), "an accepted key set is not empty");
    for (const auto& jwk : *keys) {
        auto key = jwk.ToKey();
        fuzz::Check(key && *key != nullptr, "an accepted key makes a key");
        if (jwk.Kty == "RSA") {
            fuzz::Check(EVP_PKEY_is_a(key->get(), "RSA") == 1, "an RSA JWK gives an RSA key");
            auto members = crypt::RsaJwkMembers(*key);
            fuzz::Check(members.has_value(), "an RSA key gives its members back");
        }
    }
    return 0;
}
