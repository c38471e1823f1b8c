#include "httpserver/handler/body.h"

#include "common/text.h"

namespace mno::handler {

Result<form::Values> ReadBodyForm(const httpserver::Request& req) {
    std::string_view type = req.Header("Content-Type");
    type = text::TrimSpace(type.substr(0, type.find(';')));
    if (!text::EqualsIgnoreCase(type, "application/x-www-form-urlencoded")) return form::Values{};
    MNO_TRY(auto body, req.Body());
    auto parsed = form::Parse(body);
    if (parsed.firstError) return Fail(*parsed.firstError);
    return std::move(parsed.values);
}

Status ReadBodyJSONFields(const httpserver::Request& req, std::span<const json::StringField> fields) {
    MNO_TRY(auto body, req.Body());
    MNO_TRY(auto value, json::ParseFirst(body));
    return json::ReadStringFields(value, fields);
}

}  // namespace mno::handler
