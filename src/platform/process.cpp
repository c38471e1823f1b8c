#include "platform/process.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#ifdef _WIN32
#include <malloc.h>
#include <psapi.h>
#include <windows.h>

#include <bit>
#elif defined(__linux__)
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#ifndef _WIN32
extern char** environ;  // POSIX: the process environment (unistd.h declares it only with _GNU_SOURCE)
#endif

namespace mno::platform {

#ifdef _WIN32
namespace {

// FILETIME counts 100-nanosecond intervals; as a point in time, since 1601-01-01 UTC.
double FileTimeSeconds(const FILETIME& ft) {
    const auto ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<double>(ticks) / 1e7;
}
constexpr double kFileTimeToUnixEpoch = 11644473600.0;

}  // namespace

ProcessStats ReadProcessStats() {
    ProcessStats s;
    HANDLE self = GetCurrentProcess();
    FILETIME created{}, exited{}, kernel{}, user{};
    if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
        s.cpuSeconds = FileTimeSeconds(kernel) + FileTimeSeconds(user);
        s.startTimeSeconds = FileTimeSeconds(created) - kFileTimeToUnixEpoch;
    }
    PROCESS_MEMORY_COUNTERS mem{};
    mem.cb = sizeof mem;
    if (K32GetProcessMemoryInfo(self, &mem, sizeof mem))
        s.residentBytes = static_cast<double>(mem.WorkingSetSize);
    // The virtual size: the part of the user address space that is reserved or committed.
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status))
        s.virtualBytes = static_cast<double>(status.ullTotalVirtual - status.ullAvailVirtual);
    // Kernel handles stand for file descriptors; a process may hold up to 2^24 of them.
    DWORD handles = 0;
    if (GetProcessHandleCount(self, &handles)) s.openFds = static_cast<double>(handles);
    s.maxFds = 16777216.0;
    return s;
}

unsigned AvailableCores() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    }
    const unsigned hc = std::thread::hardware_concurrency();
    return hc == 0 ? 1 : hc;
}

#elif defined(__linux__)
namespace {

double BootTimeSeconds() {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            double v = 0;
            in >> v;
            return v;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return 0;
}

}  // namespace

ProcessStats ReadProcessStats() {
    ProcessStats s;
    static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    static const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
    static const double bootTime = BootTimeSeconds();

    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (const auto f = ParseProcStat(stat, ticks, pageSize, bootTime, &s.error)) {
        s.cpuSeconds = f->cpuSeconds;
        s.startTimeSeconds = f->startTimeSeconds;
        s.virtualBytes = f->virtualBytes;
        s.residentBytes = f->residentBytes;
    }
    if (DIR* d = opendir("/proc/self/fd")) {
        double n = 0;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
        s.openFds = n - 1;  // the directory stream itself
    }
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) s.maxFds = static_cast<double>(rl.rlim_cur);
    return s;
}

// The cgroup quota of this process, from the files the kernel shows.
unsigned QuotaCores() {
    std::ifstream in("/proc/self/cgroup");
    std::stringstream text;
    text << in.rdbuf();
    return CgroupQuotaCores(text.str(), "/sys/fs/cgroup");
}

unsigned AvailableCores() {
    unsigned n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    // A container's CPU quota limits the process as much as its affinity does.
    if (const unsigned quota = QuotaCores(); quota > 0 && quota < n) n = quota;
    return n;
}

#else

// macOS and other POSIX systems: CPU time and the descriptor limit; the start
// time is when the statistics were first read (start-up registers the metrics).
ProcessStats ReadProcessStats() {
    ProcessStats s;
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        s.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) s.maxFds = static_cast<double>(rl.rlim_cur);
    static const double start =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    s.startTimeSeconds = start;
    return s;
}

unsigned AvailableCores() {
    const unsigned hc = std::thread::hardware_concurrency();
    return hc == 0 ? 1 : hc;
}

#endif

namespace {

// A quota over a period as whole CPUs, rounded up; 0 for none or nonsense.
unsigned CoresOf(double quota, double period) {
    if (!(quota > 0) || !(period > 0)) return 0;
    const double cores = std::ceil(quota / period);
    return cores >= 4096 ? 4096 : static_cast<unsigned>(cores);
}

}  // namespace

unsigned CgroupQuotaCores(std::string_view procCgroup, const std::string& root) {
    // Lines are "hierarchy:controllers:path"; v2's hierarchy is 0 with no controllers.
    std::string v2Path;
    std::string v1Path;
    bool v2 = false;
    bool v1 = false;
    while (!procCgroup.empty()) {
        const auto end = procCgroup.find('\n');
        const std::string_view line = procCgroup.substr(0, end);
        procCgroup = end == std::string_view::npos ? std::string_view() : procCgroup.substr(end + 1);
        const auto a = line.find(':');
        const auto b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(a + 1, b - a - 1);
        const std::string_view path = line.substr(b + 1);
        if (line.substr(0, a) == "0" && controllers.empty()) {
            v2 = true;
            v2Path = path;
            continue;
        }
        for (std::string_view rest = controllers; !rest.empty();) {
            const auto comma = rest.find(',');
            if (rest.substr(0, comma) == "cpu") {
                v1 = true;
                v1Path = path;
                break;
            }
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    if (v2) {
        std::ifstream max(root + v2Path + "/cpu.max");
        std::string quota;
        double period = 0;
        if (max >> quota >> period)
            return quota == "max" ? 0 : CoresOf(std::strtod(quota.c_str(), nullptr), period);
    }
    if (v1) {
        // The group itself under any of the controller's usual mount names first, then the mounts' roots.
        for (const bool atRoot : {false, true}) {
            for (const char* mount : {"/cpu", "/cpu,cpuacct", "/cpuacct,cpu"}) {
                const std::string dir = root + mount + (atRoot ? std::string() : v1Path);
                std::ifstream quotaFile(dir + "/cpu.cfs_quota_us");
                std::ifstream periodFile(dir + "/cpu.cfs_period_us");
                double quota = 0;
                double period = 0;
                if (quotaFile >> quota && periodFile >> period) return CoresOf(quota, period);  // -1: none
            }
        }
    }
    return 0;
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#elif defined(_WIN32)
    _heapmin();
#endif
}

std::vector<std::string> EnvironmentNames() {
#ifdef _WIN32
    char** entries = _environ;
#else
    char** entries = environ;
#endif
    std::vector<std::string> names;
    for (char** e = entries; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // Windows keeps per-drive directories as "=C:=C:\..." entries: the name starts after the first
        // character.
        const auto eq = entry.find('=', 1);
        names.emplace_back(entry.substr(0, eq));
    }
    return names;
}

std::optional<StatFields> ParseProcStat(std::string_view stat, double ticks, double pageSize, double bootTime,
                                        std::string* why) {
    const auto fail = [why](std::string text) -> std::optional<StatFields> {
        if (why != nullptr) *why = std::move(text);
        return std::nullopt;
    };
    // The fields after the command name, which is in parentheses and may hold
    // spaces and parentheses of its own: the last ")" ends it.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 > stat.size())
        return fail("/proc/self/stat has no command name");
    std::string_view rest = stat.substr(close + 2);
    // Field 3 (state) is the first here; utime is 14, stime 15, starttime 22, vsize 23, rss 24.
    double fields[22] = {};
    for (int i = 0; i < 22; ++i) {
        const auto end = rest.find(' ');
        const std::string_view field = rest.substr(0, end);
        if (field.empty()) return fail("/proc/self/stat is cut short at field " + std::to_string(i + 3));
        if (i >= 11) {
            const auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), fields[i]);
            if (ec != std::errc() || p != field.data() + field.size()) {
                return fail("/proc/self/stat field " + std::to_string(i + 3) +
                            " is not a number: " + std::string(field.substr(0, 32)));
            }
        }
        if (end == std::string_view::npos) {
            if (i < 21) return fail("/proc/self/stat is cut short at field " + std::to_string(i + 4));
            break;
        }
        rest.remove_prefix(end + 1);
    }
    StatFields f;
    f.cpuSeconds = (fields[11] + fields[12]) / ticks;
    f.startTimeSeconds = bootTime + fields[19] / ticks;
    f.virtualBytes = fields[20];
    f.residentBytes = fields[21] * pageSize;
    return f;
}

}  // namespace mno::platform
