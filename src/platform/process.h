// What differs between Linux, Windows and macOS: process statistics and the
// number of cores this process may run on.
#pragma once

#include <optional>

namespace mno::platform {

struct ProcessStats {
    std::optional<double> cpuSeconds;      // user + system CPU time
    std::optional<double> residentBytes;   // resident set size
    std::optional<double> virtualBytes;    // virtual memory size
    std::optional<double> openFds;         // open file descriptors
    std::optional<double> maxFds;          // soft limit of open file descriptors
    std::optional<double> startTimeSeconds;  // start time since the Unix epoch
};

// Reads the current process's statistics; fields that the platform cannot
// give stay empty (Linux reads /proc; elsewhere a reduced set).
ProcessStats ReadProcessStats();

// Cores that this process may run on (its CPU affinity where the platform has one).
unsigned AvailableCores();

}  // namespace mno::platform
