// The container branch of the exec investigation: a process started in a
// mount namespace whose root is an overlay is judged by the image layers
// that hold its executable, and is never signalled. Any other root (a
// chroot, a plain directory made a namespace's root) is judged like the
// host's programs.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "investigate/evidence.h"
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
  // Starts argv and waits until its executable's link ends with `name`.
  static pid_t StartAs(const std::vector<std::string>& argv, const std::string& name) {
    pid_t p = Spawn(argv);
    for (int i = 0; i < 100; ++i) {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
      if (!ec && exe.string().ends_with(name)) return p;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "did not start: " << argv[0];
    Reap(p);
    return -1;
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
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
    Result<ProcInfo> r = SearchProcWithConf(p, getpid(), {}, "1", c.docker, ctx);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.value.integrity, c.integrity);
    std::string want = std::string(c.exe) == "@" ? dir + "/layer/usr/local/bin/ctrprog" : c.exe;
    EXPECT_EQ(r.value.process.exe, want);
    // Switched off, the path inside the container names no host file: the
    // copy is read through the process.
    EXPECT_EQ(r.value.binstring, c.docker == std::string("1") ? "" : EncodeBase64(ReadAll(EXEC_ACTIONS_BIN)));
    std::this_thread::sleep_for(100ms);
    // Neither stopped nor ended (it may still be paging itself in: D).
    char st = State(p);
    EXPECT_EQ(std::string("TtZX?").find(st), std::string::npos) << "the container process was signalled: state " << st;
    Reap(p);
  }
}

// With the container switch on, a root other than an overlay mount's own is
// no container: its program is judged by the host path that runs, so an
// unowned or dropped program is stopped, copied and killed. A path that,
// read from the host's root, names another file (here a packaged program)
// owns nothing: the copy comes from the process.
TEST_F(ContainerBranch, OtherRootsAreJudgedLikeTheHost) {
  const std::string nap = ReadAll(JAIL_NAP_BIN);
  ASSERT_FALSE(nap.empty());
  struct Case {
    const char* name;
    const char* how;      // exec_actions action: chroot or bindroot
    std::string root;     // the directory made the process's root
    const char* inRoot;   // the program's path inside it
    std::string exe;      // what the investigation reports
  } cases[] = {
      {"chroot in a dropped-file place", "chroot", "/tmp/ctr-jail", "/bin/nap", "/tmp/ctr-jail/bin/nap"},
      // Owned as /usr/bin/sleep inside the root; the host path is not.
      {"chroot elsewhere, owned name inside", "chroot", "/opt/ctr-jail", "/usr/bin/sleep",
       "/opt/ctr-jail/usr/bin/sleep"},
      // The kernel prints the path from the namespace's own root, which
      // names the host's packaged sleep. The guest's /opt is an overlay, so
      // this root is also a bind of a directory inside one: no image root.
      {"plain directory as a namespace root", "bindroot", "/opt/ctr-bind", "/usr/bin/sleep", "/usr/bin/sleep"},
  };
  InstalledFiles owned = BuildInstalledFiles("/usr/bin/sleep\n/bin/nap\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(c.root);
    CopyExecutable(JAIL_NAP_BIN, c.root + c.inRoot);
    armed = 1;
    pid_t p = StartAs({EXEC_ACTIONS_BIN, c.how, c.root, c.inRoot, "30"},
                      std::filesystem::path(c.inRoot).filename().string());
    ASSERT_GT(p, 0);
    ExecContext ctx{owned, armed};
    Result<ProcInfo> r = SearchProcWithConf(p, getpid(), {}, "0", "1", ctx);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.value.process.exe, c.exe);
    EXPECT_EQ(r.value.integrity, "badmd5");
    EXPECT_TRUE(r.value.binstring == EncodeBase64(nap)) << "copy of " << r.value.binstring.size() << " base64 bytes";
    int st = 0;
    ASSERT_EQ(waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "not killed: " << st;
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
  Result<ProcInfo> r = SearchProcWithConf(p, getpid(), {}, "1", "1", ctx);
  EXPECT_EQ(r.error, kNotAnalysed);
}

}  // namespace
}  // namespace dorvane::test
