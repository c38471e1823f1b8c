// How a step reports a failure to the endpoint that answers for it: the error
// and the error point, the text that names where it happened in the log line
// ("handleToken, h.getRequestToken, error: ..."). The endpoint layer hands
// every Failure to one error sender, which logs it once and answers with the
// protocol error found in its chain.
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace mno {

struct Failure {
    Error err;
    std::string_view point;  // a string literal
};

template <class T>
using Outcome = std::expected<T, Failure>;

[[nodiscard]] inline std::unexpected<Failure> FailAt(std::string_view point, Error err) {
    return std::unexpected<Failure>(Failure{std::move(err), point});
}

}  // namespace mno

// MNO_TRY_AT(lhs, expr, point): evaluates expr (a Result); on failure returns
// a Failure at point from the enclosing function, otherwise moves the value
// into lhs. MNO_CO_TRY_AT is the form for coroutines.
#define MNO_TRY_AT(lhs, expr, point)                                                      \
    auto MNO_CONCAT(mno_try_, __LINE__) = (expr);                                         \
    if (!MNO_CONCAT(mno_try_, __LINE__))                                                  \
        return ::mno::FailAt((point), std::move(MNO_CONCAT(mno_try_, __LINE__)).error()); \
    lhs = std::move(*MNO_CONCAT(mno_try_, __LINE__))

#define MNO_CO_TRY_AT(lhs, expr, point)                                                      \
    auto MNO_CONCAT(mno_try_, __LINE__) = (expr);                                            \
    if (!MNO_CONCAT(mno_try_, __LINE__))                                                     \
        co_return ::mno::FailAt((point), std::move(MNO_CONCAT(mno_try_, __LINE__)).error()); \
    lhs = std::move(*MNO_CONCAT(mno_try_, __LINE__))
