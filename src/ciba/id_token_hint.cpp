/*
 * Checks an ID token sent as a hint and gives back the subscriber claims it holds.
 * VerifyIDTokenHint parses the JWS, picks the service key by kid and algorithm, verifies the
 * signature and only then reads the payload, so no claim is used before the signature has passed.
 */
#include "ciba/id_token_hint.h"

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "crypt/jws.h"

namespace mno::ciba {
namespace {

// The aud claim may be one string or an array. In an array one match is enough, and entries that
// are not strings are passed over.
bool AudienceHolds(const boost::json::value& aud, std::string_view clientID) {
    if (aud.is_string()) return aud.get_string() == clientID;
    if (!aud.is_array()) return false;
    for (const auto& v : aud.get_array()) {
        if (v.is_string() && v.get_string() == clientID) return true;
    }
    return false;
}

// A missing claim and one of another type both give "", so callers need only one test.
std::string Text(const boost::json::object& claims, std::string_view name) {
    const auto* v = claims.if_contains(name);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

Result<IDTokenHintClaims> VerifyIDTokenHint(std::string_view idToken, const ServiceKeyLookup& keyOf,
                                            std::string_view issuer, std::string_view clientID) {
    MNO_TRY_WRAP(auto jws, crypt::ParseCompactJWS(idToken), "not a compact JWS: ");
    MNO_TRY_WRAP(const crypt::SigAlg alg, crypt::HeaderAlg(jws), "alg: ");
    if (alg == crypt::SigAlg::HS256) return Fail("alg: HS256 is no algorithm of the service's ID tokens");
    const auto* kid = jws.header.if_contains("kid");
    if (kid == nullptr || !kid->is_string()) return Fail("the header names no kid");
    // The lookup takes the algorithm along with the kid, so a kid known only for another algorithm
    // finds no key. An unset keyOf counts as no key.
    const crypt::KeyHandle key = keyOf ? keyOf(std::string_view(kid->get_string()), alg) : nullptr;
    if (!key)
        return Fail(fmt::format("no {} key of the service has kid {}", crypt::SigAlgName(alg),
                                std::string_view(kid->get_string())));
    MNO_TRY_STATUS_WRAP(crypt::VerifyCompact(jws, key), "signature: ");

    boost::system::error_code ec;
    const auto payload = boost::json::parse(jws.payload, ec);
    if (ec || !payload.is_object()) return Fail("the claims are not a JSON object");
    const auto& claims = payload.get_object();
    if (Text(claims, "iss") != issuer) return Fail(fmt::format("iss is not {}", issuer));
    const auto* aud = claims.if_contains("aud");
    if (aud == nullptr || !AudienceHolds(*aud, clientID))
        return Fail(fmt::format("aud does not hold the client id {}", clientID));
    // A missing sub is an error, but hashed_login_hint may stay empty.
    IDTokenHintClaims out{Text(claims, "sub"), Text(claims, "hashed_login_hint")};
    if (out.sub.empty()) return Fail("no sub");
    return out;
}

}  // namespace mno::ciba
