// Texts of system errors that reach the log.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace mno::platform {

// The error's message, worded on every platform as the C library words the
// POSIX error it stands for ("Address already in use"). On Windows socket
// errors have codes and texts of their own (and no text at all under Wine);
// those with a POSIX counterpart take its wording, so that the log reads the
// same as on Linux. Other errors keep their own message.
std::string ErrorText(const boost::system::error_code& ec);

}  // namespace mno::platform
