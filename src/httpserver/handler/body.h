// Reading request bodies the way every endpoint does.
#pragma once

#include "common/form.h"
#include "httpserver/message.h"

namespace mno::handler {

// The body's form values, for a request whose media type is
// application/x-www-form-urlencoded (parameters after ";" and letter case
// ignored); any other media type gives no values. A body over the size limit
// or a malformed pair is an error.
Result<form::Values> ReadBodyForm(const httpserver::Request& req);

}  // namespace mno::handler
