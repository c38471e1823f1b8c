// JWE decryption (compact and JSON serialisations) and nested JWTs, with the
// fixed keys the seeds were made with.
#include "crypt/errors.h"
#include "crypt/jwe.h"
#include "fuzz_keys.h"
#include "fuzz_util.h"

using namespace mno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const crypt::KeyHandle encKey = fuzz::Key(fuzz::kEncPrivate, true);
    static const crypt::PublicKey sigKey{fuzz::Key(fuzz::kSigPublic, false), "RS256"};
    const std::string_view in = fuzz::AsText(data, size);
    auto plain = crypt::DecryptJWE(in, encKey);
    fuzz::Check(plain || !plain.error().Message().empty(), "a failed decryption says why");
    (void)crypt::DecryptNestedJWT(in, encKey, sigKey);
    return 0;
}
