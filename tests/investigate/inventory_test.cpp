#include "investigate/inventory.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace dorvane {
namespace {

TEST(InstalledFiles, LinesBecomeEntriesWithoutTrimming) {
  struct Case {
    const char* output;
    size_t lines;
    std::vector<std::string> in, out;
  } cases[] = {
      {"", 1, {""}, {"/bin/sh"}},
      {"/bin/sh\n/usr/bin/env\n", 3, {"/bin/sh", "/usr/bin/env", ""}, {"/bin", "/bin/s"}},
      {"/bin/sh\n/usr/bin/env", 2, {"/bin/sh", "/usr/bin/env"}, {""}},
      {" /opt/x \n/opt/y\r\n", 3, {" /opt/x ", "/opt/y\r", ""}, {"/opt/x", "/opt/y"}},
      {"/a\n/a\n/b", 3, {"/a", "/b"}, {}},
  };
  for (const auto& c : cases) {
    InstalledFiles f = BuildInstalledFiles(c.output);
    SCOPED_TRACE(c.output);
    EXPECT_EQ(f.lines, c.lines);
    for (const auto& p : c.in) EXPECT_TRUE(IsInstalled(f, p)) << p;
    for (const auto& p : c.out) EXPECT_FALSE(IsInstalled(f, p)) << p;
  }
}

TEST(InstalledFiles, SurvivesBeingMoved) {
  // Short paths sit inside std::string itself; the index must not point there.
  InstalledFiles a = BuildInstalledFiles("/a\n/b");
  InstalledFiles b = std::move(a);
  InstalledFiles c;
  c = std::move(b);
  EXPECT_TRUE(IsInstalled(c, "/a"));
  EXPECT_TRUE(IsInstalled(c, "/b"));
}

TEST(Inventory, CommandsAreExact) {
  EXPECT_EQ(InventoryCommand(true), (std::vector<std::string>{"/usr/bin/rpm", "-qla"}));
  EXPECT_EQ(InventoryCommand(false),
            (std::vector<std::string>{"bash", "-c", "dpkg-query -W -f='${Package}\n' | xargs dpkg -L"}));
}

TEST(CaptureOutput, TakesStdoutOnlyAndToleratesFailures) {
  EXPECT_EQ(CaptureOutput({"bash", "-c", "echo out; echo err >&2; exit 3"}), "out\n");
  EXPECT_EQ(CaptureOutput({"/nonexistent/program"}), "");
  std::string big = CaptureOutput({"bash", "-c", "head -c 1000000 /dev/zero"});
  EXPECT_EQ(big.size(), 1000000u);
}

// The suite runs on Debian, where dpkg is always there; an rpm binary
// installed beside it changes which inventory the agent picks, not what the
// dpkg one finds.
TEST(CaptureOutput, DpkgInventoryListsThisSystemsShell) {
  ASSERT_EQ(std::system("command -v dpkg-query >/dev/null 2>&1"), 0) << "no dpkg-query on this Debian host";
  InstalledFiles f = BuildInstalledFiles(CaptureOutput(InventoryCommand(false)));
  EXPECT_GT(f.lines, 1000u);
  EXPECT_TRUE(IsInstalled(f, "/bin/bash") || IsInstalled(f, "/usr/bin/bash"));
}

}  // namespace
}  // namespace dorvane
