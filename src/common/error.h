// Error values with a cause chain, and Result<T>.
//
// An Error is a shared, immutable node: a message and an optional cause. A
// wrapping error's message is its context text with the cause's message filled
// in, as in "crypt, EncryptJWE, create encrypter, err: <cause>". Package error
// values (ErrInvalidJWE, ...) are unique nodes; Is() walks the chain and
// compares nodes by identity. Error kinds with extra data (the protocol error
// of mcerror) derive from ErrorNode and are found with As<T>().
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace mno {

class ErrorNode {
  public:
    explicit ErrorNode(std::string message, std::shared_ptr<const ErrorNode> cause = nullptr)
        : message_(std::move(message)), cause_(std::move(cause)) {}
    virtual ~ErrorNode() = default;

    const std::string& Message() const { return message_; }
    const std::shared_ptr<const ErrorNode>& Cause() const { return cause_; }

  private:
    std::string message_;
    std::shared_ptr<const ErrorNode> cause_;
};

class Error {
  public:
    // A new error with a fixed message and no cause.
    static Error New(std::string message) {
        return Error(std::make_shared<const ErrorNode>(std::move(message)));
    }

    // Wraps cause: the message is prefix, the cause's message, then suffix
    // (Go's fmt.Errorf("prefix%wsuffix", cause)); the cause stays in the chain.
    [[nodiscard]] static Error Wrap(std::string_view prefix, const Error& cause,
                                    std::string_view suffix = {});

    // Adopts a node of a derived kind.
    explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

    const std::string& Message() const { return node_->Message(); }
    const std::shared_ptr<const ErrorNode>& Node() const { return node_; }

    // True when target's node is this error or any error of its chain.
    [[nodiscard]] bool Is(const Error& target) const;

    // The first node of the chain (this error first) of kind T, or nullptr.
    template <class T>
    const T* As() const {
        for (const ErrorNode* n = node_.get(); n != nullptr; n = n->Cause().get()) {
            if (const auto* t = dynamic_cast<const T*>(n)) return t;
        }
        return nullptr;
    }

  private:
    std::shared_ptr<const ErrorNode> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}
[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
    return std::unexpected<Error>(Error::New(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& cause,
                                                     std::string_view suffix = {}) {
    return std::unexpected<Error>(Error::Wrap(prefix, cause, suffix));
}

}  // namespace mno

#define MNO_CONCAT_INNER(a, b) a##b
#define MNO_CONCAT(a, b) MNO_CONCAT_INNER(a, b)

// MNO_TRY(lhs, expr): evaluates expr (a Result); on failure returns its error
// from the enclosing function, otherwise moves the value into lhs, which may be
// a declaration ("auto x").
#define MNO_TRY(lhs, expr)                                                           \
    auto MNO_CONCAT(mno_try_, __LINE__) = (expr);                                    \
    if (!MNO_CONCAT(mno_try_, __LINE__))                                             \
        return ::std::unexpected(std::move(MNO_CONCAT(mno_try_, __LINE__)).error()); \
    lhs = std::move(*MNO_CONCAT(mno_try_, __LINE__))

// MNO_TRY_STATUS(expr): for a Status; returns its error on failure.
#define MNO_TRY_STATUS(expr)                                                        \
    do {                                                                            \
        auto mno_status_ = (expr);                                                  \
        if (!mno_status_) return ::std::unexpected(std::move(mno_status_).error()); \
    } while (0)

// The same two for coroutines.
#define MNO_CO_TRY(lhs, expr)                                                           \
    auto MNO_CONCAT(mno_try_, __LINE__) = (expr);                                       \
    if (!MNO_CONCAT(mno_try_, __LINE__))                                                \
        co_return ::std::unexpected(std::move(MNO_CONCAT(mno_try_, __LINE__)).error()); \
    lhs = std::move(*MNO_CONCAT(mno_try_, __LINE__))

// The same with context: on failure the error is wrapped as prefix + cause
// (Error::Wrap), so each layer adds its step to the trail.
#define MNO_TRY_WRAP(lhs, expr, prefix)                                                      \
    auto MNO_CONCAT(mno_try_, __LINE__) = (expr);                                            \
    if (!MNO_CONCAT(mno_try_, __LINE__))                                                     \
        return ::mno::FailWrap((prefix), std::move(MNO_CONCAT(mno_try_, __LINE__)).error()); \
    lhs = std::move(*MNO_CONCAT(mno_try_, __LINE__))

#define MNO_TRY_STATUS_WRAP(expr, prefix)                                                   \
    do {                                                                                    \
        auto mno_status_ = (expr);                                                          \
        if (!mno_status_) return ::mno::FailWrap((prefix), std::move(mno_status_).error()); \
    } while (0)

#define MNO_CO_TRY_WRAP(lhs, expr, prefix)                                                      \
    auto MNO_CONCAT(mno_try_, __LINE__) = (expr);                                               \
    if (!MNO_CONCAT(mno_try_, __LINE__))                                                        \
        co_return ::mno::FailWrap((prefix), std::move(MNO_CONCAT(mno_try_, __LINE__)).error()); \
    lhs = std::move(*MNO_CONCAT(mno_try_, __LINE__))

#define MNO_CO_TRY_STATUS(expr)                                                        \
    do {                                                                               \
        auto mno_status_ = (expr);                                                     \
        if (!mno_status_) co_return ::std::unexpected(std::move(mno_status_).error()); \
    } while (0)
