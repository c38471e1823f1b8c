/*
 * Describes a request back to its sender as JSON and writes the same description to the debug log.
 * ServeDebug fills one DebugInfo from the request; PlusV gives its text for the log and JSON its
 * text for the reply. The log gets a copy of the headers with Authorization masked, while the
 * reply shows them as received. A request that carries a request id is answered with the 404 but
 * is still logged.
 */
#include <map>
#include <vector>

#include "common/json_writer.h"
#include "common/text.h"
#include "endpoints/endpoints.h"
#include "httpserver/request_info.h"

namespace mno::endpoints {

namespace {

// Header names in canonical letter case: upper case at the start and after
// each "-", lower case elsewhere; names with other characters stay as sent.
std::string CanonicalHeaderKey(std::string_view name) {
    for (const char c : name) {
        const bool token = std::isalnum(static_cast<unsigned char>(c)) ||
                           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        // One character outside the token set leaves the whole name unchanged, not just that
        // character.
        if (!token) return std::string(name);
    }
    std::string out(name);
    bool upper = true;
    for (auto& c : out) {
        c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
        // Set after each character, so it applies to the next one: "x-request-id" becomes
        // "X-Request-Id".
        upper = c == '-';
    }
    return out;
}

using HeaderMap = std::map<std::string, std::vector<std::string>>;

std::string HeadersJSON(const HeaderMap& headers) {
    json::Writer w;
    w.BeginObject();
    for (const auto& [name, values] : headers) {
        // Each name holds an array, even for a single value: {"Accept":["a","b"]}. The map orders
        // the names alphabetically, not as they arrived.
        w.Key(name).BeginArray();
        for (const auto& v : values) w.String(v);
        w.EndArray();
    }
    w.EndObject();
    return w.Take();
}

// The record with its field names, values in their default form.
std::string HeadersGoMap(const HeaderMap& headers) {
    // Two headers give, for example, "map[Accept:[a b] X-Id:[1]]". Values are not quoted, so one
    // value "a b" looks the same as the two values "a" and "b".
    std::string out = "map[";
    bool first = true;
    for (const auto& [name, values] : headers) {
        if (!first) out += ' ';
        first = false;
        out += name + ":[";
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out += ' ';
            out += values[i];
        }
        out += ']';
    }
    return out + "]";
}

struct DebugInfo {
    std::string RequestRemoteAddr;
    std::string RemoteIP;
    std::string RequestProto;
    std::string RequestHost;
    HeaderMap RequestHeaders;
    std::string RequestHeadersAsString;
    std::string RequestMethod;
    std::string RequestURLPath;
    std::string RequestURLRawQuery;
    std::string RequestURL;
    std::string RequestBody;
    std::string ClientRequestHost;

    // The headers come as arguments, in both forms, so that the caller can pass masked ones; the
    // record's own RequestHeaders and RequestHeadersAsString are not used here.
    std::string PlusV(const HeaderMap& headers, const std::string& headersAsString) const {
        return "{RequestRemoteAddr:" + RequestRemoteAddr + " RemoteIP:" + RemoteIP +
               " RequestProto:" + RequestProto + " RequestHost:" + RequestHost +
               " RequestHeaders:" + HeadersGoMap(headers) + " RequestHeadersAsString:" + headersAsString +
               " RequestMethod:" + RequestMethod + " RequestURLPath:" + RequestURLPath +
               " RequestURLRawQuery:" + RequestURLRawQuery + " RequestURL:" + RequestURL +
               " RequestBody:" + RequestBody + " ClientRequestHost:" + ClientRequestHost + "}";
    }

    std::string JSON() const {
        json::Writer w;
        w.BeginObject();
        // An empty value leaves its member out of the document, so a reader must not count on any
        // key being present.
        const auto member = [&](std::string_view key, const std::string& v) {
            if (!v.empty()) w.Member(key, v);
        };
        member("request_remote_addr", RequestRemoteAddr);
        member("remote_ip", RemoteIP);
        member("request_proto", RequestProto);
        member("request_host", RequestHost);
        // Raw because HeadersJSON already returns finished JSON. Here the headers are a nested
        // object; request_headers_as_string carries the same text as a string.
        if (!RequestHeaders.empty()) w.Key("request_headers").Raw(HeadersJSON(RequestHeaders));
        member("request_headers_as_string", RequestHeadersAsString);
        member("request_method", RequestMethod);
        member("request_url_path", RequestURLPath);
        member("request_url_raw_query", RequestURLRawQuery);
        member("request_url", RequestURL);
        member("request_body", RequestBody);
        member("client_request_host", ClientRequestHost);
        w.EndObject();
        return w.Take();
    }
};

}  // namespace

namespace {

void ServeDebug(const logger::Logger& log, const Request& req, Response& res) {
    // The 404 is put into the response at once, but the work goes on so that the log entry below
    // is still written.
    const bool hidden = HasRequestID(req);
    if (hidden) NotFound(res);

    auto body = req.Body();
    if (!body) {
        log.Errorf("handlerDebug, read body err: {}", body.error().Message());
        return;
    }

    DebugInfo info;
    for (const auto& field : req.msg) {
        // Host is kept out of the header map and reported as RequestHost instead.
        if (field.name() == http::field::host) continue;
        // Headers that differ only in letter case share one entry, their values in order of
        // arrival.
        info.RequestHeaders[CanonicalHeaderKey(field.name_string())].emplace_back(field.value());
    }
    info.RequestHeadersAsString = HeadersJSON(info.RequestHeaders);
    info.RequestRemoteAddr = req.remoteAddr;
    info.RemoteIP = httpserver::GetRequestIP(req).value_or("");
    // The library gives the version as major times ten plus minor, so 10 is 1.0; any other number
    // is shown as HTTP/1.1.
    info.RequestProto = req.msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    info.RequestHost = std::string(req.Header("Host"));
    info.RequestMethod = std::string(req.Method());
    info.RequestURLPath = req.path;
    info.RequestURLRawQuery = req.rawQuery;
    info.RequestURL = std::string(req.Target());
    info.RequestBody = std::string(*body);
    info.ClientRequestHost = httpserver::GetRequestHost(req);

    // Checked first so that the copy of the headers and the long text are made only when they will
    // be logged.
    if (log.Enabled(logger::Level::Debug)) {
        HeaderMap masked = info.RequestHeaders;
        // The lookup relies on the canonical names made above: "authorization" in any letter case
        // is found under this one key. Each of its values is masked, and the headers' JSON text is
        // made again from the masked copy.
        if (auto it = masked.find("Authorization"); it != masked.end()) {
            for (auto& v : it->second) v = text::Mask(v);
        }
        log.Debugf("handlerDebug, info: {}", info.PlusV(masked, HeadersJSON(masked)));
    }
    // From here on the reply would replace the 404 set at the start.
    if (hidden) return;

    std::string out = info.JSON();
    out += '\n';
    httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", std::move(out));
}

}  // namespace

// The returned endpoint shares ownership of the logger, so the logger lives at least as long as
// the endpoint. It reports success whatever happened; a body that could not be read shows only in
// the log.
Endpoint DebugEndpoint(std::shared_ptr<logger::Logger> logger) {
    return [logger = std::move(logger)](const Request& req, Response& res) -> Outcome<void> {
        ServeDebug(*logger, req, res);
        return {};
    };
}

}  // namespace mno::endpoints
