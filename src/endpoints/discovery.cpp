// The discovery document.
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "endpoints/endpoints.h"
#include "httpserver/request_info.h"
#include "personaldata/store.h"

namespace mno::endpoints {
namespace {

// Stands for the caller's origin while the template is written; the writer
// escapes it to a sequence no other member contains.
constexpr std::string_view kOriginMark = "\x01";

std::string Document(std::string_view base, const personaldata::SupportedScopes& scopes) {
    const std::string b(base);
    const auto list = [](json::Writer& w, const std::vector<std::string>& values) {
        w.BeginArray();
        for (const auto& v : values) w.String(v);
        w.EndArray();
    };
    json::Writer w;
    w.BeginObject()
        .Member("issuer", b)
        .Member("jwks_uri", b + "/oidc/jwks")
        .Member("authorization_endpoint", b + "/oidc/authorize")
        .Member("si_authorization_endpoint", b + "/oidc/si-authorize")
        .Member("token_endpoint", b + "/oidc/token")
        .Member("premiuminfo_endpoint", b + "/oidc/premiuminfo")
        .Member("mc_kyc_endpoint", b + "/oidc/kyc-match-split");
    w.Key("id_token_signing_alg_values_supported").BeginArray().String("RS256").EndArray();
    w.Key("mc_version")
        .BeginArray()
        .String("mc_v1.1")
        .String("mc_di_r2_v2")
        .String("mc_si_r2_v1.0")
        .EndArray();
    w.Key("scopes_supported");
    list(w, scopes.scopes);
    w.Key("mc_di_scopes_supported");
    list(w, scopes.diScopes);
    w.Key("mc_si_scopes_supported");
    list(w, scopes.siScopes);
    w.EndObject();
    std::string body = w.Take();
    body += '\n';
    return body;
}

// The document cut at every place the origin goes: the scopes do not change
// after start-up, so a request only joins the pieces with its own origin.
class DiscoveryTemplate {
  public:
    explicit DiscoveryTemplate(const personaldata::SupportedScopes& scopes) {
        const std::string marked = Document(kOriginMark, scopes);
        const std::string escapedMark = Escaped(kOriginMark);
        std::size_t from = 0;
        for (std::size_t at; (at = marked.find(escapedMark, from)) != std::string::npos;
             from = at + escapedMark.size()) {
            pieces_.push_back(marked.substr(from, at - from));
        }
        pieces_.push_back(marked.substr(from));
    }

    std::string Render(std::string_view base) const {
        const std::string origin = Escaped(base);
        std::size_t size = origin.size() * (pieces_.size() - 1);
        for (const auto& p : pieces_) size += p.size();
        std::string out;
        out.reserve(size);
        out += pieces_.front();
        for (std::size_t i = 1; i < pieces_.size(); ++i) out.append(origin).append(pieces_[i]);
        return out;
    }

  private:
    // The JSON string text of s, without its quotes.
    static std::string Escaped(std::string_view s) {
        std::string quoted;
        json::AppendString(quoted, s);
        return quoted.substr(1, quoted.size() - 2);
    }

    std::vector<std::string> pieces_;
};

}  // namespace

Endpoint DiscoveryEndpoint(const personaldata::Store& store) {
    auto document = std::make_shared<const DiscoveryTemplate>(store.GetSupportedScopes());
    return [document](const Request& req, Response& res) -> Outcome<void> {
        httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8",
                          document->Render(httpserver::GetRequestHost(req)));
        return {};
    };
}

}  // namespace mno::endpoints
