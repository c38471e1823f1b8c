// Reading request bodies the way every endpoint does.
#pragma once

#include <span>
#include <string_view>

#include "common/form.h"
#include "common/json_read.h"
#include "httpserver/message.h"

namespace mno::endpoints {

// The body's form values, for a request whose media type is
// application/x-www-form-urlencoded (parameters after ";" and letter case
// ignored); any other media type gives no values. A body over the size limit
// or a malformed pair is an error.
[[nodiscard]] Result<form::Values> ReadBodyForm(const httpserver::Request& req);

// Reads the first JSON value of the body into text fields (the record rules of
// json::ReadStringFields). A body over the size limit, malformed JSON or a
// member of the wrong type is an error.
[[nodiscard]] Status ReadBodyJSONFields(const httpserver::Request& req,
                                        std::span<const json::StringField> fields);

enum class BodyForms { JSONOrForm, JSONOnly };

// Fills a request record's text fields from its body, by Content-Type: one
// naming application/json is read as JSON (ReadBodyJSONFields), else one
// naming application/x-www-form-urlencoded as a form (the first value of each
// field's name), where forms allows it; any other type is the protocol error
// "invalid content-type". Read failures are wrapped as
// "<context>decode JSON body, err: ..." or "<context>parse form, err: ...".
// parsedForm, when given, is ReadBodyForm(req) as the caller already read it.
[[nodiscard]] Status ReadBodyRecord(const httpserver::Request& req, std::span<const json::StringField> fields,
                                    std::string_view context, BodyForms forms = BodyForms::JSONOrForm,
                                    const Result<form::Values>* parsedForm = nullptr);

}  // namespace mno::endpoints
