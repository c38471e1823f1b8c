/*
 * Builds one timestamped line for a fatal error, writes it out and ends the process at once.
 */
#include "helpers/fail_on_error.h"

#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace mno::helpers {

void Fatal(const Error& err, std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    const std::string line =
        fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}: {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message, err.Message());
    std::fwrite(line.data(), 1, line.size(), stderr);
    // _Exit runs no atexit handlers or static destructors and may leave stdio buffers unwritten,
    // so both streams are flushed first.
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(1);
}

void FailOnError(const std::optional<Error>& err, std::string_view message) {
    if (err) Fatal(*err, message);
}

}  // namespace mno::helpers
