#include "httpserver/message.h"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/form.h"
#include "common/text.h"

namespace mno::httpserver {

const Error ErrBodyTooLarge = Error::New("http: request body too large");

std::string_view Request::Header(std::string_view name) const {
    auto it = msg.find(name);
    if (it == msg.end()) return {};
    return it->value();
}

Result<std::string_view> Request::Body() const {
    if (bodyTooLarge) return Fail(ErrBodyTooLarge);
    return std::string_view(msg.body());
}

Status ParseTarget(Request& req) {
    const std::string_view target = req.msg.target();
    if (target.empty()) return Fail("missing request target");
    std::string_view rawPath;
    if (target.front() == '/') {
        auto r = boost::urls::parse_origin_form(target);
        if (!r) return Fail("invalid request target: " + r.error().message());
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
            res.body() = "<a href=\"" + text::HtmlEscape(url) + "\">Found</a>.\n\n";
        }
    }
}

void Reply(Response& res, http::status status, std::string_view contentType, std::string body) {
    res.result(status);
    if (!contentType.empty()) res.set(http::field::content_type, contentType);
    res.body() = std::move(body);
}

void AppendHeader(std::string& out, const Response& res) {
    const unsigned version = res.version();
    out += "HTTP/";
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
    out += "\r\n";
}

}  // namespace mno::httpserver
