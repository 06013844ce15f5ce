// Log lines, standard-output texts and the fatal exit shared by every task.
#pragma once

#include <string>
#include <string_view>

namespace dorvane {

// One line on standard error: "YYYY/MM/DD HH:MM:SS " (local time) + msg,
// with a line feed appended when msg has none. Written with one write(2) so
// lines of concurrent tasks never interleave.
void Log(std::string_view msg);
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The log prefix for a given moment, exposed so tests can check the layout.
std::string LogPrefix(long long unixSeconds);

// Plain text on standard output, no prefix, no line feed added.
void Out(std::string_view text);

// Logs msg and ends the process with status 1 at once: no destructors, no
// other task is waited for.
[[noreturn]] void Fatal(std::string_view msg);
[[noreturn]] void Fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Ends the process at once with the given status after flushing stdio.
[[noreturn]] void ExitNow(int status);

// printf into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace dorvane
