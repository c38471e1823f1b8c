/*
 * Splits a request target into path and query, and builds replies up to the header text that goes
 * on the wire. ParseTarget reads the target held in req.msg and stores its results beside it; a
 * plain path skips the URL parser. PlainError, Redirect and Reply only fill a Response in memory.
 * AppendReplyHeader turns that Response into text, appending the connection fields directly or,
 * when the reply already has one of them, letting Beast settle the fields first.
 */
#include "httpserver/message.h"

#include <array>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/form.h"
#include "common/text.h"

namespace mno::httpserver {

const Error ErrBodyTooLarge = Error::New("http: request body too large");

namespace {

// The characters of a path without escapes: "/" and pchar less pct-encoded
// (unreserved, sub-delims, ":" and "@").
constexpr std::array<bool, 256> kPathChar = [] {
    std::array<bool, 256> t{};
    for (unsigned c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (unsigned c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (unsigned c = '0'; c <= '9'; ++c) t[c] = true;
    // "%" and "?" stay false, so a target with an escape or a query goes to the URL parser.
    for (const unsigned char c : std::string_view("-._~!$&'()*+,;=:@/")) t[c] = true;
    return t;
}();

// True for a target that is a path of those characters alone, the most common
// target: it is a valid origin form with no query and needs no URL parser.
bool IsPlainPath(std::string_view target) {
    if (target.empty() || target.front() != '/') return false;
    for (const char c : target) {
        // Where char is signed, a byte above 0x7F is negative and would index before the table
        // without the cast.
        if (!kPathChar[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

}  // namespace

// The view points into msg, so it lasts only while that field is unchanged. An absent header and
// an empty one look alike.
std::string_view Request::Header(std::string_view name) const {
    auto it = msg.find(name);
    if (it == msg.end()) return {};
    return it->value();
}

Result<std::string_view> Request::Body() const {
    // Tested first, so that a cut body is not handed out as if it were whole.
    if (bodyTooLarge) return Fail(ErrBodyTooLarge);
    return std::string_view(msg.body());
}

Status ParseTarget(Request& req) {
    const std::string_view target = req.msg.target();
    if (target.empty()) return Fail("missing request target");
    if (IsPlainPath(target)) {
        req.rawQuery.clear();
        req.path.assign(target);
        return {};
    }
    std::string_view rawPath;
    if (target.front() == '/') {
        auto r = boost::urls::parse_origin_form(target);
        if (!r) return Fail("invalid request target: " + r.error().message());
        // The parsed URL only refers to the characters of target, which req.msg owns, so rawPath
        // stays valid after r is gone.
        rawPath = r->encoded_path();
        req.rawQuery = std::string(r->encoded_query());
    } else if (target == "*") {
        rawPath = "*";
    } else {
        auto r = boost::urls::parse_absolute_uri(target);
        if (!r) return Fail("invalid request target: " + r.error().message());
        rawPath = r->encoded_path();
        req.rawQuery = std::string(r->encoded_query());
    }
    // Without an escape the decoded path is the path as received.
    if (rawPath.find('%') == std::string_view::npos) {
        req.path.assign(rawPath);
        return {};
    }
    // Decoding comes after the split, so an escaped "?" stays in the path: "/a%3Fb?c=1" gives
    // rawPath "/a%3Fb" and rawQuery "c=1". A failure here leaves rawQuery already set.
    auto path = form::PathUnescape(rawPath);
    if (!path) return Fail(path.error());
    req.path = std::move(*path);
    return {};
}

void PlainError(Response& res, http::status status, std::string_view text) {
    res.result(status);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body().assign(text);
    res.body() += '\n';
}

void Redirect(const Request& req, Response& res, std::string_view url) {
    res.result(http::status::found);
    res.set(http::field::location, url);
    if (req.msg.method() == http::verb::get || req.msg.method() == http::verb::head) {
        res.set(http::field::content_type, "text/html; charset=utf-8");
        if (req.msg.method() == http::verb::get) {
            // The URL lands inside a quoted HTML attribute, so it is escaped here, while Location
            // carries it as given.
            res.body() = "<a href=\"" + text::HtmlEscape(url) + "\">Found</a>.\n\n";
        }
    }
}

void Reply(Response& res, http::status status, std::string_view contentType, std::string body) {
    res.result(status);
    if (!contentType.empty()) res.set(http::field::content_type, contentType);
    res.body() = std::move(body);
}

namespace {

// The status line and every field, without the empty line that ends the block.
void AppendStatusAndFields(std::string& out, const Response& res) {
    const unsigned version = res.version();
    out += "HTTP/";
    // The version is ten times the major number plus the minor: 11 gives "1.1", 10 gives "1.0".
    out += static_cast<char>('0' + version / 10 % 10);
    out += '.';
    out += static_cast<char>('0' + version % 10);
    out += ' ';
    char code[8];
    const auto [end, ec] = std::to_chars(code, code + sizeof code, res.result_int());
    (void)ec;
    out.append(code, end);
    out += ' ';
    out += res.reason();
    out += "\r\n";
    for (const auto& field : res) {
        out += field.name_string();
        out += ": ";
        out += field.value();
        out += "\r\n";
    }
}

// Beast's prepare_payload refuses a body with these statuses.
bool BodyForbidden(http::status status) {
    return http::to_status_class(status) == http::status_class::informational ||
           status == http::status::no_content || status == http::status::not_modified;
}

}  // namespace

void AppendHeader(std::string& out, const Response& res) {
    AppendStatusAndFields(out, res);
    out += "\r\n";
}

void AppendReplyHeader(std::string& out, Response& res, bool keepAlive, std::string_view date) {
    // A body with a 204 leaves the direct path, so that prepare_payload throws instead of the body
    // being sent. An empty 204 may stay on it and gets "Content-Length: 0".
    bool plain = !(res.body().size() > 0 && BodyForbidden(res.result()));
    for (auto it = res.begin(); plain && it != res.end(); ++it) {
        const auto name = it->name();
        // One of these fields already in the reply would be written twice by the direct path.
        plain = name != http::field::connection && name != http::field::date &&
                name != http::field::content_length;
    }
    if (!plain) {
        // These calls change the fields of res, so the block is written only after them.
        res.keep_alive(keepAlive);
        if (res.find(http::field::date) == res.end()) res.set(http::field::date, date);
        res.prepare_payload();
        AppendHeader(out, res);
        return;
    }
    AppendStatusAndFields(out, res);
    // What keep_alive(keepAlive) adds to a reply without a Connection field:
    // HTTP/1.0 names keep-alive, HTTP/1.1 names close.
    if (res.version() < 11 ? keepAlive : !keepAlive) {
        // Reached only when the wish differs from the version's default, which is to close for 1.0
        // and to stay open for 1.1.
        out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    }
    out += "Date: ";
    out += date;
    out += "\r\nContent-Length: ";
    // A 64-bit size has at most 20 digits, so the conversion fits.
    char length[24];
    const auto [end, ec] = std::to_chars(length, length + sizeof length, res.body().size());
    (void)ec;
    out.append(length, end);
    out += "\r\n\r\n";
}

}  // namespace mno::httpserver
