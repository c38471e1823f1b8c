// OpenSSL handle ownership and error reporting for the crypt component.
#pragma once

#include <memory>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "common/error.h"

namespace mno::crypt::ossl {

template <auto FreeFn>
struct Free {
    template <class T>
    void operator()(T* p) const {
        FreeFn(p);
    }
};

using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM_free>>;

// An error for a failed OpenSSL call: what failed, then the text of the
// thread's OpenSSL error queue, which is cleared.
Error LastError(std::string_view what);

// Empties the thread's OpenSSL error queue after a failure that was handled.
void ClearErrors();

inline const unsigned char* Bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
inline unsigned char* Bytes(std::string& s) {
    return reinterpret_cast<unsigned char*>(s.data());
}

// Fresh bytes from OpenSSL's secure random source.
[[nodiscard]] Result<std::string> RandomBytes(std::size_t n);

}  // namespace mno::crypt::ossl
