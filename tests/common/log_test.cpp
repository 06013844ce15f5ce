/*
 * Checks the time prefix, the line ending and the fatal exit of the log functions, reading the
 * output back from stderr.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace dorvane {
namespace {

TEST(Log, PrefixIsLocalTimeWithFixedWidths) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned; afterwards old only
  // tells whether TZ was set at all.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(LogPrefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(LogPrefix(1709440205), "2024/03/03 04:30:05 ");
  ::setenv("TZ", "Asia/Tokyo", 1);  // local time, not UTC
  ::tzset();
  EXPECT_EQ(LogPrefix(0), "1970/01/01 09:00:00 ");
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST(Log, OneLineFeedPerLine) {
  testing::internal::CaptureStderr();
  Log("no line feed");
  Log("with line feed\n");
  Logf("%s=%d", "n", 7);
  std::string out = testing::internal::GetCapturedStderr();
  std::regex want(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d no line feed\n)"
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d with line feed\n)"
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d n=7\n)");
  // regex_match must cover the entire output, so a doubled line feed after the second message
  // would fail.
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST(LogDeathTest, FatalLogsAndExitsWithOne) {
  // Runs in a child process, so the exit doesn't end the test run.
  EXPECT_EXIT(Fatalf("database: %s", "locked"), testing::ExitedWithCode(1), "database: locked\n");
}

}  // namespace
}  // namespace dorvane
