/*
 * Turns what a request says about its client into values for a later check; no secret or signature
 * is verified here. ReadBasicAuth works on the header, BodyCredentials on a form that was already
 * read. NamedClient picks one client id out of both, and ClientCredentials::Form turns the body's
 * members back into a form.
 */
#include "endpoints/basic_auth.h"

#include <boost/json/parse.hpp>

#include "common/text.h"
#include "crypt/base64.h"

namespace mno::endpoints {

std::optional<repository::BasicCredentials> ReadBasicAuth(const httpserver::Request& req) {
    const std::string_view header = req.Header("Authorization");
    constexpr std::string_view kPrefix = "Basic ";
    // The prefix includes the space, so a bare "Basic" is refused here.
    if (header.size() < kPrefix.size() ||
        !text::EqualsIgnoreCase(header.substr(0, kPrefix.size()), kPrefix)) {
        return std::nullopt;
    }
    auto decoded = crypt::Base64StdDecode(header.substr(kPrefix.size()));
    if (!decoded) return std::nullopt;
    // The first colon separates: "app:se:cret" gives user "app" and password "se:cret".
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return repository::BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

form::Values ClientCredentials::Form() const {
    form::Values v;
    if (!clientID.empty()) v.Add("client_id", clientID);
    if (!secret.empty()) v.Add("client_secret", secret);
    if (!assertionType.empty()) v.Add("client_assertion_type", assertionType);
    if (!assertion.empty()) v.Add("client_assertion", assertion);
    return v;
}

ClientCredentials BodyCredentials(const Result<form::Values>& values, std::string clientID) {
    ClientCredentials c;
    c.clientID = std::move(clientID);
    // A form that failed to read leaves the client id alone, without an error from here.
    if (values) {
        c.secret = std::string(values->Get("client_secret"));
        c.assertionType = std::string(values->Get("client_assertion_type"));
        c.assertion = std::string(values->Get("client_assertion"));
    }
    return c;
}

std::string NamedClient(const std::optional<repository::BasicCredentials>& basic,
                        const ClientCredentials& body) {
    // With Basic present the body is not consulted. "app%3A1" names "app:1"; a user that cannot be
    // decoded is taken as sent.
    if (basic) return form::QueryUnescape(basic->user).value_or(basic->user);
    if (!body.clientID.empty()) return body.clientID;
    // The assertion's iss: its payload read without trusting it, only to find whose key checks it.
    const std::string_view a = body.assertion;
    const auto dot = a.find('.');
    // A missing first dot carries over as npos, so one test covers both. In "hh.pp.ss" the dots
    // are at 2 and 5, and the payload is the 2 characters from 3.
    const auto dot2 = dot == std::string_view::npos ? dot : a.find('.', dot + 1);
    if (dot2 == std::string_view::npos) return {};
    auto payload = crypt::Base64UrlDecode(a.substr(dot + 1, dot2 - dot - 1));
    if (!payload) return {};
    boost::system::error_code ec;
    const auto claims = boost::json::parse(*payload, ec);
    if (ec || !claims.is_object()) return {};
    const auto* iss = claims.get_object().if_contains("iss");
    return iss != nullptr && iss->is_string() ? std::string(iss->get_string()) : std::string();
}

}  // namespace mno::endpoints
