/*
 * Builds each message as a complete string and hands it straight to write(2), past stdio's
 * buffers. The printf-style functions format through VSprintf first and then join the plain ones,
 * and the fatal pair ends in ExitNow.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace dorvane {
namespace {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing stderr/stdout
    }
    // A short write leaves the rest in data for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string VSprintf(const char* fmt, va_list ap) {
  // The measuring pass uses up its argument list, so it runs on a copy and ap stays fresh for the
  // second pass.
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  // One extra byte takes vsnprintf's terminating NUL, which the resize below cuts off again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string LogPrefix(long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Log(std::string_view msg) {
  std::string line = LogPrefix(static_cast<long long>(std::time(nullptr)));
  line.append(msg);
  if (line.back() != '\n') line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = VSprintf(fmt, ap);
  va_end(ap);
  Log(msg);
}

void Out(std::string_view text) {
  // Text still buffered by stdio goes out first, so the output keeps the order of the calls.
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO, text);
}

void ExitNow(int status) {
  // _exit does not flush stdio, so buffered text would be lost without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void Fatal(std::string_view msg) {
  Log(msg);
  ExitNow(1);
}

void Fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = VSprintf(fmt, ap);
  va_end(ap);
  Fatal(msg);
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return s;
}

}  // namespace dorvane
