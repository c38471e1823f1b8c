/*
 * Picks a body parser by content type and hands back either form values or filled text fields.
 * ReadBodyRecord builds on the other two functions, adding the caller's context to their errors.
 */
#include "httpserver/handler/body.h"

#include <string>

#include "common/text.h"
#include "mcerror/mcerror.h"

namespace mno::handler {
namespace {

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kForm = "application/x-www-form-urlencoded";

}  // namespace

Result<form::Values> ReadBodyForm(const httpserver::Request& req) {
    std::string_view type = req.Header("Content-Type");
    // Without a ";" the find gives npos and substr keeps the whole header.
    type = text::TrimSpace(type.substr(0, type.find(';')));
    // Another media type is a success with no values, so callers that need a form must check for
    // emptiness.
    if (!text::EqualsIgnoreCase(type, kForm)) return form::Values{};
    MNO_TRY(auto body, req.Body());
    auto parsed = form::Parse(body);
    // One bad pair fails the whole form, even if other pairs were parsed.
    if (parsed.firstError) return Fail(*parsed.firstError);
    return std::move(parsed.values);
}

Status ReadBodyJSONFields(const httpserver::Request& req, std::span<const json::StringField> fields) {
    MNO_TRY(auto body, req.Body());
    MNO_TRY(auto value, json::ParseFirst(body));
    return json::ReadStringFields(value, fields);
}

Status ReadBodyRecord(const httpserver::Request& req, std::span<const json::StringField> fields,
                      std::string_view context, BodyForms forms) {
    const std::string_view contentType = req.Header("Content-Type");
    // This is a case-sensitive substring test: "application/json; charset=utf-8" matches,
    // "Application/JSON" does not.
    if (contentType.find(kJSON) != std::string_view::npos) {
        MNO_TRY_STATUS_WRAP(ReadBodyJSONFields(req, fields),
                            std::string(context) + "decode JSON body, err: ");
        return {};
    }
    // Forms count only when the caller allows them; otherwise a form body ends in the content-type
    // error below.
    if (forms == BodyForms::JSONOrForm && contentType.find(kForm) != std::string_view::npos) {
        MNO_TRY_WRAP(auto values, ReadBodyForm(req), std::string(context) + "parse form, err: ");
        // Each target gets its own string, because values is destroyed at the end of this block.
        for (const auto& f : fields) *f.target = std::string(values.Get(f.name));
        return {};
    }
    return Fail(mcerror::NewInvalidRequestError("invalid content-type"));
}

}  // namespace mno::handler
