/*
 * Checks how the agent's ini file becomes a ConfigGlobal and how its text values are then
 * interpreted. ReadConfigFrom returns the values together with an error text that is empty on
 * success, so tests check the error before they trust the fields. Values stay raw strings: IsOn
 * decides later whether a switch is set, and SplitList cuts lists at their commas.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/config.h"

namespace dorvane {
namespace {

// Binary mode writes the bytes exactly as given. Each call makes a new file, named by process id
// and counter.
std::string WriteTemp(const std::string& text) {
  static int n = 0;
  auto path = std::filesystem::temp_directory_path() /
              ("cfg_test_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + ".ini");
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

TEST(ReadConfig, ReadsEveryKeyOfTheUnnamedSectionOnly) {
  // The [other] section comes last and repeats two keys with different values. A reader that
  // ignored sections would end with the name "not-this-one" and execprotection "0", and fail
  // below.
  std::string path = WriteTemp(
      "apiurl=https://console.example:8443/base\n"
      "name=web-01\n"
      "key=K3y\n"
      "execprotection=1\nkernelprotection=0\ndeletefileprotection=1\nwritefileprotection=1\n"
      "dllprotection=\nptraceprotection=1\nmountprotection=1\nbpfprotection=1\n"
      "protecteddirs=/etc,/usr/bin\nexcludeddirs=/var/log, /tmp\n"
      "excludedfiles=passwd\nparentsuspect=nginx,apache2\necludedbins=/usr/bin/python3\n"
      "dbaccess=mysqld\nnoscript=1\ndlopenfile=/lib/x86_64-linux-gnu/libc.so.6\n"
      "memfd=1\ndocker=0\nprocfile=dpkg\nbannedcom=nc,ncat\nprotproc=Dorvane,sshd\n"
      "bpfprog=bpftool\n"
      "[other]\nname=not-this-one\nexecprotection=0\n");
  ConfigResult r = ReadConfigFrom(path);
  ASSERT_EQ(r.error, "");
  const ConfigGlobal& c = r.value;
  EXPECT_EQ(c.apiUrl, "https://console.example:8443/base");
  EXPECT_EQ(c.agentname, "web-01");
  EXPECT_EQ(c.PrivateKey, "K3y");
  EXPECT_EQ(c.shouldexec, "1");
  EXPECT_EQ(c.shouldkernel, "0");
  EXPECT_EQ(c.shoulddelete, "1");
  EXPECT_EQ(c.shouldwrite, "1");
  // A key present with nothing after the equals sign is no error and reads as empty, the same as
  // an absent key.
  EXPECT_EQ(c.shoulddll, "");
  EXPECT_EQ(c.shouldptrace, "1");
  EXPECT_EQ(c.shouldmount, "1");
  // One key feeds both the BPF-use and the database-access switch.
  EXPECT_EQ(c.shouldbpf, "1");
  EXPECT_EQ(c.shoulddb, "1");
  EXPECT_EQ(c.protecteddirs, "/etc,/usr/bin");
  EXPECT_EQ(c.excludeddirs, "/var/log, /tmp");
  EXPECT_EQ(c.excludedfiles, "passwd");
  EXPECT_EQ(c.parentsuspect, "nginx,apache2");
  // Filled from the key "ecludedbins", the spelling the reader looks up; correcting it on one side
  // only would leave this list empty.
  EXPECT_EQ(c.excludedbins, "/usr/bin/python3");
  EXPECT_EQ(c.dbaccess, "mysqld");
  EXPECT_EQ(c.noscript, "1");
  EXPECT_EQ(c.dlopenfile, "/lib/x86_64-linux-gnu/libc.so.6");
  EXPECT_EQ(c.shouldmem, "1");
  EXPECT_EQ(c.docker, "0");
  EXPECT_EQ(c.procfile, "dpkg");
  EXPECT_EQ(c.bannedcom, "nc,ncat");
  EXPECT_EQ(c.protproc, "Dorvane,sshd");
  EXPECT_EQ(c.bpfprog, "bpftool");
}

TEST(ReadConfig, KeysAreExactAndAbsentKeysAreEmpty) {
  // "excludedbins" is not the deployed spelling; "Name" is not "name".
  ConfigResult r = ReadConfigFrom(WriteTemp("excludedbins=/bin/x\nName=upper\n"));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.value.excludedbins, "");
  EXPECT_EQ(r.value.agentname, "");
  // An empty list value still yields one empty entry, so a caller can't take the entry count as
  // the number of configured items.
  EXPECT_EQ(SplitList(r.value.excludedbins), std::vector<std::string>{""});
}

TEST(ReadConfig, LongLinesAreNotSplit) {
  std::string dirs;
  // Builds 649 characters: 10 entries of 9, 50 entries of 10 and 59 commas. The name on the
  // following line shows that parsing resumes at the right place after the long one.
  for (int i = 0; i < 60; ++i) dirs += (i ? "," : "") + std::string("/srv/dir") + std::to_string(i);
  ConfigResult r = ReadConfigFrom(WriteTemp("protecteddirs=" + dirs + "\nname=after\n"));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.value.protecteddirs, dirs);
  EXPECT_EQ(r.value.agentname, "after");
}

TEST(ReadConfig, FailuresCarryTheReason) {
  ConfigResult missing = ReadConfigFrom("/nonexistent/securitydb");
  EXPECT_EQ(missing.error, "open /nonexistent/securitydb: No such file or directory");
  std::string bad = WriteTemp("name=a\nthis line has no equals sign\n");
  ConfigResult syntax = ReadConfigFrom(bad);
  // Lines count from 1, and the valid first line doesn't hide the error in the second.
  EXPECT_EQ(syntax.error, bad + ": syntax error on line 2");
}

TEST(Switch, OnlyTheTextOneIsOn) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"0", false}, {"", false}, {"true", false},
               {"yes", false}, {"11", false}, {" 1", false}, {"1 ", false}};
  // The comparison is with the whole text, neither trimmed nor read as a number, so "11" and " 1"
  // are both off.
  for (const auto& c : cases) EXPECT_EQ(IsOn(c.value), c.on) << '"' << c.value << '"';
}

TEST(List, SplitKeepsBlanksAndEmptyEntries) {
  using V = std::vector<std::string>;
  struct Case {
    const char* value;
    V entries;
  } cases[] = {
      {"", V{""}},
      {"a", V{"a"}},
      {"a,b", V{"a", "b"}},
      {"/var/log, /tmp", V{"/var/log", " /tmp"}},
      {"a,,b", V{"a", "", "b"}},
      {"a,", V{"a", ""}},
      {",", V{"", ""}},
  };
  // A value with n commas gives n + 1 entries: "a,,b" has two commas and gives three, the middle
  // one empty.
  for (const auto& c : cases) EXPECT_EQ(SplitList(c.value), c.entries) << '"' << c.value << '"';
}

}  // namespace
}  // namespace dorvane
