// From a refused file operation in the kernel to an incident at the console,
// with the real agent's two file monitors armed through the console stand-in.
#include <sys/mount.h>

#include "agent_harness.h"

namespace dorvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kRoot = "/srv/file-e2e";

std::string As(const std::string& exeName) {
  return CopyExecutable(FILE_ACTIONS_BIN, "/tmp/file-bin/" + exeName);
}

class FileProtection : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The scratch tree is made before the agent arms: its own name is "/".
    fs::create_directories(kRoot);
    ::mount("none", kRoot.c_str(), "tmpfs", 0, "mode=755");
    fs::create_directories(kRoot + "/etc");
    fs::create_directories(kRoot + "/root");
    std::ofstream(kRoot + "/etc/passwd") << "x";
    std::ofstream(kRoot + "/root/hosts") << "x";
    As("writer");
    product_ = new Product;
    error_ = product_->Start(
        "writefileprotection=1\ndeletefileprotection=1\nprotecteddirs=etc,www\nexcludeddirs=tmp\n"
        "excludedfiles=keep.conf\nprocfile=editor\ndbaccess=mysqld\n",
        {"File protection Running\n", "File (unlink) protection Running\n"});
    if (error_.empty()) error_ = product_->Arm();
  }
  static void TearDownTestSuite() {
    delete product_;
    ::umount2(kRoot.c_str(), MNT_DETACH);
  }
  void SetUp() override { ASSERT_EQ(error_, ""); }

  static std::vector<Row> Incidents() { return AllIncidents(*product_); }
  static Row OneIncident(const std::string& itext) { return test::OneIncident(*product_, itext); }

  static Product* product_;
  static std::string error_;
};
Product* FileProtection::product_ = nullptr;
std::string FileProtection::error_;

TEST_F(FileProtection, ARefusedWriteAndARefusedRenameReachTheConsole) {
  // The actor stays a moment so the agent finds it in /proc.
  setenv("FILE_ACTIONS_LINGER_MS", "2000", 1);
  pid_t writer = Spawn({As("writer"), "open-w", kRoot + "/etc/passwd"});
  pid_t renamer = Spawn({As("writer"), "rename", kRoot + "/root/hosts", kRoot + "/etc/hosts"});
  EXPECT_EQ(WaitExit(writer), EPERM);
  EXPECT_EQ(WaitExit(renamer), EPERM);
  unsetenv("FILE_ACTIONS_LINGER_MS");
  EXPECT_TRUE(fs::exists(kRoot + "/root/hosts"));
  std::string self = fs::canonical("/proc/self/exe");
  Row w = OneIncident("Critical file attempt");
  ExpectOnlyThese(w, {{"command", "/tmp/file-bin/writer"}, {"parcommand", self},
                      {"pid", std::to_string(writer)}, {"parpid", std::to_string(getpid())},
                      {"username", "root"}, {"itext", "Critical file attempt"},
                      {"dirfile", "etc"}, {"filetouched", "passwd"}});
  Row r = OneIncident("Critical File Rename attempt");
  ExpectOnlyThese(r, {{"command", "/tmp/file-bin/writer"}, {"parcommand", self},
                      {"pid", std::to_string(renamer)}, {"parpid", std::to_string(getpid())},
                      {"username", "root"}, {"itext", "Critical File Rename attempt"},
                      {"dirfile", "etc"}, {"filetouched", "hosts"}});
}

TEST_F(FileProtection, DisarmedFromTheConsoleNothingIsRefused) {
  size_t before = Incidents().size();
  ASSERT_EQ(product_->Console("disarm"), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(product_->agentLog).find("Agent Disarmed\n") != std::string::npos; }, 30s));
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(RunWait({As("writer"), "open-w", kRoot + "/etc/passwd"}), 0);
  EXPECT_EQ(RunWait({As("writer"), "rename", kRoot + "/root/hosts", kRoot + "/etc/hosts"}), 0);

  // Armed again, a refused write and a refused rename pass through the same
  // two monitors after the allowed ones: once both are filed, whatever the
  // allowed ones had made would be filed as well.
  std::ofstream(kRoot + "/root/hosts2") << "x";
  ASSERT_EQ(product_->Arm(), "");
  pid_t writer = Spawn({As("writer"), "open-w", kRoot + "/etc/passwd"});
  pid_t renamer = Spawn({As("writer"), "rename", kRoot + "/root/hosts2", kRoot + "/etc/hosts2"});
  EXPECT_EQ(WaitExit(writer), EPERM);
  EXPECT_EQ(WaitExit(renamer), EPERM);
  auto filed = [&](const std::string& itext, pid_t pid) {
    for (auto& r : Incidents())
      if (r["itext"] == itext && r["pid"] == std::to_string(pid)) return true;
    return false;
  };
  ASSERT_TRUE(WaitFor([&] {
    return filed("Critical file attempt", writer) && filed("Critical File Rename attempt", renamer);
  }, 15s)) << ReadFile(product_->agentLog);
  std::string listing;
  for (auto& r : Incidents()) listing += r["itext"] + " pid=" + r["pid"] + " file=" + r["filetouched"] + "\n";
  EXPECT_EQ(Incidents().size(), before + 2) << listing;
}

}  // namespace
}  // namespace dorvane::test
