// The container branch of the exec investigation: a process started in a
// mount namespace whose root is an overlay is judged by the image layers
// that hold its executable, and is never signalled.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "investigate/exec_investigation.h"
#include "probe_support.h"

namespace dorvane::test {
namespace {

using namespace std::chrono_literals;

class ContainerBranch : public testing::Test {
 protected:
  // The guest runs tests at process 1's root, as programs run on a host, so
  // the container's paths are the test's own.
  std::string dir = "/tmp/ctr";
  std::atomic<int> armed{1};
  InstalledFiles none = BuildInstalledFiles("");

  void Fresh() {
    std::filesystem::remove_all("/tmp/ctr");
    for (const char* d : {"/layer/usr/local/bin", "/empty", "/upper/usr/local/bin", "/work", "/merged"})
      std::filesystem::create_directories(std::string("/tmp/ctr") + d);
  }
  // Starts prog (a path inside the container) and waits until it runs.
  pid_t Start(const std::string& lower, const std::string& prog) {
    pid_t p = Spawn({EXEC_ACTIONS_BIN, "container", lower, dir + "/upper", dir + "/work",
                     dir + "/merged", prog, "sleep"});
    for (int i = 0; i < 100; ++i) {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
      if (!ec && exe.string() == prog) return p;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the container process did not start";
    Reap(p);
    return -1;
  }
  static char State(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    size_t close = s.rfind(')');
    return close == std::string::npos || close + 2 >= s.size() ? '?' : s[close + 2];
  }
};

TEST_F(ContainerBranch, LayersHoldingTheExecutableOrNot) {
  struct Case {
    const char* name;
    const char* placeIn;  // where the executable is put before the start
    const char* docker;
    const char* integrity;
    const char* exe;  // expected exe after the investigation; "@" is the layer's copy
  } cases[] = {
      {"in a lower layer", "/layer", "1", "good", "@"},
      {"only in the upper layer", "/upper", "1", "badroot", "/usr/local/bin/ctrprog"},
      // Switched off, the container process is judged like any other: not
      // owned, so badmd5. Disarmed for this case, so it is only copied.
      {"docker off", "/upper", "0", "badmd5", "/usr/local/bin/ctrprog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    std::filesystem::copy_file(EXEC_ACTIONS_BIN, std::string("/tmp/ctr") + c.placeIn + "/usr/local/bin/ctrprog");
    armed = std::string(c.docker) == "1" ? 1 : 0;
    // The host's own tree is the bottom layer, for the loader and libc.
    std::string lower = dir + "/empty:" + dir + "/layer:/";
    pid_t p = Start(lower, "/usr/local/bin/ctrprog");
    ASSERT_GT(p, 0);
    ExecContext ctx{none, armed};
    ExecResult r = SearchProcWithConf(p, getpid(), {}, "1", c.docker, ctx);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.info.integrity, c.integrity);
    std::string want = std::string(c.exe) == "@" ? dir + "/layer/usr/local/bin/ctrprog" : c.exe;
    EXPECT_EQ(r.info.exe, want);
    EXPECT_EQ(r.info.binstring, "");
    std::this_thread::sleep_for(100ms);
    // Neither stopped nor ended (it may still be paging itself in: D).
    char st = State(p);
    EXPECT_EQ(std::string("TtZX?").find(st), std::string::npos) << "the container process was signalled: state " << st;
    Reap(p);
  }
}

// A mountinfo that cannot be read fails the investigation: a container
// process that is gone by then is dropped, not judged.
TEST_F(ContainerBranch, ProcessGoneBeforeItsLayersAreRead) {
  Fresh();
  std::filesystem::copy_file(EXEC_ACTIONS_BIN, "/tmp/ctr/upper/usr/local/bin/ctrprog");
  pid_t p = Start(dir + "/empty:/", "/usr/local/bin/ctrprog");
  ASSERT_GT(p, 0);
  Reap(p);
  ExecContext ctx{none, armed};
  ExecResult r = SearchProcWithConf(p, getpid(), {}, "1", "1", ctx);
  EXPECT_EQ(r.error, kNotAnalysed);
}

}  // namespace
}  // namespace dorvane::test
