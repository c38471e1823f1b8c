#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/terminal.h"

namespace mno::platform {
namespace {

using namespace std::chrono_literals;

// Wine (which runs the Windows build's tests here) leaves a few counters at zero.
bool UnderWine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

TEST(ProcessStatsTest, EveryFieldOfTheFullSetIsPlausible) {
#if !defined(__linux__) && !defined(_WIN32)
    GTEST_SKIP() << "this platform gives a reduced set (CPU time, descriptor limit, start time)";
#endif
    // Some CPU time and a resident megabyte that cannot be optimised away.
    std::vector<char> block(8 << 20);
    volatile char* pages = block.data();  // writes that cannot be optimised away
    unsigned sum = 0;
    const auto until = std::chrono::steady_clock::now() + 50ms;
    while (std::chrono::steady_clock::now() < until) {
        for (std::size_t i = 0; i < block.size(); i += 4096) pages[i] = static_cast<char>(++sum);
    }

    const ProcessStats s = ReadProcessStats();
    ASSERT_TRUE(s.cpuSeconds && s.residentBytes && s.virtualBytes && s.openFds && s.maxFds &&
                s.startTimeSeconds);
    EXPECT_GT(*s.cpuSeconds, 0.01);
    EXPECT_LT(*s.cpuSeconds, 3600.0);
    EXPECT_GT(*s.residentBytes, 8.0 * (1 << 20));
    EXPECT_GE(*s.virtualBytes, 8.0 * (1 << 20));
    EXPECT_GE(*s.maxFds, *s.openFds);
    // The process started within the last hour, not at some epoch offset from it.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(*s.startTimeSeconds, now + 1);
    EXPECT_GT(*s.startTimeSeconds, now - 3600);
}

// A /proc stat line is read without exceptions: a good one gives its fields,
// a damaged one says why instead of leaving the metrics out in silence.
TEST(ProcessStatsTest, StatLineParsedOrRefusedWithItsReason) {
    // pid (comm) state ppid ... utime=14 stime=15 ... starttime=22 vsize=23 rss=24
    const std::string good =
        "4242 (a (b) c) S 1 2 3 4 5 6 7 8 9 10 300 100 0 0 20 0 9 0 5000 123456 789 18446744073709551615";
    const auto f = platform::ParseProcStat(good, 100, 4096, 1'700'000'000);
    ASSERT_TRUE(f);
    EXPECT_DOUBLE_EQ(f->cpuSeconds, 4.0);
    EXPECT_DOUBLE_EQ(f->startTimeSeconds, 1'700'000'050.0);
    EXPECT_DOUBLE_EQ(f->virtualBytes, 123456);
    EXPECT_DOUBLE_EQ(f->residentBytes, 789.0 * 4096);

    const struct {
        std::string line;
        std::string why;
    } bad[] = {
        {"", "no command name"},
        {"4242 (comm)", "no command name"},
        {"4242 (comm) S 1 2 3", "cut short"},
        {"4242 (comm) S 1 2 3 4 5 6 7 8 9 10 x 100 0 0 20 0 9 0 5000 123456 789",
         "field 14 is not a number: x"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.line);
        std::string why;
        EXPECT_FALSE(platform::ParseProcStat(c.line, 100, 4096, 0, &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

TEST(ProcessStatsTest, OpenDescriptorsCountTheStandardStreamsAndAFileMore) {
#if !defined(__linux__) && !defined(_WIN32)
    GTEST_SKIP() << "this platform does not count open descriptors";
#endif
    if (UnderWine())
        GTEST_SKIP() << "Wine does not count a process's handles (GetProcessHandleCount gives 0)";
    const double before = ReadProcessStats().openFds.value_or(0);
    EXPECT_GE(before, 3.0);  // at least the three standard streams
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_GT(ReadProcessStats().openFds.value_or(0), before);
    std::fclose(f);
}

TEST(ProcessStatsTest, CoresAreAtLeastOneAndAtMostTheMachines) {
    const unsigned cores = AvailableCores();
    EXPECT_GE(cores, 1u);
    if (std::thread::hardware_concurrency() > 0) {
        EXPECT_LE(cores, std::thread::hardware_concurrency());
    }
}

// A directory under the system's temporary one, removed afterwards.
class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("mno-platform-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // The directory as UTF-8 text, with "/" separators.
    std::string Utf8() const {
        const auto u8 = path_.generic_u8string();
        return std::string(u8.begin(), u8.end());
    }
    const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The quota of a container or service unit, as cgroup v2 and v1 show it.
TEST(ProcessStatsTest, CgroupQuotaCoresReadsV2AndV1) {
    TempDir dir;
    const std::string root = dir.Utf8();
    const auto put = [&](const std::string& rel, const std::string& text) {
        const auto file = dir.Path() / rel;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text << "\n";
    };
    put("v2/svc/cpu.max", "150000 100000");
    put("v2/none/cpu.max", "max 100000");
    put("cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "300000");
    put("cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000");
    put("cpu/cpu.cfs_quota_us", "50000");  // a container's own group at the mount's root
    put("cpu/cpu.cfs_period_us", "100000");
    put("cpu/unlimited/cpu.cfs_quota_us", "-1");
    put("cpu/unlimited/cpu.cfs_period_us", "100000");

    struct Case {
        const char* procCgroup;
        std::string root;
        unsigned cores;
    };
    const Case cases[] = {
        {"0::/svc\n", root + "/v2", 2},  // 1.5 CPUs, rounded up
        {"0::/none\n", root + "/v2", 0},
        {"0::/missing\n", root + "/v2", 0},
        {"12:memory:/docker/abc\n4:cpuacct,cpu:/docker/abc\n0::/\n", root, 3},  // hybrid: v1's cpu counts
        {"3:cpu,cpuacct:/docker/abc\n", root, 3},
        {"3:cpu:/elsewhere\n", root, 1},  // not under the mount: its root
        {"3:cpu:/unlimited\n", root, 0},
        {"3:cpuset:/x\n5:cpuacct:/x\n", root, 0},  // no cpu controller
        {"", root, 0},
        {"garbage\n::\n", root, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CgroupQuotaCores(c.procCgroup, c.root), c.cores) << c.procCgroup;
    }
}

// Names are UTF-8 bytes on every platform, also outside ASCII (on Windows the
// file system's wide names are converted, not squeezed through the ANSI code page).
TEST(FilesTest, ListsAndOpensNamesAsUtf8) {
    TempDir dir;
    const std::vector<std::string> names = {"mc_kyc_plain.json",
                                            "\xc3\xbc"
                                            "ber.json",
                                            "\xe6\x97\xa5.json", ".hidden.json"};
    for (const auto& n : names) {
        std::ofstream(dir.Path() / std::filesystem::path(std::u8string(n.begin(), n.end()))) << n;
    }

    std::vector<std::string> listed = ListDirectory(dir.Utf8());
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> want = names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want);

    for (const auto& n : names) {
        std::FILE* f = OpenFile(dir.Utf8() + "/" + n, "rb");
        ASSERT_NE(f, nullptr) << n;
        char buf[64] = {};
        const std::size_t got = std::fread(buf, 1, sizeof buf, f);
        std::fclose(f);
        EXPECT_EQ(std::string(buf, got), n);
    }
}

TEST(FilesTest, MissingDirectoryListsNothingAndMissingFileSetsErrno) {
    TempDir dir;
    EXPECT_TRUE(ListDirectory(dir.Utf8() + "/absent").empty());
    errno = 0;
    EXPECT_EQ(OpenFile(dir.Utf8() + "/absent.json", "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(ConsoleTest, ControlEventsMapToTheStopSignals) {
#ifndef _WIN32
    GTEST_SKIP() << "console control events exist only on Windows; SIGINT and SIGTERM are real signals here";
#else
    const struct {
        DWORD event;
        int signal;
    } cases[] = {
        {CTRL_C_EVENT, SIGINT},       {CTRL_BREAK_EVENT, SIGTERM},    {CTRL_CLOSE_EVENT, SIGTERM},
        {CTRL_LOGOFF_EVENT, SIGTERM}, {CTRL_SHUTDOWN_EVENT, SIGTERM}, {7, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ConsoleEventSignal(c.event), c.signal) << "event " << c.event;
#endif
}

// A port in use reads the same everywhere: the listener's fatal line quotes this text.
TEST(ErrorTextTest, SocketErrorsReadAsOnLinux) {
    boost::asio::io_context ioc;
    using boost::asio::ip::tcp;
    tcp::acceptor first(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    tcp::acceptor second(ioc);
    second.open(tcp::v4());
    boost::system::error_code ec;
    second.bind(first.local_endpoint(), ec);
    ASSERT_TRUE(ec);
    EXPECT_EQ(ErrorText(ec), "Address already in use");
    EXPECT_EQ(ErrorText(boost::asio::error::connection_refused), "Connection refused");
}

}  // namespace
}  // namespace mno::platform
