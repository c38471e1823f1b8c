// The tables from which the error mode draws random protocol errors.
//
// Built once and shared read-only: every draw of a row returns the same object.
// Callers use only the row's Type and Description.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/modes.h"
#include "mcerror/mcerror.h"

namespace mno::mcerror {

using ErrorTable = std::vector<std::shared_ptr<const MCError>>;

// "errors not found": the table to draw from is empty.
extern const Error ErrErrorsNotFound;

// A row drawn uniformly with the secure random source; ErrErrorsNotFound for an
// empty table, or the random source's error.
[[nodiscard]] Result<std::shared_ptr<const MCError>> GetRandomError(const ErrorTable& table);

// From the redirect-flow table: server error; access denied "the client canceled
// the authentication"; access denied "the client does not agree to pass personal data".
[[nodiscard]] Result<std::shared_ptr<const MCError>> GetDIRandomError();

// Variant standart: server error or access denied "the client canceled the
// authentication"; the other variants: always the server error.
[[nodiscard]] Result<std::shared_ptr<const MCError>> GetSIRandomError(config::OperatorVariant variant);

}  // namespace mno::mcerror
