// A log sink for tests: keeps every line, and each line's level and message.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace mno::testsupport {

struct LogLine {
    std::string level;
    std::string msg;
    std::string raw;  // the whole JSON line
};

// Thread-safe: loggers write from I/O threads while a test reads.
class CaptureSink final : public logger::Sink {
  public:
    void Write(std::string_view line) override;

    std::vector<LogLine> Lines() const;
    std::vector<std::string> Messages() const;
    // How many lines have exactly this level and message.
    std::size_t Count(std::string_view level, std::string_view msg) const;
    // True when some message contains text.
    bool Contains(std::string_view text) const;

    // Called after every line is kept (from the writing thread); set before use.
    std::function<void()> onWrite;

  private:
    mutable std::mutex mu_;  // guards lines_
    std::vector<LogLine> lines_;
};

// A logger at level writing into a new CaptureSink, and the sink.
struct CapturedLogger {
    std::shared_ptr<CaptureSink> sink;
    std::shared_ptr<logger::Logger> logger;
};
CapturedLogger CaptureLog(logger::Level level = logger::Level::Debug);

}  // namespace mno::testsupport
