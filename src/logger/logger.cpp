#include "logger/logger.h"

#include <chrono>
#include <cstdio>

#include "common/json_writer.h"
#include "common/text.h"
#include "platform/terminal.h"

namespace mno::logger {
namespace {

constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

class StdoutSink final : public Sink {
  public:
    // One write per line: lines from concurrent callers never interleave.
    void Write(std::string_view line) override { platform::WriteStdout(line); }
};

}  // namespace

Logger::Logger(Level threshold, std::shared_ptr<Sink> sink)
    : threshold_(threshold), sink_(sink ? std::move(sink) : std::make_shared<StdoutSink>()) {}

std::string FormatLine(Level level, std::string_view msg, std::string_view time, std::string_view extra) {
    std::string line;
    line.reserve(msg.size() + extra.size() + 64);
    line += "{\"level\":\"";
    line += kLevelNames[static_cast<int>(level)];
    line += "\",\"msg\":";
    json::AppendString(line, msg);
    line += ",\"time\":\"";
    line += time;
    line += '"';
    if (!extra.empty()) {
        line += ',';
        line += extra;
    }
    line += '}';
    return line;
}

void Logger::Log(Level level, std::string_view msg) const {
    LogWith(level, msg, {});
}

void Logger::LogWith(Level level, std::string_view msg, std::string_view extra) const {
    if (!Enabled(level)) return;
    std::string line = FormatLine(level, msg, text::FormatRFC3339(std::chrono::system_clock::now()), extra);
    line += '\n';
    sink_->Write(line);
}

std::optional<Level> LevelNamed(std::string_view text) {
    const std::string l = text::ToLower(text);
    if (l == "panic") return Level::Panic;
    if (l == "fatal") return Level::Fatal;
    if (l == "error") return Level::Error;
    if (l == "warn" || l == "warning") return Level::Warning;
    if (l == "info") return Level::Info;
    if (l == "debug") return Level::Debug;
    if (l == "trace") return Level::Trace;
    return std::nullopt;
}

Level ParseLevel(std::string_view text) {
    return LevelNamed(text).value_or(Level::Debug);
}

std::shared_ptr<Logger> NewLogger(const Config& config) {
    return std::make_shared<Logger>(ParseLevel(config.Level));
}

}  // namespace mno::logger
