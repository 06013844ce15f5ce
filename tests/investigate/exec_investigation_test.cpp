// The exec investigation on real processes started by the test. The binary
// runs in its own pid namespace (see main), where /proc/1/root belongs to
// the test itself and can be examined.
#include "investigate/exec_investigation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/fd.h"
#include "investigate/evidence.h"
#include "investigate/procinfo.h"
#include "monitors/execmon.h"

namespace {

// Every kill(2) of the code under test, in order, with what had happened to
// the copied file and to the target when it was sent. The signal still goes
// out through the system call.
struct SignalLog {
  struct Sent {
    pid_t pid;
    int sig;
    int fileOpens;   // opens of the watched file seen so far
    int fileCloses;  // closes seen so far
    char state;      // the target's state just before this signal
  };
  std::mutex mu;
  bool on = false;
  int inotifyFd = -1;
  int opens = 0, closes = 0;
  std::vector<Sent> sent;
};
SignalLog gSignals;

char StateOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  size_t close = s.rfind(')');
  return close == std::string::npos || close + 2 >= s.size() ? '?' : s[close + 2];
}

// Neither stopped nor ended.
bool Alive(pid_t pid) { return std::string("TtZX?").find(StateOf(pid)) == std::string::npos; }

void DrainInotify() {
  if (gSignals.inotifyFd < 0) return;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = read(gSignals.inotifyFd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->mask & IN_OPEN) ++gSignals.opens;
      if (ev->mask & IN_CLOSE_NOWRITE) ++gSignals.closes;
      p += sizeof(inotify_event) + ev->len;
    }
  }
}

}  // namespace

extern "C" int kill(pid_t pid, int sig) {
  {
    std::lock_guard lock(gSignals.mu);
    if (gSignals.on) {
      DrainInotify();
      gSignals.sent.push_back({pid, sig, gSignals.opens, gSignals.closes, StateOf(pid)});
    }
  }
  return static_cast<int>(syscall(SYS_kill, pid, sig));
}

namespace dorvane {
namespace {

using namespace std::chrono_literals;
extern "C" char** environ;

pid_t SpawnEnv(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), e.data()) != 0) return -1;
  return pid;
}

// Waits until pid runs `exe` and its exec has set up the arguments (the
// executable changes first).
bool Runs(pid_t pid, const std::string& exe) {
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && p.string() == exe && !ReadCmdline(pid).value.empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// 128 + signal for a killed child, its exit code otherwise.
int Finish(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -2;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void Reap(pid_t pid) {
  if (pid <= 0) return;
  syscall(SYS_kill, pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Investigation : public ::testing::Test {
 protected:
  std::string tmp, vartmp;
  std::atomic<int> armed{0};
  InstalledFiles installed = BuildInstalledFiles("/bin/sleep\n/usr/bin/python3.11\n/bin/bash\n");
  ExecContext ctx{installed, armed};
  std::vector<pid_t> children;

  void SetUp() override {
    char t[] = "/tmp/xinv-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    tmp = t;
    char v[] = "/var/tmp/xinv-XXXXXX";
    ASSERT_NE(mkdtemp(v), nullptr);
    vartmp = v;
    std::lock_guard lock(gSignals.mu);
    gSignals.sent.clear();
    gSignals.on = true;
  }
  void TearDown() override {
    {
      std::lock_guard lock(gSignals.mu);
      gSignals.on = false;
      if (gSignals.inotifyFd >= 0) close(gSignals.inotifyFd);
      gSignals.inotifyFd = -1;
      gSignals.opens = gSignals.closes = 0;
    }
    for (pid_t p : children) Reap(p);
    std::filesystem::remove_all(tmp);
    std::filesystem::remove_all(vartmp);
  }
  // A copy of sleep at path, padded with `pad` zero bytes (still runnable).
  std::string Program(const std::string& path, size_t pad = 0) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file("/usr/bin/sleep", path);
    if (pad) {
      std::ofstream f(path, std::ios::binary | std::ios::app);
      std::string zeros(1 << 20, '\0');
      for (size_t done = 0; done < pad; done += zeros.size()) f.write(zeros.data(), static_cast<std::streamsize>(std::min(zeros.size(), pad - done)));
    }
    chmod(path.c_str(), 0755);
    return path;
  }
  pid_t Start(const std::string& exe, std::vector<std::string> env = {}) {
    pid_t p = SpawnEnv({exe, "1000"}, env);
    children.push_back(p);
    EXPECT_TRUE(Runs(p, exe)) << exe;
    return p;
  }
  void Watch(const std::string& file) {
    std::lock_guard lock(gSignals.mu);
    gSignals.inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(gSignals.inotifyFd, file.c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
  }
  std::vector<SignalLog::Sent> Sent() {
    std::lock_guard lock(gSignals.mu);
    return gSignals.sent;
  }
  Result<ProcInfo> Judge(pid_t pid, const std::vector<std::string>& excluded = {}, const std::string& noscript = "1") {
    return SearchProcWithConf(pid, getpid(), excluded, noscript, "0", ctx);
  }
};

TEST_F(Investigation, DroppedExecutableIsStoppedCopiedContinuedAndKilledInThatOrder) {
  std::string exe = Program(tmp + "/dropped", 8 << 20);  // a copy long enough to watch
  pid_t p = Start(exe);
  pid_t bystander = Start(Program(tmp + "/bystander"));
  Watch(exe);
  armed = 1;
  Result<ProcInfo> r = Judge(p);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.value.integrity, "badmd5");
  EXPECT_EQ(r.value.binstring, EncodeBase64(ReadAll(exe)));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].sig, SIGSTOP);
  EXPECT_EQ(sent[0].fileOpens, 0) << "copied before the stop";
  EXPECT_EQ(sent[1].sig, SIGCONT);
  EXPECT_EQ(sent[1].fileOpens, 1);
  EXPECT_EQ(sent[1].fileCloses, 1) << "continued before the copy ended";
  EXPECT_EQ(sent[1].state, 'T') << "not stopped while copied";
  EXPECT_EQ(sent[2].sig, SIGKILL);
  for (const auto& s : sent) EXPECT_EQ(s.pid, p);
  EXPECT_EQ(Finish(p), 128 + SIGKILL);
  children.erase(children.begin());
  EXPECT_TRUE(Alive(bystander)) << "another process was signalled";
}

TEST_F(Investigation, DisarmedTheCopyIsStillTaken) {
  std::string exe = Program(tmp + "/dropped");
  pid_t p = Start(exe);
  Result<ProcInfo> r = Judge(p);
  EXPECT_EQ(r.value.integrity, "badmd5");
  EXPECT_EQ(r.value.binstring, EncodeBase64(ReadAll(exe)));
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(Alive(p));
}

// A program run from a memory file is judged before its path's text: stopped,
// copied through the process and killed while armed, whatever it is named,
// unless its memory-file name is listed.
TEST_F(Investigation, ProgramsFromMemoryFiles) {
  const std::string sleepBytes = ReadAll("/usr/bin/sleep");
  ASSERT_FALSE(sleepBytes.empty());
  auto startFromMemory = [&](const std::string& name) {
    pid_t p = fork();
    if (p == 0) {
      int fd = memfd_create(name.c_str(), 0);
      if (fd < 0 || write(fd, sleepBytes.data(), sleepBytes.size()) != static_cast<ssize_t>(sleepBytes.size()))
        _exit(126);
      char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("1000"), nullptr};
      syscall(SYS_execveat, fd, "", argv, environ, AT_EMPTY_PATH);
      _exit(127);
    }
    children.push_back(p);
    EXPECT_TRUE(Runs(p, "/memfd:" + name + " (deleted)")) << name;
    return p;
  };
  const std::string runtime = "memfd:runc_cloned:/proc/self/exe";
  struct Case {
    const char* name;
    std::string memfd;
    std::vector<std::string> excluded;
    int armedFlag;
    bool killed;
    bool copied;
  } cases[] = {
      {"armed", "payload", {}, 1, true, true},
      {"disarmed", "payload", {}, 0, false, true},
      // The package manager's path in the name earns no exemption.
      {"named like rpm", "/usr/bin/rpm", {}, 1, true, true},
      // Listed as a path, not as a memory-file name.
      {"path-form entry", "payload", {"/memfd:payload (deleted)"}, 1, true, true},
      {"listed name", runtime.substr(6), {runtime}, 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(gSignals.mu);
      gSignals.sent.clear();
    }
    pid_t p = startFromMemory(c.memfd);
    armed = c.armedFlag;
    Result<ProcInfo> r = Judge(p, c.excluded);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.value.process.exe, "/memfd:" + c.memfd + " (deleted)");
    EXPECT_EQ(r.value.integrity, "badmd5");
    EXPECT_TRUE(r.value.binstring == (c.copied ? EncodeBase64(sleepBytes) : ""))
        << r.value.binstring.size() << " base64 bytes";
    auto sent = Sent();
    if (c.killed) {
      ASSERT_EQ(sent.size(), 3u);
      EXPECT_EQ(sent[0].sig, SIGSTOP);
      EXPECT_EQ(sent[1].sig, SIGCONT);
      EXPECT_EQ(sent[2].sig, SIGKILL);
      for (const auto& s : sent) EXPECT_EQ(s.pid, p);
      EXPECT_EQ(Finish(p), 128 + SIGKILL);
      std::erase(children, p);
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(Alive(p));
    }
  }
}

TEST_F(Investigation, PackageOwnershipAndTheExcludedList) {
  struct Case {
    const char* name;
    std::string exe;
    std::vector<std::string> excluded;
    int armedFlag;
    std::vector<std::string> env;
    const char* integrity;
    size_t signals;
    bool preloadFound;
  };
  std::string unowned = Program(vartmp + "/tool");
  std::string lib = vartmp + "/lib.so";
  std::ofstream(lib) << "not really a library";
  Case cases[] = {
      // The list has /bin/sleep; the process runs /usr/bin/sleep.
      {"owned under /usr", "/usr/bin/sleep", {}, 1, {}, "good", 0, false},
      {"unowned, armed", unowned, {}, 1, {}, "badmd5", 3, false},
      {"unowned and excluded, armed", unowned, {unowned}, 1, {}, "badmd5", 0, false},
      // Excluded, the environment is still examined.
      {"unowned and excluded, preload", unowned, {unowned}, 0, {"LD_PRELOAD=" + lib}, "badmd5", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(gSignals.mu);
      gSignals.sent.clear();
    }
    pid_t p = Start(c.exe, c.env);
    armed = c.armedFlag;
    Result<ProcInfo> r = Judge(p, c.excluded);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.value.process.exe, c.exe);
    EXPECT_EQ(r.value.integrity, c.integrity);
    EXPECT_EQ(Sent().size(), c.signals);
    EXPECT_EQ(r.value.cmdline, c.exe + " 1000");
    EXPECT_EQ(r.value.process.username, "root");
    EXPECT_EQ(r.value.process.parpid, getpid());
    EXPECT_EQ(r.value.preload, c.preloadFound ? "LD_PRELOAD=" + lib : "");
    EXPECT_EQ(r.value.preloadstring, c.preloadFound ? EncodeBase64(ReadAll(lib)) : "");
    Reap(p);
  }
}

TEST_F(Investigation, LoaderInjectionEntries) {
  std::string a = tmp + "/a";
  std::ofstream(a) << "injected";
  struct Case {
    std::string entry;
    std::string preload, preloadstring, audit, auditstring;
  } cases[] = {
      {"LD_PRELOAD=", "", "", "", ""},
      {"LD_AUDIT=", "", "", "LD_AUDIT=", ""},
      {"MY_LD_PRELOAD=" + a, "MY_LD_PRELOAD=" + a, EncodeBase64("injected"), "", ""},
      // Only the text up to the next "=" names the file.
      {"LD_PRELOAD=" + a + "=b", "LD_PRELOAD=" + a + "=b", EncodeBase64("injected"), "", ""},
      {"LD_AUDIT=" + a, "", "", "LD_AUDIT=" + a, EncodeBase64("injected")},
      {"LD_PRELOADX", "", "", "", ""},  // no "=": empty value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    pid_t p = Start("/usr/bin/sleep", {"PATH=/bin", c.entry});
    Result<ProcInfo> r = Judge(p);
    EXPECT_EQ(r.value.integrity, "good");
    EXPECT_EQ(r.value.preload, c.preload);
    EXPECT_EQ(r.value.preloadstring, c.preloadstring);
    EXPECT_EQ(r.value.audit, c.audit);
    EXPECT_EQ(r.value.auditstring, c.auditstring);
    Reap(p);
  }
  // An empty LD_AUDIT is a finding, and armed it kills.
  armed = 1;
  pid_t p = Start("/usr/bin/sleep", {"LD_AUDIT="});
  Result<ProcInfo> r = Judge(p);
  EXPECT_EQ(r.value.audit, "LD_AUDIT=");
  EXPECT_EQ(Finish(p), 128 + SIGKILL);
  children.clear();
}

// Interpreters started by bash, with and without a controlling terminal.
TEST_F(Investigation, ScriptsFromInteractiveShells) {
  auto interpreterUnderBash = [&](bool terminal, const std::string& args) -> std::pair<pid_t, pid_t> {
    std::string script = "/usr/bin/python3 -c 'import time; time.sleep(1000)' " + args + "; true";
    pid_t bash = -1;
    if (terminal) {
      int master = -1;
      bash = forkpty(&master, nullptr, nullptr, nullptr);
      if (bash == 0) {
        execl("/bin/bash", "bash", "-c", script.c_str(), nullptr);
        _exit(127);
      }
    } else {
      bash = SpawnEnv({"/bin/bash", "-c", script}, {"PATH=/bin"});
    }
    children.push_back(bash);
    for (int i = 0; i < 300; ++i) {
      std::string kids = ReadAll("/proc/" + std::to_string(bash) + "/task/" + std::to_string(bash) + "/children");
      if (!kids.empty()) {
        pid_t py = std::stoi(kids);
        if (Runs(py, "/usr/bin/python3.11")) {
          children.push_back(py);
          return {bash, py};
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no interpreter under bash";
    return {bash, -1};
  };
  struct Case {
    const char* name;
    bool terminal;
    std::string args;
    const char* noscript;
    const char* integrity;
  } cases[] = {
      {"no terminal", false, "", "1", "good"},
      {"terminal", true, "", "1", "badscript"},
      {"terminal, switch off", true, "", "0", "good"},
      {"terminal, completion helper", true, "/usr/bin/register-python-argcomplete", "1", "good"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [bash, py] = interpreterUnderBash(c.terminal, c.args);
    ASSERT_GT(py, 0);
    Result<ProcInfo> r = SearchProcWithConf(py, bash, {}, c.noscript, "0", ctx);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.value.integrity, c.integrity);
    EXPECT_EQ(r.value.binstring, "");
  }
  // Armed, a script is killed at once, without a stop or a copy.
  armed = 1;
  {
    std::lock_guard lock(gSignals.mu);
    gSignals.sent.clear();
  }
  auto [bash, py] = interpreterUnderBash(true, "");
  ASSERT_GT(py, 0);
  EXPECT_EQ(SearchProcWithConf(py, bash, {}, "1", "0", ctx).value.integrity, "badscript");
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sig, SIGKILL);
  EXPECT_EQ(sent[0].pid, py);
}

// Only the package manager's own files under their own paths go unjudged:
// the same names elsewhere, or its path naming some other file (as a private
// mount namespace can make it), are judged like any program.
TEST_F(Investigation, OnlyThePackageManagerItselfIsNotJudged) {
  armed = 1;
  struct stat dpkg{};
  ASSERT_EQ(::stat("/usr/bin/dpkg", &dpkg), 0) << "a Debian host has dpkg";
  pid_t runner = Start(Program(vartmp + "/runner"));
  struct stat runs{};
  ASSERT_EQ(::stat((vartmp + "/runner").c_str(), &runs), 0);
  auto facts = [&](const std::string& exe, const struct stat& id) {
    ExecFacts f;
    f.pid = runner;
    f.parpid = getpid();
    f.exe = exe;
    f.cmdline = "dpkg 1000";
    f.exeIdKnown = true;
    f.exeDev = id.st_dev;
    f.exeIno = id.st_ino;
    return f;
  };
  // The path is dpkg's and so is the file: nothing is said or done.
  Result<ProcInfo> genuine = JudgeExec(facts("/usr/bin/dpkg", dpkg), {}, "1", "0", ctx);
  EXPECT_EQ(genuine.error, kNotAnalysed);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(Alive(runner));

  // dpkg's path, but another file runs: stopped, copied through the
  // process, killed.
  Result<ProcInfo> covered = JudgeExec(facts("/usr/bin/dpkg", runs), {}, "1", "0", ctx);
  ASSERT_EQ(covered.error, "");
  EXPECT_EQ(covered.value.integrity, "badmd5");
  EXPECT_TRUE(covered.value.binstring == EncodeBase64(ReadAll(vartmp + "/runner")));
  EXPECT_EQ(Finish(runner), 128 + SIGKILL);
  std::erase(children, runner);

  // The names in other directories.
  for (const char* path : {"/opt/dorvane/Dorvane", "/usr/bin/dpkg-query", "/usr/bin/rpmbuild", "/usr/bin/dpkg"}) {
    SCOPED_TRACE(path);
    {
      std::lock_guard lock(gSignals.mu);
      gSignals.sent.clear();
    }
    pid_t p = Start(Program(vartmp + path));
    Result<ProcInfo> r = Judge(p);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.value.integrity, "badmd5");
    ASSERT_EQ(Sent().size(), 3u);
    EXPECT_EQ(Finish(p), 128 + SIGKILL);
    std::erase(children, p);
  }
}

// A start judged late, when its process already runs the next program of a
// chain (env, nice, setpriv): the recorded packaged path is judged by the
// file the kernel recorded, not by what the process runs now.
TEST_F(Investigation, AStartIsJudgedByItsOwnFileAfterTheProcessMovedOn) {
  armed = 1;
  pid_t next = Start(Program(vartmp + "/next"));
  struct stat sleepId{};
  ASSERT_EQ(::stat("/usr/bin/sleep", &sleepId), 0);
  ExecFacts f;
  f.pid = next;
  f.parpid = getpid();
  f.exe = "/usr/bin/sleep";
  f.cmdline = "sleep 1000";
  f.exeIdKnown = true;
  f.exeDev = sleepId.st_dev;
  f.exeIno = sleepId.st_ino;
  Result<ProcInfo> r = JudgeExec(f, {}, "1", "0", ctx);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.value.integrity, "good");
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(Alive(next));
}

TEST_F(Investigation, BadInput) {
  armed = 1;
  // Gone: reaped, or exited and not yet reaped (no executable any more).
  pid_t gone = Start("/usr/bin/sleep");
  Reap(gone);
  EXPECT_EQ(Judge(gone).error, kNotAnalysed);
  pid_t zombie = SpawnEnv({"/bin/true"}, {});
  children.push_back(zombie);
  for (int i = 0; i < 400 && StateOf(zombie) != 'Z'; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(StateOf(zombie), 'Z');
  EXPECT_EQ(Judge(zombie).error, kNotAnalysed);
  EXPECT_TRUE(Sent().empty());

  // A path with a line feed and bytes that are not UTF-8, and a file over the
  // evidence cap: judged and killed all the same, with an empty copy.
  for (std::string exe : {tmp + "/odd\nname\xff\xfe", Program(tmp + "/huge", 96u << 20)}) {
    if (!std::filesystem::exists(exe)) Program(exe);
    SCOPED_TRACE(exe.size());
    {
      std::lock_guard lock(gSignals.mu);
      gSignals.sent.clear();
    }
    pid_t p = Start(exe);
    Result<ProcInfo> r = Judge(p);
    EXPECT_EQ(r.value.process.exe, exe);
    EXPECT_EQ(r.value.integrity, "badmd5");
    size_t size = std::filesystem::file_size(exe);
    bool copied = size <= kMaxEvidenceBytes;
    EXPECT_EQ(r.value.binstring.size(), copied ? 4 * ((size + 2) / 3) : 0u);
    EXPECT_TRUE(r.value.binstring == (copied ? EncodeBase64(ReadAll(exe)) : ""));
    EXPECT_EQ(Sent().size(), 3u);
    EXPECT_EQ(Finish(p), 128 + SIGKILL);
    children.pop_back();
  }
}

TEST(LowerDirs, Patterns) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      {"1 0 0:1 / / rw - overlay overlay rw,lowerdir=/a:/b,upperdir=/u,workdir=/w", {"/a", "/b"}},
      {"x lowerdir=/last", {"/last"}},
      {"x lowerdir=,lowerdir=/c", {"/c"}},           // an empty value is no match
      {"x lowerdir=/a,y lowerdir=/b:", {"/a", "/b", ""}},
      {"x lowerdir=lowerdir=/z", {"lowerdir=/z"}},
      {"no options here", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerDirs(c.line), c.want) << c.line;
}

// Only an overlay file system's own root at "/" makes a container's root:
// not a bind of a directory inside an overlay, not another file system, not
// an overlay mounted elsewhere.
TEST(MountinfoLayers, TheRootMount) {
  struct Case {
    const char* line;
    RootMount want;
  } cases[] = {
      {"811 790 0:52 / / rw,relatime master:1 - overlay overlay rw,lowerdir=/l1:/l2,upperdir=/u,workdir=/w",
       RootMount::OverlayRoot},
      {"811 790 0:52 / / rw,relatime - overlay overlay rw,lowerdir=/l", RootMount::OverlayRoot},
      {"811 790 0:52 /ctr-bind / rw,relatime - overlay overlay rw,lowerdir=/l", RootMount::Other},
      {"811 790 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw", RootMount::Other},
      {"811 790 0:52 / /var/lib/docker/x rw - overlay overlay rw,lowerdir=/l", RootMount::NotAtRoot},
      // A mount point made of the word only.
      {"811 790 0:52 / / rw - overlay", RootMount::OverlayRoot},
      {"811 790 0:52 / / rw", RootMount::Other},
      {"", RootMount::NotAtRoot},
  };
  for (const auto& c : cases) EXPECT_EQ(RootMountOf(c.line), c.want) << c.line;
  // The last mount listed at "/" is the one seen.
  std::string path = "/tmp/xinv-rootmount";
  std::ofstream(path) << "1 0 0:52 / / rw - overlay overlay rw,lowerdir=/l\n"
                         "2 1 0:60 / / rw - tmpfs tmpfs rw\n";
  Result<MountLayers> stacked = MountinfoLayers(path);
  EXPECT_EQ(stacked.error, "");
  EXPECT_FALSE(stacked.value.overlayRoot);
  EXPECT_EQ(stacked.value.layers, (std::vector<std::string>{"/l"}));
  std::ofstream(path) << "2 1 0:60 / /proc rw - proc proc rw\n1 0 0:52 / / rw - overlay overlay rw,lowerdir=/l\n";
  EXPECT_TRUE(MountinfoLayers(path).value.overlayRoot);
  std::filesystem::remove(path);
}

TEST(MountinfoLayers, LineLengthLimit) {
  std::string path = "/tmp/xinv-mountinfo";
  std::string head = "1 0 0:1 / / rw - overlay overlay lowerdir=/a,";
  std::string fits = head + std::string(65535 - head.size(), 'x');
  std::ofstream(path) << "7 0 0:2 / /p rw - tmpfs tmpfs lowerdir=/first\n" << fits << "\n";
  Result<MountLayers> ok = MountinfoLayers(path);
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.value.layers, (std::vector<std::string>{"/first", "/a"}));
  std::ofstream(path) << fits << "y\nlowerdir=/after\n";
  Result<MountLayers> tooLong = MountinfoLayers(path);
  EXPECT_NE(tooLong.error, "");
  EXPECT_TRUE(tooLong.value.layers.empty());
  EXPECT_NE(MountinfoLayers("/tmp/xinv-none/mountinfo").error, "");
  std::filesystem::remove(path);
}

// The messages of the exec monitor, from the event or the investigation.
TEST(ExecMessages, KernelActions) {
  ExecLists lists{{"httpd", "nginx", "/usr/bin/true"}, {}, "1", "0"};
  auto event = [](int wich, const char* comm, const char* commcito) {
    bpfEventexec ev{};
    ev.pid = 42;
    ev.ppid = 7;
    ev.wich = wich;
    std::strncpy(ev.comm, comm, sizeof ev.comm);
    std::strncpy(ev.commcito, commcito, sizeof ev.commcito);
    return ev;
  };
  struct Case {
    bpfEventexec ev;
    bool filed;
    MessageIncident want;
  } cases[] = {
      {event(1, "/bin/sh", "nginx"), true, {"/bin/sh", "nginx", "42", "", "", "", "WebShell Execution"}},
      {event(1, "/usr/bin/true", "nginx"), false, {}},  // the path is itself listed
      {event(1, "/bin/sh", "nginxworker"), false, {}},  // whole texts only
      // A start from a memory file is investigated, like every start.
      {event(3, "4", "memfd:payload"), false, {}},
      {event(4, "miner", "xmrig"), true, {"xmrig", "", "42", "7", "", "", "Banned Command attempt"}},
      {event(5, "x", "y"), false, {}},
      {event(2, "x", "y"), false, {}},  // program starts are investigated, not filed from the event
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ev.wich);
    ExecMessage m = KernelActionMessage(c.ev, lists);
    if (!c.filed) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(m));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<MessageIncident>(m));
    const auto& got = std::get<MessageIncident>(m);
    EXPECT_EQ(got.command, c.want.command);
    EXPECT_EQ(got.parcommand, c.want.parcommand);
    EXPECT_EQ(got.pid, c.want.pid);
    EXPECT_EQ(got.parpid, c.want.parpid);
    EXPECT_EQ(got.itext, c.want.itext);
    EXPECT_EQ(got.username + got.integrity + got.audit + got.preload + got.binstring, "");
  }
  // A comm with no NUL in its 256 bytes is taken whole.
  bpfEventexec full = event(1, "", "nginx");
  std::memset(full.comm, 'a', sizeof full.comm);
  EXPECT_EQ(std::get<MessageIncident>(KernelActionMessage(full, lists)).command, std::string(256, 'a'));
}

TEST(ExecMonitor, SetUpFollowsTheMemfdSwitch) {
  auto programs = [](const char* memfd) {
    ConfigGlobal cfg;
    cfg.shouldmem = memfd;
    std::vector<std::string> out;
    for (const auto& p : ExecMonitorSpec(cfg).programs) out.push_back(NameOf(p.program) + (" " + p.target));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(programs("1"), (V{"trace_memfd ", "task_rename task/task_rename", "exec_path ", "exec_done "}));
  EXPECT_EQ(programs("0"), (V{"bpf_prog syscalls/sys_enter_execve", "task_rename task/task_rename", "exec_path ",
                              "exec_done "}));
  EXPECT_EQ(programs(" 1"), (V{"bpf_prog syscalls/sys_enter_execve", "task_rename task/task_rename", "exec_path ",
                               "exec_done "}));
  MonitorSpec s = ExecMonitorSpec(ConfigGlobal{});
  EXPECT_TRUE(s.writesOwnpid);
  ASSERT_EQ(s.lists.size(), 2u);
  EXPECT_EQ(s.lists[0].map, MapId::parentsuspect);
  EXPECT_EQ(s.lists[0].width, 15u);
  EXPECT_EQ(s.lists[1].map, MapId::bannedcom);
  EXPECT_EQ(s.lists[1].width, 24u);
  EXPECT_EQ(s.startLine, "Exec protection Running\n");
  EXPECT_EQ(s.eventMap, MapId::eventsexec);
  EXPECT_EQ(s.lostTag, "exe");
  EXPECT_EQ(s.handlerKind, HandlerKind::Sharded);
  EXPECT_TRUE(s.variableRecords);
  EXPECT_EQ(s.loadErrorPrefix, "loading objects2: ");
  EXPECT_FALSE(s.logReadErrors);
  EXPECT_FALSE(s.logDecodeErrors);
  ConfigGlobal lists;
  lists.parentsuspect = "httpd,nginx";
  lists.excludedbins = "/opt/a,";
  ExecLists l = ExecListsFrom(lists);
  EXPECT_EQ(l.parentsuspect, (V{"httpd", "nginx"}));
  EXPECT_EQ(l.excluded, (V{"/opt/a", ""}));
}

TEST(ExecMessages, InvestigatedStarts) {
  ProcInfo base;
  base.process.exe = "/opt/app/tool";
  base.process.parexe = "/usr/bin/bash";
  base.process.pid = 10;
  base.process.parpid = 9;
  base.process.username = "root";
  base.cmdline = "tool -x";
  base.binstring = "QkxO";
  auto with = [&](const char* integrity, const char* preload = "", const char* audit = "") {
    ProcInfo p = base;
    p.integrity = integrity;
    p.preload = preload;
    p.preloadstring = *preload ? "UFJF" : "";
    p.audit = audit;
    p.auditstring = *audit ? "QVVE" : "";
    return p;
  };
  ExecLists lists{{}, {"/opt/app/excluded"}, "1", "0"};
  struct Case {
    const char* name;
    Result<ProcInfo> r;
    const char* itext;  // "" for a command record, nullptr for nothing
    const char* binstring;
  } cases[] = {
      {"unowned", {with("badmd5"), ""}, "Command Execution", "QkxO"},
      {"script", {with("badscript"), ""}, "Script Execution", "QkxO"},
      {"preload", {with("good", "LD_PRELOAD=/x.so"), ""}, "LD_PRELOAD attempt", "UFJF"},
      {"audit", {with("good", "", "LD_AUDIT=/a"), ""}, "LD_AUDIT attempt", "QVVE"},
      {"audit of one character", {with("good", "", "L"), ""}, "", ""},
      {"owned", {with("good"), ""}, "", ""},
      {"container, bad root", {with("badroot"), ""}, "", ""},
      {"failed", {with("badmd5"), kNotAnalysed}, nullptr, ""},
      {"no executable", {ProcInfo{}, ""}, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecMessage m = InvestigatedMessage(c.r, lists);
    if (!c.itext) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(m));
      continue;
    }
    if (std::string(c.itext).empty()) {
      ASSERT_TRUE(std::holds_alternative<MessageCMD>(m));
      const auto& cmd = std::get<MessageCMD>(m);
      EXPECT_EQ(cmd.command, "/opt/app/tool\t[tool -x]");
      EXPECT_EQ(cmd.parcommand, "/usr/bin/bash");
      EXPECT_EQ(cmd.pid, "10");
      EXPECT_EQ(cmd.parpid, "9");
      EXPECT_EQ(cmd.username, "root");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<MessageIncident>(m));
    const auto& inc = std::get<MessageIncident>(m);
    EXPECT_EQ(inc.itext, c.itext);
    EXPECT_EQ(inc.command, "/opt/app/tool\t[tool -x]");
    EXPECT_EQ(inc.parcommand, "/usr/bin/bash");
    EXPECT_EQ(inc.pid, "10");
    EXPECT_EQ(inc.parpid, "9");
    EXPECT_EQ(inc.integrity, c.r.value.integrity);
    EXPECT_EQ(inc.preload, c.r.value.preload);
    EXPECT_EQ(inc.audit, c.r.value.audit);
    EXPECT_EQ(inc.binstring, c.binstring);
    EXPECT_EQ(inc.modulepath + inc.modulestring + inc.dirfile + inc.filetouched + inc.libloaded, "");
  }
  // An unowned executable on the excluded list is a command record.
  ProcInfo ex = with("badmd5");
  ex.process.exe = "/opt/app/excluded";
  EXPECT_TRUE(std::holds_alternative<MessageCMD>(InvestigatedMessage({ex, ""}, lists)));
}

TEST(ExecMessages, EnvironmentEntriesOfACopiedBlock) {
  struct Case {
    std::string block;
    std::vector<std::string> entries;
  } cases[] = {
      {std::string(), {}},
      {std::string("A=1\0B=\0", 7), {"A=1", "B="}},
      {std::string("A=1\0\0C=3\0", 9), {"A=1", "C=3"}},
      // The copy ended inside the last entry.
      {std::string("A=1\0LD_PRELOAD=/tm", 18), {"A=1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(EnvironmentEntries(c.block), c.entries) << c.block;
}

// A start judged from its record alone: the process has ended by the time
// the record is read, and still gives its command record or its incident.
TEST(ExecMessages, RecordedStartsOfEndedPrograms) {
  pid_t gone = ::fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  struct stat root{};
  ASSERT_EQ(::stat("/proc/1/root/", &root), 0);
  struct stat exe{};
  ASSERT_EQ(::stat("/usr/bin/true", &exe), 0);
  auto kdev = [](dev_t d) { return static_cast<uint32_t>(major(d) << 20 | minor(d)); };
  // The environment as the kernel copies it: entries with their NULs, the
  // last one cut when the copy ended inside it.
  auto record = [&](const char* path, std::string args, std::string env, uint32_t flags = 0) {
    bpfEventexecrec r{};
    r.pid = gone;
    r.ppid = 0x3ffffff;  // gone too: no parent executable
    r.wich = 2;
    r.uid = 0;
    r.rootdev = kdev(root.st_dev);
    r.rootino = root.st_ino;
    r.exedev = kdev(exe.st_dev);
    r.exeino = exe.st_ino;
    std::strncpy(r.exe, path, sizeof r.exe - 1);
    std::memcpy(r.env, env.data(), env.size());
    r.envlen = static_cast<uint32_t>(env.size());
    r.flags = flags;
    std::memcpy(r.args, args.data(), args.size());
    r.argslen = static_cast<uint32_t>(args.size());
    // Sent as the kernel sends it: up to the end of the arguments.
    std::vector<unsigned char> sample(EXECREC_HEAD_SIZE + args.size());
    std::memcpy(sample.data(), &r, sample.size());
    return sample;
  };
  InstalledFiles installed = BuildInstalledFiles("/usr/bin/true\n");
  std::atomic<int> armed{0};
  ExecContext ctx{installed, armed};
  ExecLists lists{{}, {}, "0", "0"};
  const std::string args("true\0--version\0a b\0", 18);

  const std::string plainEnv("PATH=/usr/bin\0HOME=/root\0", 25);
  ExecMessage m = RecordedStartMessage(record("/usr/bin/true", args, plainEnv).data(),
                                       EXECREC_HEAD_SIZE + args.size(), lists, ctx);
  ASSERT_TRUE(std::holds_alternative<MessageCMD>(m));
  const auto& cmd = std::get<MessageCMD>(m);
  EXPECT_EQ(cmd.command, "/usr/bin/true\t[true --version a b]");
  EXPECT_EQ(cmd.pid, std::to_string(gone));
  EXPECT_EQ(cmd.parpid, std::to_string(0x3ffffff));
  EXPECT_EQ(cmd.parcommand, "");
  EXPECT_EQ(cmd.username, "root");

  struct Case {
    const char* name;
    const char* preload;
    const char* audit;
    const char* itext;
    bool cut = false;  // the copy ended inside the last entry
  } cases[] = {
      {"preload", "LD_PRELOAD=/nonexistent/x.so", "", "LD_PRELOAD attempt"},
      {"audit", "", "MY_LD_AUDIT=/nonexistent/a.so", "LD_AUDIT attempt"},
      {"preload with an empty value", "LD_PRELOAD==/x.so", "", nullptr},
      // Only whole entries count: a cut one could name another file.
      {"preload cut by the copy", "LD_PRELOAD=/nonexistent/x.so", "", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string env = plainEnv;
    for (const char* e : {c.preload, c.audit})
      if (*e) env += std::string(e) + '\0';
    if (c.cut) env.pop_back();
    auto sample = record("/usr/bin/true", args, env, c.cut ? EXECREC_ENV_CUT : 0);
    ExecMessage got = RecordedStartMessage(sample.data(), sample.size(), lists, ctx);
    if (!c.itext) {
      EXPECT_TRUE(std::holds_alternative<MessageCMD>(got));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<MessageIncident>(got));
    const auto& inc = std::get<MessageIncident>(got);
    EXPECT_EQ(inc.itext, c.itext);
    EXPECT_EQ(inc.command, "/usr/bin/true\t[true --version a b]");
    EXPECT_EQ(inc.preload, c.preload);
    EXPECT_EQ(inc.audit, c.audit);
    EXPECT_EQ(inc.integrity, "good");
  }

  // Unowned: judged by the recorded path, the copy taken from the file.
  struct stat envId{};
  ASSERT_EQ(::stat("/usr/bin/env", &envId), 0);
  auto unowned = record("/usr/bin/env", args, plainEnv);
  reinterpret_cast<bpfEventexecrec*>(unowned.data())->exedev = kdev(envId.st_dev);
  reinterpret_cast<bpfEventexecrec*>(unowned.data())->exeino = envId.st_ino;
  ExecMessage u = RecordedStartMessage(unowned.data(), unowned.size(), lists, ctx);
  ASSERT_TRUE(std::holds_alternative<MessageIncident>(u));
  EXPECT_EQ(std::get<MessageIncident>(u).itext, "Command Execution");
  EXPECT_EQ(std::get<MessageIncident>(u).binstring, ToB64("/usr/bin/env"));
}

// The kernel records the path as the exec was given it. Once the process
// has ended, a text that still names the file that ran is judged by its
// resolved path, as the exe link would have printed it; a text that names
// another file from the agent's side (a relative path, a descriptor's
// /dev/fd name) is unowned and nothing is read through it.
TEST(ExecMessages, EndedProgramsRecordedPathsAreResolvedOrNotTrusted) {
  pid_t gone = ::fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  char d[] = "/var/tmp/xrec-XXXXXX";
  ASSERT_NE(mkdtemp(d), nullptr);
  const std::string dir = d;
  // What ran: a copy of true, which no package owns, and a link to the
  // packaged true.
  const std::string copy = dir + "/true-copy";
  std::filesystem::copy_file("/usr/bin/true", copy);
  ::chmod(copy.c_str(), 0755);
  ASSERT_EQ(::symlink("/usr/bin/true", (dir + "/true-link").c_str()), 0);
  struct stat trueId{}, copyId{}, rootId{};
  ASSERT_EQ(::stat("/usr/bin/true", &trueId), 0);
  ASSERT_EQ(::stat(copy.c_str(), &copyId), 0);
  ASSERT_EQ(::stat("/proc/1/root/", &rootId), 0);
  auto kdev = [](dev_t x) { return static_cast<uint32_t>(major(x) << 20 | minor(x)); };
  // A file of the agent's reached through a descriptor of its own, and the
  // packaged true reached relative to the agent's directory.
  const std::string secret = dir + "/agent-file";
  { std::ofstream(secret) << "agent's own bytes"; }
  UniqueFd agentFd(::open(secret.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(agentFd.fd, 0);
  const std::string relativeTrue = std::filesystem::relative("/usr/bin/true").string();
  ASSERT_FALSE(relativeTrue.starts_with("/"));

  InstalledFiles installed = BuildInstalledFiles("/usr/bin/true\n");
  std::atomic<int> armed{0};
  ExecContext ctx{installed, armed};
  ExecLists lists{{}, {}, "0", "0"};
  const std::string args("true\0", 5);
  struct Case {
    const char* name;
    std::string recorded;
    const struct stat* ran;
    const char* itext;  // nullptr: a command record
    std::string command;
    std::string binstring;
  } cases[] = {
      {"a link to the packaged file", dir + "/true-link", &trueId, nullptr, "/usr/bin/true\t[true]", ""},
      {"the packaged file, relative to the agent", relativeTrue, &trueId, nullptr, "/usr/bin/true\t[true]", ""},
      {"a relative text naming a packaged file, another ran", relativeTrue, &copyId, "Command Execution",
       relativeTrue + "\t[true]", ""},
      {"the agent's own descriptor, another file ran", "/dev/fd/" + std::to_string(agentFd.fd), &copyId,
       "Command Execution", "/dev/fd/" + std::to_string(agentFd.fd) + "\t[true]", ""},
      {"the unowned copy by its own path", copy, &copyId, "Command Execution", copy + "\t[true]",
       EncodeBase64(ReadAll(copy))},
  };
  // Each case runs whole, whatever became of the one before.
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.name);
    bpfEventexecrec r{};
    r.pid = gone;
    r.ppid = 0x3ffffff;
    r.wich = 2;
    r.rootdev = kdev(rootId.st_dev);
    r.rootino = rootId.st_ino;
    r.exedev = kdev(c.ran->st_dev);
    r.exeino = c.ran->st_ino;
    ASSERT_LT(c.recorded.size(), sizeof r.exe);
    std::strncpy(r.exe, c.recorded.c_str(), sizeof r.exe - 1);
    std::memcpy(r.args, args.data(), args.size());
    r.argslen = static_cast<uint32_t>(args.size());
    std::vector<unsigned char> sample(EXECREC_HEAD_SIZE + args.size());
    std::memcpy(sample.data(), &r, sample.size());
    ExecMessage m = RecordedStartMessage(sample.data(), sample.size(), lists, ctx);
    if (c.itext == nullptr) {
      const auto* cmd = std::get_if<MessageCMD>(&m);
      ASSERT_NE(cmd, nullptr) << "no command record";
      EXPECT_EQ(cmd->command, c.command);
      return;
    }
    const auto* found = std::get_if<MessageIncident>(&m);
    ASSERT_NE(found, nullptr) << "no incident";
    const auto& inc = *found;
    EXPECT_EQ(inc.itext, c.itext);
    EXPECT_EQ(inc.command, c.command);
    EXPECT_EQ(inc.integrity, "badmd5");
    EXPECT_TRUE(inc.binstring == c.binstring) << inc.binstring.size() << " base64 bytes";
  }();
  std::filesystem::remove_all(dir);
}

// A program from a memory file is an incident of its own class, listed or
// not; only a loader injection found in a listed one's environment files
// under that injection's class instead.
TEST(ExecMessages, MemoryFileStarts) {
  ExecLists lists{{}, {"memfd:runc_cloned:/proc/self/exe", "/memfd:payload (deleted)"}, "1", "0"};
  struct Case {
    const char* name;
    const char* exe;
    const char* preload;
    const char* itext;
  } cases[] = {
      {"unlisted", "/memfd:payload (deleted)", "", "MemFD Execution"},
      {"listed", "/memfd:runc_cloned:/proc/self/exe (deleted)", "", "MemFD Execution"},
      {"listed, with a preload", "/memfd:runc_cloned:/proc/self/exe (deleted)", "LD_PRELOAD=/x.so",
       "LD_PRELOAD attempt"},
      // A file on disk whose name only looks like one is judged by its path.
      {"disk file named like one", "/memfd:payload", "", "Command Execution"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcInfo p;
    p.process.exe = c.exe;
    p.cmdline = "x";
    p.process.pid = 5;
    p.process.parpid = 4;
    p.integrity = "badmd5";
    p.binstring = "QkxO";
    p.preload = c.preload;
    ExecMessage m = InvestigatedMessage({p, ""}, lists);
    ASSERT_TRUE(std::holds_alternative<MessageIncident>(m));
    const auto& inc = std::get<MessageIncident>(m);
    EXPECT_EQ(inc.itext, c.itext);
    EXPECT_EQ(inc.command, std::string(c.exe) + "\t[x]");
    EXPECT_EQ(inc.integrity, "badmd5");
  }
  EXPECT_EQ(MemfdName("/memfd:runc_cloned:/proc/self/exe (deleted)"), "memfd:runc_cloned:/proc/self/exe");
  EXPECT_EQ(MemfdName("/memfd: (deleted)"), "memfd:");
  for (const char* notOne : {"/memfd:x", "/tmp/memfd:x (deleted)", "memfd:x (deleted)", ""})
    EXPECT_EQ(MemfdName(notOne), "") << notOne;
}

}  // namespace
}  // namespace dorvane

// The investigation compares every root with /proc/1/root, which a process
// may not examine when pid 1 belongs to someone else: run in a pid namespace
// of our own, as its pid 1, with a /proc that shows it.
int main(int argc, char** argv) {
  if (getpid() != 1) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      perror("unshare");
      return 1;
    }
    pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) {
      int st = 0;
      waitpid(child, &st, 0);
      // Nothing more can be started in a pid namespace whose first process
      // has ended, not even the leak checker's helper: leave at once.
      _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      perror("mount /proc");
      _exit(1);
    }
  }
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  fflush(nullptr);
  _exit(rc);
}
