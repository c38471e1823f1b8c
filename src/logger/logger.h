// The service log: one JSON object per line on standard output.
//
// Each line has the keys "level", "msg" and "time" in this order; "time" is
// the local time in RFC 3339 with whole seconds. A failure's line may carry
// more members after "time" (the check that failed and what it compared). Lines are written
// whole with one write call, so concurrent callers never interleave. Safe to
// use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace mno::logger {

enum class Level : std::uint8_t { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

struct Config {
    std::string Level;  // LOG_LEVEL
};

// Where finished lines go; the default writes to standard output.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void Write(std::string_view line) = 0;
};

class Logger {
  public:
    explicit Logger(Level threshold, std::shared_ptr<Sink> sink = nullptr);

    bool Enabled(Level level) const { return level <= threshold_; }
    Level Threshold() const { return threshold_; }

    void Log(Level level, std::string_view msg) const;
    // extra: JSON members without braces, written after "time" (empty: none).
    void LogWith(Level level, std::string_view msg, std::string_view extra) const;

    template <class... Args>
    void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
        if (Enabled(Level::Error)) Log(Level::Error, fmt::format(f, std::forward<Args>(args)...));
    }
    template <class... Args>
    void Warnf(fmt::format_string<Args...> f, Args&&... args) const {
        if (Enabled(Level::Warning)) Log(Level::Warning, fmt::format(f, std::forward<Args>(args)...));
    }
    template <class... Args>
    void Infof(fmt::format_string<Args...> f, Args&&... args) const {
        if (Enabled(Level::Info)) Log(Level::Info, fmt::format(f, std::forward<Args>(args)...));
    }
    template <class... Args>
    void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
        if (Enabled(Level::Debug)) Log(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
    }

  private:
    Level threshold_;
    std::shared_ptr<Sink> sink_;
};

// The level a LOG_LEVEL text names, in any letter case: "panic", "fatal",
// "error", "warn" or "warning", "info", "debug", "trace"; absent for any other
// text, the empty text included.
std::optional<Level> LevelNamed(std::string_view text);

// Threshold from LOG_LEVEL: the level it names, else debug.
Level ParseLevel(std::string_view text);

// A logger writing to standard output with the threshold of config.Level.
std::shared_ptr<Logger> NewLogger(const Config& config);

// The JSON line for one record (without the final line break); extra: JSON
// members without braces written after "time".
std::string FormatLine(Level level, std::string_view msg, std::string_view time, std::string_view extra = {});

}  // namespace mno::logger
