/*
 * Answers GET health probes with status 200 and a small JSON body carrying the current time; other
 * methods get 405.
 */
#include <chrono>

#include "common/json_writer.h"
#include "common/text.h"
#include "httpserver/handler/base_handler.h"

namespace mno::handler {

namespace http = boost::beast::http;

void BaseHandler::handleHealth(const Request& req, Response& res) const {
    if (req.msg.method() != http::verb::get) {
        httpserver::PlainError(res, http::status::method_not_allowed, "Method Not Allowed");
        return;
    }
    res.result(http::status::ok);
    // A request with an id gets the bare status and no JSON, which is why the result is set before
    // this return.
    if (HasRequestID(req)) return;
    json::Writer w;
    w.BeginObject()
        .Member("status", "OK")
        .Member("description", "OK")
        .Member("time", text::FormatRFC3339Nano(std::chrono::system_clock::now()))
        .EndObject();
    std::string body = w.Take();
    body += '\n';
    httpserver::Reply(res, http::status::ok, "application/json; charset=utf-8", std::move(body));
}

}  // namespace mno::handler
