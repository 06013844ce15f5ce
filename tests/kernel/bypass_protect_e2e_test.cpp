// Ways past the file, mount and ptrace protections, each next to the
// legitimate use it resembles, against the real agent armed through the
// console: what the kernel refuses, what becomes of the processes, and the
// incidents filed.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "agent_harness.h"

namespace dorvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kRoot = "/srv/bypass-e2e";
const std::string kMountPoint = "/tmp/bypass-mnt";
// Built before any fork: a forked copy of a threaded process must not allocate.
const std::string kCronJob = kRoot + "/etc/cron.job";

std::string FileAs(const std::string& exeName) {
  return CopyExecutable(FILE_ACTIONS_BIN, "/tmp/file-bin/" + exeName);
}

// State letter and TracerPid of a process, from its status file.
struct TaskStatus {
  char state = 0;
  int tracer = -1;
};
TaskStatus StatusOf(pid_t pid) {
  TaskStatus s;
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("State:", 0) == 0) s.state = line[line.find_first_not_of(" \t", 6)];
    if (line.rfind("TracerPid:", 0) == 0) s.tracer = std::atoi(line.c_str() + 10);
  }
  return s;
}

// The guest's process 1 starts the test program itself (its init script
// forks the job), so this process is the child a service would be. The exec
// count the kernel compares is not visible from user space; the parent is.
bool ForkedByProcessOne() { return ::getppid() == 1; }

class Bypass : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::create_directories(kRoot);
    ::mount("none", kRoot.c_str(), "tmpfs", 0, "mode=755");
    fs::create_directories(kMountPoint);
    // Made before the agent arms: creating etc below the scratch root would
    // be refused to the test process too (directories exempt nobody).
    fs::create_directories(kRoot + "/etc");
    fs::create_directories(kRoot + "/bin");
    std::ofstream(kCronJob) << "x";
    std::ofstream(kRoot + "/etc/passwd") << "x";
    std::ofstream(kRoot + "/bin/tool") << "x";
    std::ofstream(kRoot + "/bin/plain") << "x";
    ::chmod((kRoot + "/bin/tool").c_str(), 0755);
    ::chmod((kRoot + "/bin/plain").c_str(), 0644);
    // Copied while nothing is armed: an executable cannot be written after.
    FileAs("writer");
    ActionsAs("tracer");
    ActionsAs("tracee");
    product_ = new Product;
    error_ = product_->Start(
        "writefileprotection=1\ndeletefileprotection=1\nmountprotection=1\nptraceprotection=1\n"
        "protecteddirs=etc,www\nexcludeddirs=tmp\nexcludedfiles=keep.conf\nprocfile=editor\n",
        {"File protection Running\n", "File (unlink) protection Running\n", "Mount protection Running\n",
         "Ptrace protection Running\n"});
    if (error_.empty()) error_ = product_->Arm();
  }
  static void TearDownTestSuite() {
    delete product_;
    ::umount2(kRoot.c_str(), MNT_DETACH);
  }
  void SetUp() override { ASSERT_EQ(error_, ""); }

  // Incidents matching `match`, once they stop arriving.
  static std::vector<Row> Settled(const std::function<bool(Row&)>& match, bool expectAny) {
    std::vector<Row> hits;
    auto collect = [&] {
      hits.clear();
      for (Row& r : AllIncidents(*product_))
        if (match(r)) hits.push_back(r);
      return !hits.empty();
    };
    if (expectAny) WaitFor(collect, 15s);
    std::this_thread::sleep_for(expectAny ? 1s : 2s);
    collect();
    return hits;
  }
  static std::vector<Row> IncidentsOfPid(pid_t pid, bool expectAny = true) {
    return Settled([pid](Row& r) { return r["pid"] == std::to_string(pid); }, expectAny);
  }

  static Product* product_;
  static std::string error_;
};
Product* Bypass::product_ = nullptr;
std::string Bypass::error_;

// Runs `op` in a forked copy of this process, either its direct child or an
// orphan that a double fork hands to process 1, which stays a while so the
// agent finds it in /proc. Returns the acting pid and the errno it met.
struct Acted {
  pid_t pid = -1;
  int err = EIO;
};
Acted ActForked(bool orphan, int (*op)()) {
  int p[2];
  if (::pipe(p) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(p[0]);
    if (orphan && ::fork() != 0) _exit(0);
    for (int i = 0; orphan && i < 500 && ::getppid() != 1; ++i) ::usleep(10000);
    int r[2] = {static_cast<int>(::getpid()), op()};
    if (::write(p[1], r, sizeof r) != sizeof r) _exit(1);
    ::usleep(2000 * 1000);
    _exit(0);
  }
  ::close(p[1]);
  int r[2] = {-1, EIO};
  bool got = ::read(p[0], r, sizeof r) == sizeof r;
  ::close(p[0]);
  ::waitpid(child, nullptr, 0);
  return got ? Acted{r[0], r[1]} : Acted{};
}

int WriteProtected() {
  int fd = ::open(kCronJob.c_str(), O_WRONLY);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int MountScratch() {
  if (::mount("none", kMountPoint.c_str(), "tmpfs", 0, nullptr) != 0) return errno;
  ::umount2(kMountPoint.c_str(), MNT_DETACH);
  return 0;
}

// Process 1's own child writes and mounts as a service does; a child of an
// ordinary process and an orphan handed to process 1 by a double fork are
// refused and filed alike.
TEST_F(Bypass, OnlyWhatProcessOneForkedPassesAsAService) {
  ASSERT_TRUE(ForkedByProcessOne())
      << "the test must run as process 1's child to show a service's write; parent " << ::getppid();
  std::string self = fs::canonical("/proc/self/exe");
  // The twin: this test process, which the guest's process 1 forked.
  size_t before = AllIncidents(*product_).size();
  EXPECT_EQ(WriteProtected(), 0);
  EXPECT_EQ(MountScratch(), 0);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(AllIncidents(*product_).size(), before) << ReadFile(product_->agentLog);

  struct Case {
    const char* name;
    bool orphan;
    int (*op)();
    const char* itext;
  } cases[] = {
      {"child write", false, WriteProtected, "Critical file attempt"},
      {"orphan write", true, WriteProtected, "Critical file attempt"},
      {"child mount", false, MountScratch, "MOUNT attempt"},
      {"orphan mount", true, MountScratch, "MOUNT attempt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Acted a = ActForked(c.orphan, c.op);
    ASSERT_GT(a.pid, 0);
    EXPECT_EQ(a.err, EPERM) << strerror(a.err);
    std::vector<Row> got = IncidentsOfPid(a.pid);
    ASSERT_EQ(got.size(), 1u) << ReadFile(product_->agentLog);
    EXPECT_EQ(got[0]["itext"], c.itext);
    EXPECT_EQ(got[0]["command"], self);
    EXPECT_EQ(got[0]["parpid"], c.orphan ? "1" : std::to_string(getpid()));
  }
}

// The tracer is ended where it stands; the process it attached to is let go
// and runs on, as it did before the attempt.
TEST_F(Bypass, AnAttachEndsTheTracerAndLeavesTheTracedProcessRunning) {
  pid_t target = StartSleeper("tracee");
  // Asleep, as a daemon waits for work; on a loaded guest it may take a while
  // to get there.
  ASSERT_TRUE(WaitFor([&] { return StatusOf(target).state == 'S'; }, 10s)) << StatusOf(target).state;
  pid_t tracer = Spawn({ActionsAs("tracer"), "ptrace-attach", std::to_string(target)});
  // Nobody here continues the tracer: the agent's signal must act on it
  // stopped, and SIGKILL does.
  int foreignStops = 0;
  EXPECT_EQ(WaitThroughStops(tracer, foreignStops), 128 + SIGKILL) << ReadFile(product_->agentLog);
  EXPECT_EQ(foreignStops, 0);

  TaskStatus s;
  WaitFor([&] {
    s = StatusOf(target);
    return s.tracer == 0 && (s.state == 'S' || s.state == 'R');
  }, 5s);
  EXPECT_EQ(s.tracer, 0);
  EXPECT_TRUE(s.state == 'S' || s.state == 'R') << "traced process state " << s.state;
  // Still running a moment later: no stop was left pending.
  std::this_thread::sleep_for(500ms);
  s = StatusOf(target);
  EXPECT_TRUE(s.state == 'S' || s.state == 'R') << "traced process state " << s.state;

  std::vector<Row> r = IncidentsOfPid(tracer);
  ASSERT_EQ(r.size(), 1u);
  ExpectOnlyThese(r[0], {{"command", "/tmp/probe-bin/tracer"},
                         {"parcommand", fs::canonical("/proc/self/exe").string()},
                         {"pid", std::to_string(tracer)}, {"parpid", std::to_string(getpid())},
                         {"username", "root"}, {"itext", "Ptrace Attempt"}});
  Reap(target);
}

// Deleting or renaming an executable anywhere, and deleting below a
// protected directory, are refused and filed once each; the same operations
// on a plain file outside protected directories pass unfiled.
TEST_F(Bypass, RefusedDeletionsAndRenamesAreFiledOnce) {
  struct Case {
    const char* what;
    std::string path, path2;
    int err;
    const char* itext;  // null: nothing filed
    const char* dirfile;
    const char* filetouched;
  } cases[] = {
      {"unlink", kRoot + "/etc/passwd", "", EPERM, "Critical File Delete attempt", "etc", "passwd"},
      {"unlink", kRoot + "/bin/tool", "", EPERM, "Critical File Delete attempt", "bin", "tool"},
      {"rename", kRoot + "/bin/tool", kRoot + "/bin/tool2", EPERM, "Critical File Rename attempt", "bin",
       "tool2"},
      {"rename", kRoot + "/bin/plain", kRoot + "/bin/plain2", 0, nullptr, "", ""},
      {"unlink", kRoot + "/bin/plain2", "", 0, nullptr, "", ""},
  };
  std::string self = fs::canonical("/proc/self/exe");
  setenv("FILE_ACTIONS_LINGER_MS", "2000", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.path + " " + c.path2);
    std::vector<std::string> argv = {FileAs("writer"), c.what, c.path};
    if (!c.path2.empty()) argv.push_back(c.path2);
    pid_t p = Spawn(argv);
    EXPECT_EQ(WaitExit(p), c.err);
    std::vector<Row> got = IncidentsOfPid(p, c.itext != nullptr);
    if (!c.itext) {
      EXPECT_EQ(got.size(), 0u);
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << ReadFile(product_->agentLog);
    ExpectOnlyThese(got[0], {{"command", "/tmp/file-bin/writer"}, {"parcommand", self},
                             {"pid", std::to_string(p)}, {"parpid", std::to_string(getpid())},
                             {"username", "root"}, {"itext", c.itext},
                             {"dirfile", c.dirfile}, {"filetouched", c.filetouched}});
  }
  unsetenv("FILE_ACTIONS_LINGER_MS");
  EXPECT_TRUE(fs::exists(kRoot + "/etc/passwd"));
  EXPECT_TRUE(fs::exists(kRoot + "/bin/tool"));
  EXPECT_FALSE(fs::exists(kRoot + "/bin/plain2"));
}

}  // namespace
}  // namespace dorvane::test
