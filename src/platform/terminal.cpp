/*
 * Carries console stop events and standard output to the system, with one implementation for
 * Windows and one for the rest. On Windows WatchConsoleStop stores the callback in StopHandler,
 * and the system later enters OnConsoleEvent, which maps the event with ConsoleEventSignal and
 * calls it. WriteStdout keeps no buffer of its own and loops until the system has taken all bytes.
 */
#include "platform/terminal.h"

#include <csignal>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#else
#include <unistd.h>

#include <cerrno>
#endif

namespace mno::platform {

int ConsoleEventSignal(unsigned long event) {
#ifdef _WIN32
    switch (event) {
        case CTRL_C_EVENT:
            return SIGINT;
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            return SIGTERM;
        default:
            return 0;
    }
#else
    (void)event;
    return 0;
#endif
}

#ifdef _WIN32
namespace {

std::function<void(int)>& StopHandler() {
    static std::function<void(int)> handler;
    return handler;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
    const int signal = ConsoleEventSignal(event);
    if (signal == 0) return FALSE;
    // Called without a check for an empty function, so WatchConsoleStop must be given a callable.
    StopHandler()(signal);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    // Windows ends the process once this returns; the orderly stop ends it first.
    for (;;) Sleep(INFINITE);
}

}  // namespace

void WatchConsoleStop(std::function<void(int)> onStop) {
    // Stored before the registration, since an event may arrive as soon as the system knows the
    // handler.
    StopHandler() = std::move(onStop);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void PrepareStandardStreams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool WriteStdout(std::string_view data) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
    while (!data.empty()) {
        // WriteFile takes a 32-bit length; an uncapped cast would turn 4 GiB into 0.
        const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        DWORD written = 0;
        if (!WriteFile(out, data.data(), chunk, &written, nullptr) || written == 0) return false;
        data.remove_prefix(written);
    }
    return true;
}

#else

void WatchConsoleStop(std::function<void(int)>) {}

void PrepareStandardStreams() {}

bool WriteStdout(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(1, data.data(), data.size());
        // Interrupted by a signal before any byte went out, so the same piece is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

#endif

}  // namespace mno::platform
