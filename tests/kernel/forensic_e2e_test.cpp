// Module loads, ptrace attachment and run-time library loading against the
// real agent, armed through the console: what the kernel does to the process,
// what the agent does next, and the incident the console receives.
#include <sys/wait.h>

#include "agent_harness.h"
#include "investigate/evidence.h"

namespace dorvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Forensics : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    product_ = new Product;
    error_ = product_->Start(
        "kernelprotection=1\nptraceprotection=1\ndllprotection=1\n"
        "dlopenfile=/lib/x86_64-linux-gnu/libc.so.6\n",
        {"Kernel protection Running\n", "Ptrace protection Running\n", "Dlopen protection Running\n"});
    if (error_.empty()) error_ = product_->Arm();
  }
  static void TearDownTestSuite() { delete product_; }
  void SetUp() override { ASSERT_EQ(error_, ""); }

  // The incident titled itext filed for pid, waiting for it to arrive.
  static Row IncidentOf(const std::string& itext, pid_t pid) {
    Row found;
    WaitFor([&] {
      for (auto& r : AllIncidents(*product_))
        if (r["itext"] == itext && r["pid"] == std::to_string(pid)) {
          found = r;
          return true;
        }
      return false;
    }, 15s);
    EXPECT_FALSE(found.empty()) << itext << " for " << pid << "\n" << ReadFile(product_->agentLog);
    return found;
  }
  static size_t CountTitled(const std::string& itext) {
    size_t n = 0;
    for (auto& r : AllIncidents(*product_)) n += r["itext"] == itext;
    return n;
  }
  static std::string Self() { return fs::canonical("/proc/self/exe"); }

  static Product* product_;
  static std::string error_;
};
Product* Forensics::product_ = nullptr;
std::string Forensics::error_;

// The agent copies the module from the loader's working directory under the
// name the kernel saw, wherever the file really came from.
TEST_F(Forensics, ModuleLoadIsRefusedAndTheLoaderContinuedWithItsCopy) {
  std::string module = KernelModuleFile();
  ASSERT_NE(module, "") << "no module file of the booted kernel found";
  std::string name = fs::path(module).filename();
  fs::create_directories("/tmp/modwork");
  fs::create_directories("/tmp/elsewhere");
  fs::copy_file(module, "/tmp/modwork/" + name, fs::copy_options::overwrite_existing);
  std::string bytes = ReadFile(module);
  struct Case {
    const char* cwd;
    std::string path;  // as handed to the loader
    std::string copy;
  } cases[] = {
      {"/tmp/modwork", name, EncodeBase64(bytes)},
      {"/tmp/elsewhere", "/tmp/modwork/" + name, ""},
  };
  for (const auto& c : cases) {
    setenv("PROBE_ACTIONS_CWD", c.cwd, 1);
    pid_t loader = Spawn({ActionsAs("modloader"), "finit-module", c.path});
    unsetenv("PROBE_ACTIONS_CWD");
    // The kernel stops the loader and the agent continues it once the copy
    // is taken: it runs on to its refused load's EPERM (a process left
    // stopped never exits, one the agent killed reads as a signal).
    int foreignStops = 0;
    int exitCode = WaitThroughStops(loader, foreignStops);
    EXPECT_EQ(foreignStops, 0);
    EXPECT_EQ(exitCode, EPERM) << c.cwd;
    Row r = IncidentOf("Kernel module insert attempt", loader);
    ExpectOnlyThese(r, {{"command", "/tmp/probe-bin/modloader"}, {"parcommand", Self()},
                        {"pid", std::to_string(loader)}, {"parpid", std::to_string(getpid())},
                        {"username", "root"}, {"itext", "Kernel module insert attempt"},
                        {"modulepath", std::string(c.cwd) + "/" + name}, {"modulestring", c.copy}});
  }
}

TEST_F(Forensics, PtraceAttachStopsTheTracerWhichTheAgentEnds) {
  // Asking to be traced by one's parent is not an attach.
  pid_t traceme = Spawn({ActionsAs("traceme"), "traceme"});
  EXPECT_EQ(WaitExit(traceme), 0);

  pid_t target = StartSleeper("tracee");
  std::this_thread::sleep_for(200ms);
  pid_t tracer = Spawn({ActionsAs("tracer"), "ptrace-attach", std::to_string(target)});
  // The agent's SIGKILL acts on the stopped tracer; nobody continues it.
  int foreignStops = 0;
  EXPECT_EQ(WaitThroughStops(tracer, foreignStops), 128 + SIGKILL);
  EXPECT_EQ(foreignStops, 0);
  Row r = IncidentOf("Ptrace Attempt", tracer);
  ExpectOnlyThese(r, {{"command", "/tmp/probe-bin/tracer"}, {"parcommand", Self()},
                      {"pid", std::to_string(tracer)}, {"parpid", std::to_string(getpid())},
                      {"username", "root"}, {"itext", "Ptrace Attempt"}});
  EXPECT_EQ(CountTitled("Ptrace Attempt"), 1u) << "the TRACEME process was reported";
  Reap(target);
}

TEST_F(Forensics, OnlyAnUnownedLibraryEndsItsLoader) {
  // Lingering keeps each loader alive with the library mapped while the
  // agent looks at it.
  setenv("PROBE_ACTIONS_LINGER_MS", "3000", 1);
  EXPECT_EQ(RunWait({ActionsAs("dlnull"), "dlopen", "NULL"}), 0);
  EXPECT_EQ(RunWait({ActionsAs("dlpkg"), "dlopen", "libz.so.1"}), 0);
  fs::create_directories("/tmp/dl");
  std::string copy = "/tmp/dl/libcopy.so";
  fs::copy_file(fs::canonical("/lib/x86_64-linux-gnu/libz.so.1"), copy,
                fs::copy_options::overwrite_existing);
  pid_t loader = Spawn({ActionsAs("dlbad"), "dlopen", copy});
  unsetenv("PROBE_ACTIONS_LINGER_MS");
  int st = 0;
  ASSERT_EQ(waitpid(loader, &st, 0), loader);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << "status " << st;
  Row r = IncidentOf("Dlopen attempt", loader);
  ExpectOnlyThese(r, {{"command", "/tmp/probe-bin/dlbad"}, {"parcommand", Self()},
                      {"pid", std::to_string(loader)}, {"parpid", std::to_string(getpid())},
                      {"username", "root"}, {"integrity", "badmd5"}, {"itext", "Dlopen attempt"},
                      {"libloaded", copy}});
  EXPECT_EQ(CountTitled("Dlopen attempt"), 1u) << "a NULL or packaged dlopen was reported";
}

}  // namespace
}  // namespace dorvane::test
