// Compact JWS parsing and verification with a fixed RSA key and HMAC secret.
#include "crypt/jws.h"
#include "fuzz_keys.h"
#include "fuzz_util.h"

using namespace mno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const crypt::KeyHandle sigKey = fuzz::Key(fuzz::kSigPublic, false);
    const std::string_view in = fuzz::AsText(data, size);
    auto jws = crypt::ParseCompactJWS(in);
    if (jws) {
        (void)crypt::VerifyJWS(*jws, sigKey);
        const auto dot = in.rfind('.');
        (void)crypt::VerifyHS256(jws->signingInput, in.substr(dot + 1), "fuzz-secret");
    }
    const auto dot = in.rfind('.');
    if (dot != std::string_view::npos) {
        (void)crypt::VerifyCompactSignature(in.substr(0, dot), in.substr(dot + 1), "PS256", sigKey);
    }
    return 0;
}
