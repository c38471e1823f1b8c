// The discovery document. What the clients table uses adds members after the
// operator's own (the backchannel, the grant types, the client authentication
// methods, every ID-token algorithm in use); with the configured client alone
// the document is the operator's.
#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "clients/registry.h"
#include "common/json_writer.h"
#include "crypt/signature.h"
#include "endpoints/endpoints.h"
#include "httpserver/request_info.h"
#include "personaldata/store.h"

namespace mno::endpoints {
namespace {

// Stands for the caller's origin while the template is written; the writer
// escapes it to a sequence no other member contains.
constexpr std::string_view kOriginMark = "\x01";

// What, besides the scopes, decides the document.
struct Features {
    std::vector<crypt::SigAlg> idTokenAlgs{crypt::SigAlg::RS256};
    bool extended = false;
    bool registration = false;
};

std::string Document(std::string_view base, const personaldata::SupportedScopes& scopes, const Features& f) {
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
    w.Key("id_token_signing_alg_values_supported").BeginArray();
    for (const auto alg : f.idTokenAlgs) w.String(crypt::SigAlgName(alg));
    w.EndArray();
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
    if (f.extended) {
        w.Member("backchannel_authentication_endpoint", b + "/oidc/bc-authorize");
        list(w.Key("backchannel_token_delivery_modes_supported"), {"poll", "ping", "push"});
        list(w.Key("backchannel_authentication_request_signing_alg_values_supported"),
             {"RS256", "PS256", "ES256", "HS256"});
        w.Member("backchannel_user_code_parameter_supported", false);
        list(w.Key("grant_types_supported"), {"authorization_code", "urn:openid:params:grant-type:ciba"});
        list(w.Key("token_endpoint_auth_methods_supported"),
             {"client_secret_basic", "client_secret_post", "client_secret_jwt", "private_key_jwt", "none"});
    }
    if (f.registration) w.Member("registration_endpoint", b + "/oidc/register");
    w.EndObject();
    std::string body = w.Take();
    body += '\n';
    return body;
}

// The document cut at every place the origin goes: the scopes do not change
// after start-up, so a request only joins the pieces with its own origin.
class DiscoveryTemplate {
  public:
    DiscoveryTemplate(const personaldata::SupportedScopes& scopes, const Features& features,
                      std::uint64_t generation)
        : generation_(generation) {
        const std::string marked = Document(kOriginMark, scopes, features);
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

    std::uint64_t Generation() const { return generation_; }

  private:
    // The JSON string text of s, without its quotes.
    static std::string Escaped(std::string_view s) {
        std::string quoted;
        json::AppendString(quoted, s);
        return quoted.substr(1, quoted.size() - 2);
    }

    std::vector<std::string> pieces_;
    const std::uint64_t generation_;
};

// The template for the clients table as it is: made again only after the
// table changed, which a request sees by the summary's generation.
class Discovery {
  public:
    Discovery(personaldata::SupportedScopes scopes, std::shared_ptr<const clients::Registry> clients,
              bool registration)
        : scopes_(std::move(scopes)), clients_(std::move(clients)), registration_(registration) {
        current_.store(make());
    }

    std::shared_ptr<const DiscoveryTemplate> Current() {
        auto current = current_.load(std::memory_order_acquire);
        if (!clients_ || clients_->Summarize()->generation == current->Generation()) return current;
        auto next = make();
        current_.store(next, std::memory_order_release);
        return next;
    }

  private:
    std::shared_ptr<const DiscoveryTemplate> make() const {
        Features f;
        f.registration = registration_;
        std::uint64_t generation = 0;
        if (clients_) {
            const auto summary = clients_->Summarize();
            f.idTokenAlgs = summary->idTokenAlgs;
            f.extended = summary->extended;
            generation = summary->generation;
        }
        return std::make_shared<const DiscoveryTemplate>(scopes_, f, generation);
    }

    const personaldata::SupportedScopes scopes_;
    const std::shared_ptr<const clients::Registry> clients_;
    const bool registration_;
    std::atomic<std::shared_ptr<const DiscoveryTemplate>> current_;
};

// The documents a thread rendered last, by origin: a service is reached under a
// few origins (its two listeners, a name or two), so each is rendered once and
// copied after that, until the template changes.
class RenderedCache {
  public:
    const std::string& Get(const std::shared_ptr<const DiscoveryTemplate>& tmpl, const std::string& origin) {
        for (auto& e : entries_) {
            if (e.tmpl == tmpl && e.origin == origin) return e.body;
        }
        Entry& e = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        e.tmpl = tmpl;
        e.origin = origin;
        e.body = tmpl->Render(origin);
        return e.body;
    }

  private:
    struct Entry {
        std::shared_ptr<const DiscoveryTemplate> tmpl;
        std::string origin;
        std::string body;
    };
    std::array<Entry, 4> entries_;
    std::size_t next_ = 0;
};

}  // namespace

Endpoint DiscoveryEndpoint(const personaldata::Store& store, std::shared_ptr<const clients::Registry> clients,
                           bool registration) {
    auto discovery =
        std::make_shared<Discovery>(store.GetSupportedScopes(), std::move(clients), registration);
    return [discovery](const Request& req, Response& res) -> Outcome<void> {
        // Per thread, so that no lock is taken; an entry holds its template, so a
        // template of another endpoint instance is never taken for this one's.
        thread_local RenderedCache rendered;
        httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8",
                          rendered.Get(discovery->Current(), httpserver::GetRequestHost(req)));
        return {};
    };
}

}  // namespace mno::endpoints
