/*
 * Wraps an error in a new node that shares the cause's node, so the chain walk can still match it
 * by address.
 */
#include "common/error.h"

namespace mno {

Error Error::Wrap(std::string_view prefix, const Error& cause, std::string_view suffix) {
    std::string message;
    message.reserve(prefix.size() + cause.Message().size() + suffix.size());
    message.append(prefix).append(cause.Message()).append(suffix);
    return Error(std::make_shared<const ErrorNode>(std::move(message), cause.Node()));
}

bool Error::Is(const Error& target) const {
    for (const ErrorNode* n = node_.get(); n != nullptr; n = n->Cause().get()) {
        // Errors made by separate New calls never match, even with equal text.
        if (n == target.node_.get()) return true;
    }
    return false;
}

}  // namespace mno
