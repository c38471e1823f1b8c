// Key handles shared by the JOSE code and its callers.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>

namespace mno::crypt {

// An OpenSSL key, immutable once made; safe to use from many threads at once.
using KeyHandle = std::shared_ptr<EVP_PKEY>;

// Takes ownership of a raw key (nullptr stays empty).
inline KeyHandle AdoptKey(EVP_PKEY* key) {
    return KeyHandle(key, EVP_PKEY_free);
}

// A peer's RSA public key as taken from its key set, with the key's "alg".
struct PublicKey {
    KeyHandle Key;
    std::string Alg;
};

}  // namespace mno::crypt
