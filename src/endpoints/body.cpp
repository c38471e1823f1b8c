/*
 * Reads request bodies into form values or into the text fields of a record. ReadBodyRecord
 * chooses by Content-Type between JSON and form and hands the reading to the other two functions.
 * They return plain errors; ReadBodyRecord adds the caller's context and, through BodyFailure, the
 * diagnosis.
 */
#include "endpoints/body.h"

#include <string>

#include "common/text.h"
#include "diagnosis/checks.h"
#include "mcerror/mcerror.h"

namespace mno::endpoints {
namespace {

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kForm = "application/x-www-form-urlencoded";

namespace checks = diagnosis::checks;

// A body that could not be read says whether it was too large or malformed.
Error BodyFailure(const httpserver::Request& req, Error err) {
    // The flag tells the two cases apart, so the error's own text need not be examined.
    return req.bodyTooLarge ? diagnosis::Diagnose(err, checks::kBodyTooLarge)
                            : diagnosis::Diagnose(err, checks::kBody);
}

}  // namespace

Result<form::Values> ReadBodyForm(const httpserver::Request& req) {
    std::string_view type = req.Header("Content-Type");
    // Without a ";" the find gives npos and the whole value is kept.
    // "Application/X-WWW-Form-Urlencoded ; charset=utf-8" is cut and trimmed, then matches
    // whatever its letter case.
    type = text::TrimSpace(type.substr(0, type.find(';')));
    if (!text::EqualsIgnoreCase(type, kForm)) return form::Values{};
    MNO_TRY(auto body, req.Body());
    auto parsed = form::Parse(body);
    // One bad pair fails the whole form, even if others were parsed.
    if (parsed.firstError) return Fail(*parsed.firstError);
    return std::move(parsed.values);
}

Status ReadBodyJSONFields(const httpserver::Request& req, std::span<const json::StringField> fields) {
    MNO_TRY(auto body, req.Body());
    MNO_TRY(auto value, json::ParseFirst(body));
    return json::ReadStringFields(value, fields);
}

Status ReadBodyRecord(const httpserver::Request& req, std::span<const json::StringField> fields,
                      std::string_view context, BodyForms forms, const Result<form::Values>* parsedForm) {
    const std::string_view contentType = req.Header("Content-Type");
    // A case-sensitive search within the header, unlike the comparison in ReadBodyForm. JSON is
    // tried first, so it wins when a header names both types.
    if (contentType.find(kJSON) != std::string_view::npos) {
        if (auto read = ReadBodyJSONFields(req, fields); !read) {
            return Fail(BodyFailure(
                req, Error::Wrap(std::string(context) + "decode JSON body, err: ", read.error())));
        }
        return {};
    }
    const bool formAllowed = forms == BodyForms::JSONOrForm;
    if (formAllowed && contentType.find(kForm) != std::string_view::npos) {
        Result<form::Values> read;
        // The body is read here only if the caller has not done so. The result is declared outside
        // the branch because the reference below may refer to it.
        if (parsedForm == nullptr) read = ReadBodyForm(req);
        const Result<form::Values>& values = parsedForm != nullptr ? *parsedForm : read;
        if (!values)
            return Fail(
                BodyFailure(req, Error::Wrap(std::string(context) + "parse form, err: ", values.error())));
        // Every target is overwritten, so a value set before the call does not survive.
        for (const auto& f : fields) *f.target = std::string(values->Get(f.name));
        return {};
    }
    return Fail(
        diagnosis::Diagnose(mcerror::NewInvalidRequestError("invalid content-type"), checks::kContentType,
                            std::string(formAllowed ? "application/x-www-form-urlencoded or application/json"
                                                    : "application/json"),
                            std::string(contentType)));
}

}  // namespace mno::endpoints
