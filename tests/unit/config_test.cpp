/*
 * Drives text from temporary INI files through ReadConfigFrom into a ConfigGlobal, then checks the
 * helpers that interpret its fields. Values stay plain strings after parsing: IsOn turns one into
 * a switch, SplitList and EncodeList turn one into list entries, and WantedTasks turns the whole
 * config into task names. Parsing and encoding report failure through an error string, so the
 * tests check that it is empty before they trust the data.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/agent.h"
#include "agent/config.h"

namespace dorvane {
namespace {

// The process id and the counter together keep paths apart, both between calls and between test
// processes running at once. Binary mode writes the line ends exactly as given.
std::string WriteTemp(const std::string& text) {
  static int n = 0;
  auto path = std::filesystem::temp_directory_path() /
              ("cfg_test_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + ".ini");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before a caller reads it.
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// The trailing [other] section repeats two keys with different values, so a reader that ignored
// section headers would end up with "not-this-one" and "0".
TEST(ReadConfig, ReadsEveryKeyOfTheUnnamedSectionOnly) {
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
  const ConfigGlobal& c = r.config;
  EXPECT_EQ(c.apiUrl, "https://console.example:8443/base");
  EXPECT_EQ(c.agentname, "web-01");
  EXPECT_EQ(c.PrivateKey, "K3y");
  EXPECT_EQ(c.shouldexec, "1");
  EXPECT_EQ(c.shouldkernel, "0");
  EXPECT_EQ(c.shoulddelete, "1");
  EXPECT_EQ(c.shouldwrite, "1");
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
  EXPECT_EQ(r.config.excludedbins, "");
  EXPECT_EQ(r.config.agentname, "");
  // An absent list key still splits into one empty entry, so a loop over the result runs once with
  // "" rather than not at all.
  EXPECT_EQ(SplitList(r.config.excludedbins), std::vector<std::string>{""});
}

TEST(ReadConfig, LongLinesAreNotSplit) {
  std::string dirs;
  // Builds a 649-character value. The key on the following line shows that parsing resumes at the
  // real line end.
  for (int i = 0; i < 60; ++i) dirs += (i ? "," : "") + std::string("/srv/dir") + std::to_string(i);
  ConfigResult r = ReadConfigFrom(WriteTemp("protecteddirs=" + dirs + "\nname=after\n"));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.config.protecteddirs, dirs);
  EXPECT_EQ(r.config.agentname, "after");
}

// An open failure gives the path and the system's reason. A syntax error gives the line counted
// from 1, here 2 because "name=a" parsed.
TEST(ReadConfig, FailuresCarryTheReason) {
  ConfigResult missing = ReadConfigFrom("/nonexistent/securitydb");
  EXPECT_EQ(missing.error, "open /nonexistent/securitydb: No such file or directory");
  std::string bad = WriteTemp("name=a\nthis line has no equals sign\n");
  ConfigResult syntax = ReadConfigFrom(bad);
  EXPECT_EQ(syntax.error, bad + ": syntax error on line 2");
}

// The whole text must match: nothing is trimmed and no number is parsed, so " 1" and "11" are both
// off.
TEST(Switch, OnlyTheTextOneIsOn) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"0", false}, {"", false}, {"true", false},
               {"yes", false}, {"11", false}, {" 1", false}, {"1 ", false}};
  for (const auto& c : cases) EXPECT_EQ(IsOn(c.value), c.on) << '"' << c.value << '"';
}

// The entry count is the number of commas plus one: "a,,b" gives three entries and "," gives two
// empty ones.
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
  for (const auto& c : cases) EXPECT_EQ(SplitList(c.value), c.entries) << '"' << c.value << '"';
}

TEST(List, EncodesEntriesPaddedToTheMapWidth) {
  ListEntries two = EncodeList("protproc", "sshd,cron", 15);
  ASSERT_EQ(two.error, "");
  ASSERT_EQ(two.values.size(), 2u);
  EXPECT_EQ(two.values[0], std::string("sshd") + std::string(11, '\0'));
  EXPECT_EQ(two.values[1], std::string("cron") + std::string(11, '\0'));

  // Fifteen letters fill the width exactly, so this value has no terminating NUL and readers must
  // stop at the width.
  ListEntries exact = EncodeList("protproc", "abcdefghijklmno", 15);
  ASSERT_EQ(exact.error, "");
  EXPECT_EQ(exact.values, std::vector<std::string>{"abcdefghijklmno"});

  // The single empty entry of an empty list is encoded too, as 15 zero bytes.
  ListEntries empty = EncodeList("protproc", "", 15);
  ASSERT_EQ(empty.error, "");
  EXPECT_EQ(empty.values, std::vector<std::string>{std::string(15, '\0')});
}

// The second entry is 25 bytes against a width of 24. One bad entry voids the whole list, so even
// "nc", which fits, is not returned.
TEST(List, AnEntryLongerThanTheWidthIsRefusedByName) {
  ListEntries r = EncodeList("bannedcom", "nc,twenty-five-bytes-long!!!", 24);
  EXPECT_TRUE(r.values.empty());
  EXPECT_NE(r.error.find("bannedcom"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("\"twenty-five-bytes-long!!!\""), std::string::npos) << r.error;
}

TEST(StartTable, SwitchesSelectTasksInStartOrder) {
  using V = std::vector<std::string>;
  // With every switch empty, three tasks are still wanted, so they depend on no setting.
  ConfigGlobal none;
  EXPECT_EQ(WantedTasks(none), (V{"DontKill", "TCPUDPLog", "Mensajero"}));

  ConfigGlobal bpf = ReadConfigFrom(WriteTemp("bpfprotection=1\n")).config;
  EXPECT_EQ(WantedTasks(bpf), (V{"DontKill", "TCPUDPLog", "Mensajero", "DBAccess", "DontBPF"}));

  ConfigGlobal bpfYes = ReadConfigFrom(WriteTemp("bpfprotection=yes\n")).config;
  EXPECT_EQ(WantedTasks(bpfYes), (V{"DontKill", "TCPUDPLog", "Mensajero"}));

  ConfigGlobal all = ReadConfigFrom(WriteTemp(
      "execprotection=1\nkernelprotection=1\ndeletefileprotection=1\nwritefileprotection=1\n"
      "dllprotection=1\nptraceprotection=1\nmountprotection=1\nbpfprotection=1\n")).config;
  // Eight keys give twelve tasks: the three unconditional ones, one per key, and a second for
  // bpfprotection. The unconditional ones sit among the others, so the order is not simply fixed
  // tasks first.
  EXPECT_EQ(WantedTasks(all), (V{"WriteFile", "ExecInv", "DontKill", "KernelMonit", "Unlink",
                                 "TCPUDPLog", "DlOpenwatch", "Ptracewatch", "Mensajero",
                                 "DontMOUNT", "DBAccess", "DontBPF"}));
}

}  // namespace
}  // namespace dorvane
