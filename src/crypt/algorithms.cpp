/*
 * Translates algorithm names, some of them aliases, into JOSE names for content encryption, key
 * management and signatures. Each public function searches its own constant table through one
 * shared linear lookup, and an unlisted name yields that function's default instead of an error.
 */
#include "crypt/algorithms.h"

#include <array>
#include <utility>

namespace mno::crypt {
namespace {

using Alias = std::pair<std::string_view, std::string_view>;

// Matching is exact and case-sensitive. The result views a table literal or the fallback, never
// the caller's name, so it doesn't depend on that buffer's lifetime.
template <std::size_t N>
std::string_view Lookup(const std::array<Alias, N>& table, std::string_view name, std::string_view fallback) {
    for (const auto& [from, to] : table) {
        if (from == name) return to;
    }
    return fallback;
}

constexpr std::array<Alias, 9> kContentEncryption{{
    {"A128GCM", "A128GCM"},
    {"AES-GCM-128", "A128GCM"},
    {"A192GCM", "A192GCM"},
    {"AES-GCM-192", "A192GCM"},
    {"A256GCM", "A256GCM"},
    {"AES-GCM-256", "A256GCM"},
    {"A128CBC-HS256", "A128CBC-HS256"},
    {"A192CBC-HS384", "A192CBC-HS384"},
    {"A256CBC-HS512", "A256CBC-HS512"},
}};

// "RSA1_5" itself is deliberately absent: it falls back to RSA-OAEP-256.
constexpr std::array<Alias, 11> kKeyManagement{{
    {"RSA-OAEP-256", "RSA-OAEP-256"},
    {"RSA-OAEP-SHA1", "RSA-OAEP"},
    {"RSA-OAEP", "RSA-OAEP"},
    {"RSA-PKCS1v1.5", "RSA1_5"},
    {"RSA-RSA1_5.5", "RSA1_5"},
    {"A128KW", "A128KW"},
    {"AES-128", "A128KW"},
    {"A192KW", "A192KW"},
    {"AES-192", "A192KW"},
    {"A256KW", "A256KW"},
    {"AES-256", "A256KW"},
}};

// RS256 has no row, yet asking for it still returns RS256 through the fallback.
constexpr std::array<Alias, 8> kSignature{{
    {"ES256", "ES256"},
    {"ES384", "ES384"},
    {"ES512", "ES512"},
    {"PS256", "PS256"},
    {"PS384", "PS384"},
    {"PS512", "PS512"},
    {"RS384", "RS384"},
    {"RS512", "RS512"},
}};

}  // namespace

// "AES-GCM-256" gives "A256GCM"; an empty or unknown name gives "A128GCM", which callers can't
// tell from a real match.
std::string_view getJOSEContentEncryptionAlgorithm(std::string_view name) {
    return Lookup(kContentEncryption, name, "A128GCM");
}

std::string_view getJOSEKeyAlgorithm(std::string_view name) {
    return Lookup(kKeyManagement, name, "RSA-OAEP-256");
}

std::string_view getJOSESignatureAlgorithm(std::string_view name) {
    return Lookup(kSignature, name, "RS256");
}

}  // namespace mno::crypt
