// From a refused attempt in the kernel to a row in the agent's database and
// on to the console, with the real agent armed through the console stand-in.
#include <pwd.h>

#include "agent_harness.h"

namespace dorvane::test {
namespace {

using namespace std::chrono_literals;

class SelfProtection : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    product_ = new Product;
    error_ = product_->Start(
        "protproc=guarded\nbpfprotection=1\nbpfprog=bpftool\nmountprotection=1\nprocfile=dpkg\n",
        {"Selfkill protection Running\n", "BPF protection Running\n", "Mount protection Running\n"});
    if (error_.empty()) error_ = product_->Arm();
  }
  static void TearDownTestSuite() { delete product_; }
  void SetUp() override { ASSERT_EQ(error_, ""); }

  static std::vector<Row> Incidents() { return AllIncidents(*product_); }
  static Row OneIncident(const std::string& itext) { return test::OneIncident(*product_, itext); }

  static Product* product_;
  static std::string error_;
};
Product* SelfProtection::product_ = nullptr;
std::string SelfProtection::error_;

TEST_F(SelfProtection, AShellsKillOfAProtectedDaemonIsRefusedAndFiled) {
  pid_t target = StartSleeper("guarded");
  std::this_thread::sleep_for(200ms);
  // The shell stays a moment so the agent finds it in /proc.
  pid_t shell = Spawn({"/bin/bash", "-c", "kill -TERM " + std::to_string(target) + " 2>/dev/null; rc=$?; sleep 2; exit $rc"});
  EXPECT_EQ(WaitExit(shell), 1);
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(target))) << "target gone";
  product_->protectedPids.push_back(target);
  Row r = OneIncident("Protected process kill attempt");
  std::string bash = std::filesystem::canonical("/bin/bash");
  ExpectOnlyThese(r, {{"command", bash}, {"parcommand", bash}, {"pid", std::to_string(shell)},
                      {"parpid", std::to_string(shell)}, {"username", "root"},
                      {"itext", "Protected process kill attempt"}, {"filetouched", "guarded"}});
}

TEST_F(SelfProtection, BpfAndMountAttemptsAreRefusedAndFiled) {
  setenv("PROBE_ACTIONS_LINGER_MS", "2000", 1);
  std::filesystem::create_directories("/tmp/mnt-e2e");
  pid_t loader = Spawn({ActionsAs("loader"), "load-bpf"});
  pid_t mounter = Spawn({ActionsAs("mounter"), "mount", "/tmp/mnt-e2e"});
  EXPECT_EQ(WaitExit(loader), EPERM);
  EXPECT_EQ(WaitExit(mounter), EPERM);
  unsetenv("PROBE_ACTIONS_LINGER_MS");
  std::string self = std::filesystem::canonical("/proc/self/exe");
  Row b = OneIncident("BPF attempt");
  ExpectOnlyThese(b, {{"command", "/tmp/probe-bin/loader"}, {"parcommand", self},
                      {"pid", std::to_string(loader)}, {"parpid", std::to_string(getpid())},
                      {"username", "root"}, {"itext", "BPF attempt"}});
  Row m = OneIncident("MOUNT attempt");
  ExpectOnlyThese(m, {{"command", "/tmp/probe-bin/mounter"}, {"parcommand", self},
                      {"pid", std::to_string(mounter)}, {"parpid", std::to_string(getpid())},
                      {"username", "root"}, {"itext", "MOUNT attempt"}});
}

TEST_F(SelfProtection, DisarmedFromTheConsoleNothingIsRefused) {
  size_t before = Incidents().size();
  ASSERT_EQ(product_->Console("disarm"), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(product_->agentLog).find("Agent Disarmed\n") != std::string::npos; }, 30s));
  std::this_thread::sleep_for(4500ms);
  pid_t target = StartSleeper("guarded");
  // Armed again below, the test can no longer end it: it goes after the agent.
  product_->protectedPids.push_back(target);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(RunWait({"/bin/bash", "-c", "kill -0 " + std::to_string(target)}), 0);
  EXPECT_EQ(RunWait({ActionsAs("loader"), "load-bpf"}), 0);

  // Armed again, a refused kill and a refused load pass through the same two
  // monitors after the allowed ones: once both are filed, whatever the
  // allowed ones had made would be filed as well. (These monitors handle
  // each sample on a thread of its own, started as it is read; the allowed
  // ones would have been read seconds earlier.)
  ASSERT_EQ(product_->Arm(), "");
  pid_t shell = Spawn({"/bin/bash", "-c", "kill -TERM " + std::to_string(target) + " 2>/dev/null; rc=$?; sleep 2; exit $rc"});
  EXPECT_EQ(WaitExit(shell), 1);
  pid_t loader = Spawn({ActionsAs("loader"), "load-bpf"});
  EXPECT_EQ(WaitExit(loader), EPERM);
  auto filed = [&](const std::string& itext, pid_t pid) {
    for (auto& r : Incidents())
      if (r["itext"] == itext && r["pid"] == std::to_string(pid)) return true;
    return false;
  };
  ASSERT_TRUE(WaitFor([&] { return filed("Protected process kill attempt", shell) && filed("BPF attempt", loader); }, 15s))
      << ReadFile(product_->agentLog);
  std::string listing;
  for (auto& r : Incidents()) listing += r["itext"] + " pid=" + r["pid"] + " command=" + r["command"] + "\n";
  EXPECT_EQ(Incidents().size(), before + 2) << listing;
}

}  // namespace
}  // namespace dorvane::test
