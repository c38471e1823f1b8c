#include "console/render.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/form.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "crypt/base64.h"
#include "crypt/jwe.h"
#include "diagnosis/diagnosis.h"

namespace mno::console {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Parameters whose values are credentials, in queries, forms and JSON bodies.
constexpr std::string_view kSecretParams[] = {"code",        "access_token",  "id_token",
                                              "request",     "refresh_token", "client_notification_token",
                                              "verify_code", "client_secret"};
// Of those, the ones a client or the service hands on as bearer credentials:
// remembered once seen, and masked wherever they occur later.
constexpr std::string_view kCredentialParams[] = {"code", "access_token", "id_token", "refresh_token",
                                                  "client_notification_token"};
// Shorter values are not remembered: they could stand for anything. Longer
// ones (ID tokens, request objects) are masked by their parameter's name, and
// remembering them would make the memory's bytes an attacker's choice.
constexpr std::size_t kMinCredential = 8;
constexpr std::size_t kMaxCredential = 512;
// The remembered credentials' bytes, at most.
constexpr std::size_t kCredentialMemoryBytes = 1024 * 1024;
// Secrets shorter than this are masked only where they stand as a whole value
// (a quoted JSON string, a form value), not wherever the characters occur.
constexpr std::size_t kMinSubstringSecret = 4;
// Secrets up to this long are masked whole: showing their last four
// characters would show all or most of them (an SMS OTP code).
constexpr std::size_t kShortSecret = 8;

std::string MaskSecret(std::string_view secret) {
    return secret.size() <= kShortSecret ? std::string("***") : text::Mask(secret);
}

Headers SplitHeaders(const std::string& blob) {
    Headers out;
    std::size_t at = 0;
    while (at < blob.size()) {
        const auto nameEnd = blob.find('\0', at);
        if (nameEnd == std::string::npos) break;
        const auto valueEnd = blob.find('\0', nameEnd + 1);
        if (valueEnd == std::string::npos) break;
        out.emplace_back(blob.substr(at, nameEnd - at), blob.substr(nameEnd + 1, valueEnd - nameEnd - 1));
        at = valueEnd + 1;
    }
    return out;
}

std::string_view HeaderValue(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (text::EqualsIgnoreCase(k, name)) return v;
    }
    return {};
}

// The parameters of a body by its content type: a JSON object's text members,
// or a form's values. Other bodies have none.
std::map<std::string, std::string> BodyParams(std::string_view contentType, std::string_view body) {
    std::map<std::string, std::string> out;
    if (contentType.find("json") != std::string_view::npos) {
        boost::system::error_code ec;
        const auto v = boost::json::parse(body, ec);
        if (ec || !v.is_object()) return out;
        for (const auto& [k, value] : v.get_object()) {
            if (value.is_string()) out.emplace(k, std::string(value.get_string()));
        }
    } else if (contentType.find("x-www-form-urlencoded") != std::string_view::npos) {
        const auto parsed = form::Parse(body);
        for (const auto& [k, value] : parsed.values.Pairs()) out.emplace(k, value);
    }
    return out;
}

std::map<std::string, std::string> QueryParams(std::string_view url) {
    std::map<std::string, std::string> out;
    const auto q = url.find('?');
    if (q == std::string_view::npos) return out;
    auto query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    const auto parsed = form::Parse(query);
    for (const auto& [k, v] : parsed.values.Pairs()) out.emplace(k, v);
    return out;
}

std::string_view PathOf(std::string_view url) {
    const auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return "/";
    rest = rest.substr(slash);
    return rest.substr(0, rest.find_first_of("?#"));
}

std::string LastSegment(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A compact JWS or JWE split into its parts; nullopt for anything else.
std::optional<std::vector<std::string_view>> CompactParts(std::string_view s) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const auto dot = s.find('.', at);
        parts.push_back(s.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    if (parts.size() != 3 && parts.size() != 5) return std::nullopt;
    return parts;
}

std::optional<boost::json::value> DecodeJSONPart(std::string_view b64) {
    auto bytes = crypt::Base64UrlDecode(b64);
    if (!bytes) return std::nullopt;
    boost::system::error_code ec;
    auto v = boost::json::parse(*bytes, ec);
    if (ec) return std::nullopt;
    return v;
}

// {"header": ..., "claims": ...} of a compact JWS, or null.
boost::json::value DecodeJWS(std::string_view compact) {
    const auto parts = CompactParts(compact);
    if (!parts || parts->size() != 3) return nullptr;
    auto header = DecodeJSONPart((*parts)[0]);
    auto claims = DecodeJSONPart((*parts)[1]);
    if (!header || !claims) return nullptr;
    return boost::json::object{{"header", std::move(*header)}, {"claims", std::move(*claims)}};
}

// The characters of codes, tokens and compact JWTs.
bool CredentialChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// Calls fn(name, begin, end) for the value of every secret parameter in text,
// found by its form rather than by parsing the whole text, so that a body cut
// anywhere still shows them: a JSON member "name": "value" (a value cut by the
// end of the text ends there) and a query or form pair name=value.
template <class Fn>
void ForEachSecretParam(std::string_view text, Fn fn) {
    const auto skipSpace = [&](std::size_t at) {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
        return at;
    };
    for (const auto name : kSecretParams) {
        for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
            const std::size_t end = at + name.size();
            if (at > 0 && text[at - 1] == '"' && end < text.size() && text[end] == '"') {
                std::size_t p = skipSpace(end + 1);
                if (p >= text.size() || text[p] != ':') continue;
                p = skipSpace(p + 1);
                if (p >= text.size() || text[p] != '"') continue;
                const std::size_t begin = ++p;
                while (p < text.size() && text[p] != '"') p += text[p] == '\\' ? 2 : 1;
                fn(name, begin, std::min(p, text.size()));
            } else if ((at == 0 || text[at - 1] == '?' || text[at - 1] == '&') && end < text.size() &&
                       text[end] == '=') {
                std::size_t p = end + 1;
                while (p < text.size() && text[p] != '&' && text[p] != '#' && text[p] != ' ' &&
                       text[p] != '"')
                    ++p;
                fn(name, end + 1, p);
            }
        }
    }
}

// Masks credentials in every text handed to it: the known secrets wherever
// they occur, longest first; the credentials remembered from earlier events
// wherever they stand as a whole run of token characters (or as the start of
// one cut by the end of the text); and the value of every secret parameter.
class Redactor {
  public:
    explicit Redactor(const std::unordered_set<std::string>& remembered, const std::deque<std::string>& order)
        : remembered_(remembered), order_(order) {}

    void Add(std::string_view secret) {
        if (secret.empty()) return;
        if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end())
            secrets_.emplace_back(secret);
    }
    void Sort() {
        std::sort(secrets_.begin(), secrets_.end(),
                  [](const auto& a, const auto& b) { return a.size() > b.size(); });
    }
    std::string Apply(std::string_view in) const {
        std::string out(in);
        for (const auto& s : secrets_) {
            if (out == s) return MaskSecret(s);
            if (s.size() >= kMinSubstringSecret) {
                Replace(out, s, MaskSecret(s));
            } else {
                Replace(out, "\"" + s + "\"", "\"***\"");
                ReplaceValue(out, s);
            }
        }
        if (!remembered_.empty()) out = MaskRemembered(out);
        return MaskParams(out);
    }
    // The same for every string of a JSON value, keys included.
    void ApplyTo(boost::json::value& v) const {
        if (v.is_string()) {
            v = Apply(v.get_string());
        } else if (v.is_array()) {
            for (auto& e : v.get_array()) ApplyTo(e);
        } else if (v.is_object()) {
            for (auto& kv : v.get_object()) ApplyTo(kv.value());
        }
    }

  private:
    std::string MaskRemembered(std::string_view in) const {
        std::string out;
        out.reserve(in.size());
        for (std::size_t at = 0; at < in.size();) {
            if (!CredentialChar(in[at])) {
                out += in[at++];
                continue;
            }
            std::size_t end = at;
            while (end < in.size() && CredentialChar(in[end])) ++end;
            const std::string_view run = in.substr(at, end - at);
            if (run.size() >= kMinCredential &&
                (remembered_.contains(std::string(run)) || (end == in.size() && StartsRemembered(run)))) {
                out += MaskSecret(run);
            } else {
                out += run;
            }
            at = end;
        }
        return out;
    }
    bool StartsRemembered(std::string_view run) const {
        return std::any_of(order_.begin(), order_.end(),
                           [&](const std::string& c) { return c.starts_with(run); });
    }
    static std::string MaskParams(const std::string& in) {
        std::vector<std::pair<std::size_t, std::size_t>> values;
        ForEachSecretParam(in, [&](std::string_view, std::size_t begin, std::size_t end) {
            // Empty, or masked already.
            if (end > begin && std::string_view(in).substr(begin, 3) != "***")
                values.emplace_back(begin, end);
        });
        if (values.empty()) return in;
        std::sort(values.begin(), values.end());
        std::string out;
        std::size_t at = 0;
        for (const auto& [begin, end] : values) {
            if (begin < at) continue;
            out.append(in, at, begin - at);
            out += MaskSecret(std::string_view(in).substr(begin, end - begin));
            at = end;
        }
        out.append(in, at);
        return out;
    }
    static void Replace(std::string& out, const std::string& what, const std::string& with) {
        for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + with.size())) {
            out.replace(at, what.size(), with);
        }
    }
    // "=secret" followed by "&" or the end: a form value.
    static void ReplaceValue(std::string& out, const std::string& s) {
        for (auto at = out.find("=" + s); at != std::string::npos; at = out.find("=" + s, at + 1)) {
            const auto end = at + 1 + s.size();
            if (end == out.size() || out[end] == '&') out.replace(at + 1, s.size(), "***");
        }
    }

    std::vector<std::string> secrets_;
    const std::unordered_set<std::string>& remembered_;
    const std::deque<std::string>& order_;
};

void WriteHeaders(json::Writer& w, const Headers& headers, const Redactor& r) {
    w.BeginObject();
    std::vector<std::pair<std::string, std::string>> merged;
    for (const auto& [k, v] : headers) {
        auto it = std::find_if(merged.begin(), merged.end(),
                               [&](const auto& m) { return text::EqualsIgnoreCase(m.first, k); });
        if (it == merged.end()) {
            merged.emplace_back(k, v);
        } else {
            it->second += ", " + v;
        }
    }
    for (const auto& [k, v] : merged) {
        // Authorization values are credentials whatever scheme they name.
        w.Member(k, text::EqualsIgnoreCase(k, "Authorization") ? MaskSecret(v) : r.Apply(v));
    }
    w.EndObject();
}

// The "diagnosis" member: what failed and why, with every credential masked.
std::string DiagnosisJSON(const diagnosis::Diagnosis& d, const Redactor& r) {
    json::Writer w;
    w.BeginObject().Member("check", d.check->name).Member("reason", r.Apply(d.reason));
    if (d.expected) w.Member("expected", r.Apply(*d.expected));
    if (d.received) w.Member("received", r.Apply(*d.received));
    if (!d.check->setting.empty()) w.Member("setting", d.check->setting);
    w.Member("hint", d.check->hint);
    if (d.injectedBy != diagnosis::InjectedBy::None) {
        w.Key("injected").BeginObject().Member("by", diagnosis::InjectedByName(d.injectedBy));
        if (!d.subscriber.empty()) w.Member("subscriber", d.subscriber);
        w.EndObject();
    }
    w.EndObject();
    return w.Take();
}

// The scenario step an exchange belongs to, by its kind and path.
std::string_view StepOf(EventKind kind, std::string_view path) {
    if (kind == EventKind::Notification) return "notification";
    if (kind != EventKind::Request) return {};
    if (path == "/oidc/authorize") return "authorize";
    if (path == "/oidc/token") return "token";
    if (path == "/oidc/si-authorize") return "si";
    if (path == "/oidc/bc-authorize") return "backchannel";
    if (path.starts_with("/verify/")) return "verify";
    if (path == "/oidc/premiuminfo") return "premiuminfo";
    if (path == "/oidc/kyc-match-split") return "kyc";
    return {};
}

void WriteMessage(json::Writer& w, std::string_view name, const Headers& headers, const std::string& body,
                  bool truncated, const Redactor& r) {
    w.Key(name).BeginObject().Key("headers");
    WriteHeaders(w, headers, r);
    w.Member("body", r.Apply(body));
    if (truncated) w.Member("truncated", true);
    w.EndObject();
}

}  // namespace

std::string FormatEventTime(std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    const std::time_t tt = secs.count();
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &tt);
#else
    gmtime_r(&tt, &tm);
#endif
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
}

std::string CodeKey(std::string_view code) {
    return fmt::format("code:{:016x}", std::hash<std::string_view>{}(code));
}

Renderer::Renderer(RendererConfig config) : config_(std::move(config)) {}

void Renderer::Forget() {
    tokenFlows_.clear();
    tokenOrder_.clear();
    credentials_.clear();
    credentialOrder_.clear();
    credentialBytes_ = 0;
}

void Renderer::RememberCredential(std::string_view credential) {
    // A value cut by the end of its text is not remembered: it is not the credential.
    if (credential.size() < kMinCredential || credential.size() > kMaxCredential ||
        config_.credentialMemory == 0)
        return;
    for (const char c : credential) {
        if (!CredentialChar(c)) return;
    }
    if (!credentials_.emplace(credential).second) return;
    credentialOrder_.emplace_back(credential);
    credentialBytes_ += credential.size();
    while (credentialOrder_.size() > config_.credentialMemory || credentialBytes_ > kCredentialMemoryBytes) {
        credentialBytes_ -= credentialOrder_.front().size();
        credentials_.erase(credentialOrder_.front());
        credentialOrder_.pop_front();
    }
}

void Renderer::RememberToken(const std::string& token, const FlowIds& flow) {
    if (token.empty() || config_.tokenMemory == 0) return;
    if (tokenFlows_.insert_or_assign(token, flow).second) tokenOrder_.push_back(token);
    while (tokenOrder_.size() > config_.tokenMemory) {
        tokenFlows_.erase(tokenOrder_.front());
        tokenOrder_.pop_front();
    }
}

void Renderer::LearnFromRequestObject(std::string_view compact) {
    const auto dot = compact.find('.');
    if (dot == std::string_view::npos) return;
    std::string_view payload = compact.substr(dot + 1);
    payload = payload.substr(0, payload.find('.'));
    // A cut payload decodes up to its last whole group of four characters.
    payload = payload.substr(0, payload.size() / 4 * 4);
    const auto claims = crypt::Base64UrlDecode(payload);
    if (!claims) return;
    ForEachSecretParam(*claims, [&](std::string_view name, std::size_t begin, std::size_t end) {
        if (name == "client_notification_token" && end < claims->size())
            RememberCredential(std::string_view(*claims).substr(begin, end - begin));
    });
}

RenderedEvent Renderer::Render(const RawEvent& e) {
    const Headers reqHeaders = SplitHeaders(e.requestHeaders);
    const Headers resHeaders = SplitHeaders(e.responseHeaders);
    const std::string_view path = PathOf(e.url);
    const auto query = QueryParams(e.url);
    const auto body = BodyParams(HeaderValue(reqHeaders, "Content-Type"), e.requestBody);
    const auto reply = BodyParams(HeaderValue(resHeaders, "Content-Type"), e.responseBody);
    const auto location = QueryParams(HeaderValue(resHeaders, "Location"));
    const auto param = [](const std::map<std::string, std::string>& m, std::string_view key) -> std::string {
        const auto it = m.find(std::string(key));
        return it == m.end() ? std::string() : it->second;
    };
    const auto first = [&](std::string_view key) {
        for (const auto* m : {&body, &query, &reply, &location}) {
            if (auto v = param(*m, key); !v.empty()) return v;
        }
        return std::string();
    };

    // Credentials this event shows: learnt before it is written, so that it is
    // masked with them; values cut by the end of a body are masked by their
    // parameter's name alone.
    const auto learn = [&](std::string_view text, bool cut) {
        ForEachSecretParam(text, [&](std::string_view name, std::size_t begin, std::size_t end) {
            if (cut && end == text.size()) return;
            if (std::find(std::begin(kCredentialParams), std::end(kCredentialParams), name) !=
                std::end(kCredentialParams))
                RememberCredential(text.substr(begin, end - begin));
            // A request object's notification token, from as much of its claims as arrived.
            if (name == "request") LearnFromRequestObject(text.substr(begin, end - begin));
        });
    };
    learn(e.url, false);
    learn(e.requestBody, e.requestTruncated);
    learn(e.responseBody, e.responseTruncated);
    for (const auto* headers : {&reqHeaders, &resHeaders}) {
        for (const auto& [k, v] : *headers) {
            if (text::EqualsIgnoreCase(k, "Authorization")) {
                const auto space = v.find(' ');
                if (space != std::string::npos)
                    RememberCredential(text::TrimSpace(std::string_view(v).substr(space + 1)));
            } else {
                learn(v, false);
            }
        }
    }

    Redactor redact(credentials_, credentialOrder_);
    for (const auto& s : config_.secrets) redact.Add(s);
    for (const auto* m : {&body, &query, &reply, &location}) {
        for (const auto key : kSecretParams) redact.Add(param(*m, key));
    }
    for (const auto& [k, v] : reqHeaders) {
        if (text::EqualsIgnoreCase(k, "Authorization")) {
            redact.Add(v);
            const auto space = v.find(' ');
            if (space != std::string::npos) redact.Add(v.substr(space + 1));
        }
    }

    FlowIds flow;
    boost::json::object decoded;
    std::string clientID = first("client_id");
    if (clientID.empty()) {
        if (const auto basic = HeaderValue(reqHeaders, "Authorization");
            text::ContainsIgnoreCase(basic, "basic ")) {
            if (auto pair = crypt::Base64StdDecode(text::TrimSpace(basic.substr(basic.find(' ') + 1)))) {
                clientID = form::QueryUnescape(pair->substr(0, pair->find(':'))).value_or(std::string());
            }
        }
    }
    // A registration names the client the service made, whatever the caller sent.
    if (path == "/oidc/register") clientID = param(reply, "client_id");
    // A JWT client assertion names its client by iss and sub; that name is
    // taken only from an exchange that succeeded, where the service accepted it.
    if (const auto assertion = param(body, "client_assertion");
        clientID.empty() && !assertion.empty() && e.status >= 200 && e.status < 400) {
        if (auto jws = DecodeJWS(assertion); jws.is_object()) {
            const auto& claims = jws.get_object().at("claims");
            const auto* iss = claims.is_object() ? claims.get_object().if_contains("iss") : nullptr;
            const auto* sub = claims.is_object() ? claims.get_object().if_contains("sub") : nullptr;
            if (iss != nullptr && sub != nullptr && iss->is_string() && *iss == *sub)
                clientID = std::string(iss->get_string());
        }
    }
    if (const auto code = first("code"); !code.empty()) {
        flow.code = MaskSecret(code);
        flow.codeKey = CodeKey(code);
    }
    flow.authReqID = first("auth_req_id");
    flow.correlationID = first("correlation_id");
    if (path.starts_with("/verify/")) flow.sessionID = LastSegment(path);
    if (const auto endpoint = first("smsotp_endpoint"); !endpoint.empty())
        flow.sessionID = LastSegment(endpoint);
    if (e.kind == EventKind::Request) flow.subscriber = first("login_hint");

    // The request object of an SI authorization.
    if (const auto request = param(body, "request"); !request.empty()) {
        auto ro = DecodeJWS(request);
        if (ro.is_object()) {
            const auto& claims = ro.get_object().at("claims");
            if (claims.is_object()) {
                const auto& c = claims.get_object();
                if (const auto* t = c.if_contains("client_notification_token"); t && t->is_string())
                    redact.Add(t->get_string());
                if (const auto* h = c.if_contains("login_hint");
                    h && h->is_string() && flow.subscriber.empty()) {
                    flow.subscriber = std::string(h->get_string());
                }
                if (const auto* id = c.if_contains("correlation_id");
                    id && id->is_string() && flow.correlationID.empty()) {
                    flow.correlationID = std::string(id->get_string());
                }
                if (const auto* id = c.if_contains("client_id"); id && id->is_string() && clientID.empty())
                    clientID = std::string(id->get_string());
            }
            decoded.emplace("request_object", std::move(ro));
        }
    }
    // ID tokens in token replies and token notifications.
    for (const auto* m : {&reply, &body}) {
        if (const auto idToken = param(*m, "id_token"); !idToken.empty()) {
            if (auto jws = DecodeJWS(idToken); jws.is_object()) decoded.emplace("id_token", std::move(jws));
        }
    }
    // A notification's body as the client receives it.
    if (e.kind == EventKind::Notification) {
        boost::json::object n;
        for (const auto& [k, v] : body) n.emplace(k, v);
        boost::system::error_code ec;
        if (auto v = boost::json::parse(e.requestBody, ec); !ec && v.is_object())
            n = std::move(v.get_object());
        decoded.emplace("notification", std::move(n));
    }
    // Personal data protected as JWE, both ways; a request encrypted to the
    // service is opened to show what it holds.
    const auto jweHeader = [](std::string_view text) -> boost::json::value {
        const auto parts = CompactParts(text);
        if (!parts || parts->size() != 5) return nullptr;
        auto header = DecodeJSONPart((*parts)[0]);
        return header ? std::move(*header) : boost::json::value(nullptr);
    };
    if (auto h = jweHeader(e.responseBody); !h.is_null())
        decoded.emplace("jwe", boost::json::object{{"protected_header", h}});
    if (auto h = jweHeader(e.requestBody); !h.is_null()) {
        boost::json::object request{{"protected_header", h}};
        if (config_.serviceKey) {
            // A nested JWT's inner JWS shows its own header; a plain JWE its JSON.
            if (auto inner = crypt::DecryptJWEPayload(e.requestBody, config_.serviceKey)) {
                if (auto jws = DecodeJWS(*inner); jws.is_object()) {
                    request.emplace("nested_jwt", std::move(jws));
                } else {
                    boost::system::error_code ec;
                    if (auto v = boost::json::parse(*inner, ec); !ec)
                        request.emplace("plaintext", std::move(v));
                }
            }
        }
        decoded.emplace("jwe_request", std::move(request));
    }

    // Tokens issued join their flow; later uses of them find it again.
    const std::string accessToken =
        param(reply, "access_token").empty() ? param(body, "access_token") : param(reply, "access_token");
    if (!accessToken.empty()) RememberToken(accessToken, flow);
    if (const auto auth = HeaderValue(reqHeaders, "Authorization");
        e.kind == EventKind::Request && auth.starts_with("Bearer ")) {
        const std::string token(text::TrimSpace(auth.substr(7)));
        if (const auto it = tokenFlows_.find(token); it != tokenFlows_.end()) {
            const FlowIds& known = it->second;
            if (flow.code.empty()) {
                flow.code = known.code;
                flow.codeKey = known.codeKey;
            }
            if (flow.authReqID.empty()) flow.authReqID = known.authReqID;
            if (flow.correlationID.empty()) flow.correlationID = known.correlationID;
            if (flow.subscriber.empty()) flow.subscriber = known.subscriber;
        }
    }
    redact.Sort();

    RenderedEvent out;
    out.seq = e.seq;
    json::Writer w;
    w.BeginObject()
        .Member("seq", static_cast<std::int64_t>(e.seq))
        .Member("time", FormatEventTime(e.time))
        .Member("kind", EventKindName(e.kind));
    if (e.kind == EventKind::Request) w.Member("listener", e.listener);
    w.Member("method", e.method)
        .Member("url", redact.Apply(e.url))
        .Member("status", static_cast<std::int64_t>(e.status))
        .Member("duration_ms", e.durationMs);
    if (!e.error.empty()) w.Member("error", redact.Apply(e.error));
    if (!e.fault.empty()) w.Member("fault", e.fault);
    std::string diagnosisJSON;
    if (e.diagnosis) {
        diagnosisJSON = DiagnosisJSON(*e.diagnosis, redact);
        w.Key("diagnosis").Raw(diagnosisJSON);
    }
    // Only where the exchange names a client: other events stay as they were.
    if (!clientID.empty()) w.Member("client_id", clientID);
    w.Key("flow").BeginObject();
    const auto member = [&](std::string_view name, const std::string& value) {
        if (value.empty()) return;
        w.Member(name, redact.Apply(value));
        out.flow.push_back(redact.Apply(value));
    };
    member("code", flow.code);
    member("auth_req_id", flow.authReqID);
    member("correlation_id", flow.correlationID);
    member("session_id", flow.sessionID);
    member("subscriber", flow.subscriber);
    w.EndObject();
    WriteMessage(w, "request", reqHeaders, e.requestBody, e.requestTruncated, redact);
    WriteMessage(w, "response", resHeaders, e.responseBody, e.responseTruncated, redact);
    boost::json::value decodedValue(std::move(decoded));
    redact.ApplyTo(decodedValue);
    w.Key("decoded").Value(decodedValue);
    w.EndObject();
    out.json = w.Take();

    EventFacts& f = out.facts;
    f.kind = e.kind;
    f.method = e.method;
    f.path = std::string(path);
    f.status = e.status;
    f.subscriber = flow.subscriber;
    f.clientID = std::move(clientID);
    if (!flow.codeKey.empty()) f.keys.push_back(flow.codeKey);
    if (!flow.authReqID.empty()) f.keys.push_back("auth_req_id:" + flow.authReqID);
    if (!flow.correlationID.empty()) f.keys.push_back("correlation_id:" + flow.correlationID);
    if (!flow.sessionID.empty()) f.keys.push_back("session_id:" + flow.sessionID);
    f.code = flow.code;
    f.authReqID = flow.authReqID;
    f.correlationID = flow.correlationID;
    f.sessionID = flow.sessionID;
    f.step = StepOf(e.kind, path);
    const bool ok = e.status >= 200 && e.status < 300;
    f.started = (f.step == "authorize" && e.status == 302 && !param(location, "code").empty()) ||
                ((f.step == "si" || f.step == "backchannel") && ok && !param(reply, "auth_req_id").empty());
    f.tokens = (f.step == "token" && ok && !param(reply, "access_token").empty()) ||
               (f.step == "notification" && ok && !param(body, "access_token").empty());
    if (e.diagnosis) {
        f.check = std::string(e.diagnosis->check->name);
        f.denied = f.check == "subscriber_denied" || f.check == "ciba_denied";
        f.diagnosisJSON = std::move(diagnosisJSON);
    }
    f.time = e.time;
    return out;
}

}  // namespace mno::console
