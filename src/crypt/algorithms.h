// Names of the JOSE algorithms: what the settings and the peers' key sets may
// say, and what each becomes. Matching is exact and case-sensitive; any other
// text, the empty one included, takes the default.
#pragma once

#include <string_view>

namespace mno::crypt {

// JWE "enc": A128GCM, A192GCM, A256GCM (also "AES-GCM-128/192/256"),
// A128CBC-HS256, A192CBC-HS384, A256CBC-HS512; default A128GCM.
std::string_view getJOSEContentEncryptionAlgorithm(std::string_view name);

// JWE "alg" from a recipient key's "alg": RSA-OAEP-256, RSA-OAEP (also
// "RSA-OAEP-SHA1"), RSA1_5 (from "RSA-PKCS1v1.5" or "RSA-RSA1_5.5"), A128KW,
// A192KW, A256KW (also "AES-128/192/256"); default RSA-OAEP-256, also for "RSA1_5".
std::string_view getJOSEKeyAlgorithm(std::string_view name);

// JWS "alg": ES256/384/512, PS256/384/512, RS384, RS512 as given; default RS256.
std::string_view getJOSESignatureAlgorithm(std::string_view name);

}  // namespace mno::crypt
