// What differs between Linux, Windows and macOS: process statistics, the
// number of cores this process may run on, giving freed memory back, and the
// names in the process environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mno::platform {

struct ProcessStats {
    std::optional<double> cpuSeconds;        // user + system CPU time
    std::optional<double> residentBytes;     // resident set size
    std::optional<double> virtualBytes;      // virtual memory size
    std::optional<double> openFds;           // open file descriptors
    std::optional<double> maxFds;            // soft limit of open file descriptors
    std::optional<double> startTimeSeconds;  // start time since the Unix epoch
    // Why statistics the platform should give are missing (a /proc line that
    // did not read); empty when none are.
    std::string error;
};

// The CPU time, memory sizes and start time of a Linux /proc/<pid>/stat line.
// ticks: clock ticks per second; pageSize in bytes; bootTime: the boot time
// since the Unix epoch. Fails, saying why, for a line that is cut short or
// holds a field that is not a number.
struct StatFields {
    double cpuSeconds = 0;
    double residentBytes = 0;
    double virtualBytes = 0;
    double startTimeSeconds = 0;
};
[[nodiscard]] std::optional<StatFields> ParseProcStat(std::string_view stat, double ticks, double pageSize,
                                                      double bootTime, std::string* why = nullptr);

// Reads the current process's statistics; fields that the platform cannot
// give stay empty. Linux reads /proc; Windows asks the process's own handle
// (CPU times, working set, reserved and committed address space, handle count;
// no handle limit is enforced there, so the limit is the kernel's 2^24 per process); macOS and
// other systems give CPU time, the descriptor limit and the start time only.
ProcessStats ReadProcessStats();

// Cores that this process may use: its CPU affinity where the platform has one,
// cut to the CPUs its cgroup's quota grants on Linux.
unsigned AvailableCores();

// The CPUs a cgroup CPU quota grants, rounded up; 0 when there is none.
// procCgroup is the text of /proc/self/cgroup, root where cgroups are mounted.
// cgroup v2: cpu.max of the process's group. cgroup v1 (and the v1 cpu
// controller of a hybrid set-up): cpu.cfs_quota_us over cpu.cfs_period_us of
// the process's group under the controller's mount, or at the mount's root
// when that group is not there (a container without a cgroup namespace sees
// its own group at the root).
unsigned CgroupQuotaCores(std::string_view procCgroup, const std::string& root);

// Hands the heap's free pages back to the system, so that the resident size
// falls after many records were freed at once (with glibc, freed small blocks
// otherwise stay resident). Takes a few milliseconds, up to some hundreds
// after hundreds of megabytes were freed; a no-op where there is nothing to do.
void ReleaseFreeMemory();

// The name of every variable in the process environment, in its order.
std::vector<std::string> EnvironmentNames();

}  // namespace mno::platform
