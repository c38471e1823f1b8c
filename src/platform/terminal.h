// The process's terminal (its console on Windows): stop requests and the standard streams.
#pragma once

#include <functional>
#include <string_view>

namespace mno::platform {

// Hands the console's stop requests to onStop, with the signal number that
// stands for each: on Windows Ctrl-C gives SIGINT; Ctrl-Break, closing the
// console window, log-off and system shutdown give SIGTERM. onStop runs on the
// thread that the system starts for the event and must return at once. For the
// events after which Windows ends the process as soon as the handler returns
// (close, log-off, shutdown), the handler does not return: the orderly stop
// runs and the process ends when main returns. Elsewhere there is nothing to
// watch: SIGINT and SIGTERM are real signals (Asio's signal_set takes them).
// Call once, at start-up.
void WatchConsoleStop(std::function<void(int signal)> onStop);

// The signal number that a Windows console control event (CTRL_C_EVENT, ...)
// stands for; 0 for an event that asks for no stop.
int ConsoleEventSignal(unsigned long event);

// Makes standard output and standard error binary where the C runtime would
// otherwise turn "\n" into "\r\n" (Windows): the log is the same bytes
// everywhere. Call before the first write.
void PrepareStandardStreams();

// Writes all of data to standard output (fd 1 elsewhere, the standard output
// handle on Windows), one system call per piece the system accepts; false on
// a write error. A single call writes a whole log line, so that lines of
// concurrent callers never interleave.
bool WriteStdout(std::string_view data);

}  // namespace mno::platform
