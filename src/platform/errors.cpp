/*
 * Turns a system error code into log text. On Windows the code is first reduced to its portable
 * condition, and a fixed table supplies the wording for the conditions it lists; whatever the
 * table does not cover falls through to the code's own message. Elsewhere the table is not
 * compiled and that message is used directly.
 */
#include "platform/errors.h"

#include <system_error>

namespace mno::platform {

#ifdef _WIN32
namespace {

// Returns string literals, so the pointer stays valid for good; nullptr tells ErrorText to fall
// back to the code's own message.
const char* PosixText(std::errc e) {
    switch (e) {
        case std::errc::address_in_use:
            return "Address already in use";
        case std::errc::address_not_available:
            return "Cannot assign requested address";
        case std::errc::address_family_not_supported:
            return "Address family not supported by protocol";
        case std::errc::permission_denied:
            return "Permission denied";
        case std::errc::connection_refused:
            return "Connection refused";
        case std::errc::connection_reset:
            return "Connection reset by peer";
        case std::errc::connection_aborted:
            return "Software caused connection abort";
        case std::errc::timed_out:
            return "Connection timed out";
        case std::errc::network_unreachable:
            return "Network is unreachable";
        case std::errc::host_unreachable:
            return "No route to host";
        case std::errc::not_connected:
            return "Transport endpoint is not connected";
        case std::errc::too_many_files_open:
            return "Too many open files";
        case std::errc::no_buffer_space:
            return "No buffer space available";
        case std::errc::invalid_argument:
            return "Invalid argument";
        case std::errc::broken_pipe:
            return "Broken pipe";
        case std::errc::operation_canceled:
            return "Operation canceled";
        case std::errc::no_such_file_or_directory:
            return "No such file or directory";
        default:
            return nullptr;
    }
}

}  // namespace
#endif

std::string ErrorText(const boost::system::error_code& ec) {
#ifdef _WIN32
    // Maps a native code to its portable equivalent: WSAEADDRINUSE (10048) becomes address_in_use,
    // which the table words as "Address already in use".
    const boost::system::error_condition cond = ec.default_error_condition();
    // Only generic-category values are errno numbers; without this check an equal number from
    // another category would pick an unrelated text.
    if (cond.category() == boost::system::generic_category()) {
        if (const char* text = PosixText(static_cast<std::errc>(cond.value()))) return text;
    }
#endif
    return ec.message();
}

}  // namespace mno::platform
