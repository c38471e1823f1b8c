#include "support/log_capture.h"

#include <boost/json/parse.hpp>

namespace mno::testsupport {

void CaptureSink::Write(std::string_view line) {
    const auto v = boost::json::parse(line).as_object();
    LogLine l{std::string(v.at("level").as_string()), std::string(v.at("msg").as_string()),
              std::string(line)};
    {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(l));
    }
    if (onWrite) onWrite();
}

std::vector<LogLine> CaptureSink::Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::vector<std::string> CaptureSink::Messages() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(l.msg);
    return out;
}

std::size_t CaptureSink::Count(std::string_view level, std::string_view msg) const {
    std::size_t n = 0;
    for (const auto& l : Lines()) n += l.level == level && l.msg == msg;
    return n;
}

bool CaptureSink::Contains(std::string_view text) const {
    for (const auto& l : Lines()) {
        if (l.msg.find(text) != std::string::npos) return true;
    }
    return false;
}

CapturedLogger CaptureLog(logger::Level level) {
    auto sink = std::make_shared<CaptureSink>();
    return {sink, std::make_shared<logger::Logger>(level, sink)};
}

}  // namespace mno::testsupport
