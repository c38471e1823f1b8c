/*
 * Keeps fixed tables of catalogue errors and draws a random row from one of them. The getter of
 * each flow picks the table and GetRandomError makes the draw, so a row added to a table takes
 * part in the draws with no other change.
 */
#include "mcerror/random_errors.h"

#include "helpers/random.h"

namespace mno::mcerror {
namespace {

// The cast gives a null pointer when the error's node is not an MCError, so a table may hold
// catalogue errors only.
std::shared_ptr<const MCError> Row(const Error& e) {
    return std::dynamic_pointer_cast<const MCError>(e.Node());
}

constexpr std::string_view kCanceled = "the client canceled the authentication";
constexpr std::string_view kNoConsent = "the client does not agree to pass personal data";

const ErrorTable& DIErrors() {
    // Filled at the first call; the language lets one thread do it while others wait.
    static const ErrorTable table{Row(NewServerError()), Row(NewAccessDenyForbiddenError(kCanceled)),
                                  Row(NewAccessDenyForbiddenError(kNoConsent))};
    return table;
}

const ErrorTable& SIStandartErrors() {
    static const ErrorTable table{Row(NewServerError()), Row(NewAccessDenyForbiddenError(kCanceled))};
    return table;
}

const ErrorTable& SIServerErrors() {
    static const ErrorTable table{Row(NewServerError())};
    return table;
}

}  // namespace

const Error ErrErrorsNotFound = Error::New("errors not found");

Result<std::shared_ptr<const MCError>> GetRandomError(const ErrorTable& table) {
    // Tested before the draw, since an empty table has no valid index.
    if (table.empty()) return Fail(ErrErrorsNotFound);
    MNO_TRY(const std::size_t i, helpers::RandomIndex(table.size()));
    return table[i];
}

Result<std::shared_ptr<const MCError>> GetDIRandomError() {
    return GetRandomError(DIErrors());
}

Result<std::shared_ptr<const MCError>> GetSIRandomError(config::OperatorVariant variant) {
    return GetRandomError(variant == config::OperatorVariant::Standart ? SIStandartErrors()
                                                                       : SIServerErrors());
}

}  // namespace mno::mcerror
