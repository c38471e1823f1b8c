#include "crypt/compare.h"

#include <openssl/crypto.h>

namespace mno::crypt {

bool SecureEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        // Compare anyway so that the time spent does not depend on where they differ.
        (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
        return false;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace mno::crypt
