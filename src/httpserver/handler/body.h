// Reading request bodies the way every endpoint does.
#pragma once

#include <span>

#include "common/form.h"
#include "common/json_read.h"
#include "httpserver/message.h"

namespace mno::handler {

// The body's form values, for a request whose media type is
// application/x-www-form-urlencoded (parameters after ";" and letter case
// ignored); any other media type gives no values. A body over the size limit
// or a malformed pair is an error.
Result<form::Values> ReadBodyForm(const httpserver::Request& req);

// Reads the first JSON value of the body into text fields (the record rules of
// json::ReadStringFields). A body over the size limit, malformed JSON or a
// member of the wrong type is an error.
Status ReadBodyJSONFields(const httpserver::Request& req, std::span<const json::StringField> fields);

}  // namespace mno::handler
