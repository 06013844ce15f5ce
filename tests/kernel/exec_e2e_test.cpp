// Program execution end to end: the real agent with exec protection, armed
// through the console stand-in; what the kernel and the investigation do to
// a process, and the rows that reach the console.
#include <spawn.h>

#include "agent_harness.h"
#include "investigate/evidence.h"

namespace dorvane::test {
namespace {

using namespace std::chrono_literals;

const std::string kDir = "/opt/exec-e2e";
const std::string kRuntimeMemfd = "memfd:runc_cloned:/proc/self/exe";

// A copy of a test program in /opt (a writable overlay in the guest), which
// is not a place for dropped files: only package ownership decides there.
// The build tree may itself lie under /tmp, where the armed agent would end
// every program started from it.
std::string InOpt(const std::string& name, const char* from = EXEC_ACTIONS_BIN) {
  return CopyExecutable(from, kDir + "/" + name);
}

int Finish(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -2;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class ExecEndToEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    product_ = new Product;
    // The test's own helpers are unowned and must survive being started
    // while armed: they are excluded. webhost is excluded too, so that the
    // kernel's kill, not the investigation, is what stops its exec.
    product_->consoleBin = InOpt("wardix-console", WARDIX_CONSOLE_BIN);
    // A memory-file name is listed as container runtimes name theirs.
    std::string excluded = product_->consoleBin + "," + InOpt("exec_actions") + "," + InOpt("webhost") + "," +
                           kRuntimeMemfd;
    InOpt("bannedprog");
    InOpt("dropper");
    // A chroot that an ordinary user can enter: one static program, which
    // no package owns, outside every dropped-file place.
    CopyExecutable(JAIL_NAP_BIN, kDir + "/jail/nap");
    error_ = product_->Start("execprotection=1\nparentsuspect=webhost\nbannedcom=bannedprog\necludedbins=" +
                                 excluded + "\nnoscript=1\n",
                             {"Exec protection Running\n", "Selfkill protection Running\n"});
    if (error_.empty()) error_ = product_->Arm();
  }
  static void TearDownTestSuite() { delete product_; }
  void SetUp() override { ASSERT_EQ(error_, ""); }

  static std::vector<Row> All(const std::string& table) { return Everywhere(*product_, table); }

  static std::vector<Row> Matching(const std::string& table, const std::map<std::string, std::string>& want) {
    std::vector<Row> hits;
    for (auto& r : All(table)) {
      bool ok = true;
      for (const auto& [k, v] : want) ok = ok && r[k] == v;
      if (ok) hits.push_back(r);
    }
    return hits;
  }

  // Waits for rows matching `want`, then lets stragglers arrive.
  static std::vector<Row> Await(const std::string& table, const std::map<std::string, std::string>& want) {
    WaitFor([&] { return !Matching(table, want).empty(); }, 20s);
    std::this_thread::sleep_for(1s);
    return Matching(table, want);
  }

  static Product* product_;
  static std::string error_;
};
Product* ExecEndToEnd::product_ = nullptr;
std::string ExecEndToEnd::error_;

TEST_F(ExecEndToEnd, SuspectParentRunningAShellIsKilledInTheKernel) {
  pid_t web = Spawn({InOpt("webhost"), "exec", "/bin/sh", "-c", "exit 3"});
  EXPECT_EQ(Finish(web), 128 + SIGKILL);
  auto rows = Await("incidents", {{"itext", "WebShell Execution"}, {"pid", std::to_string(web)}});
  ASSERT_EQ(rows.size(), 1u) << ReadFile(product_->agentLog);
  EXPECT_EQ(rows[0]["command"], "/bin/sh");
  EXPECT_EQ(rows[0]["parcommand"], "webhost");
  for (const char* col : {"parpid", "username", "integrity", "binstring", "preload", "audit"})
    EXPECT_EQ(rows[0][col], "") << col;
}

TEST_F(ExecEndToEnd, BannedProgramIsKilledAndFiledWithoutACommandRecord) {
  pid_t banned = Spawn({InOpt("bannedprog"), "sleep"});
  EXPECT_EQ(Finish(banned), 128 + SIGKILL);
  auto rows = Await("incidents", {{"itext", "Banned Command attempt"}, {"pid", std::to_string(banned)}});
  ASSERT_EQ(rows.size(), 1u) << ReadFile(product_->agentLog);
  EXPECT_EQ(rows[0]["command"], "bannedprog");
  EXPECT_EQ(rows[0]["parcommand"], "");
  EXPECT_EQ(rows[0]["parpid"], std::to_string(getpid()));
  EXPECT_TRUE(Matching("commands", {{"pid", std::to_string(banned)}}).empty());
}

TEST_F(ExecEndToEnd, UnownedProgramInOptIsKilledWithItsCopyFiled) {
  std::string exe = InOpt("dropper");
  pid_t p = Spawn({exe, "sleep"});
  EXPECT_EQ(Finish(p), 128 + SIGKILL);
  auto rows = Await("incidents", {{"itext", "Command Execution"}, {"pid", std::to_string(p)}});
  ASSERT_EQ(rows.size(), 1u) << ReadFile(product_->agentLog);
  EXPECT_EQ(rows[0]["command"], exe + "\t[" + exe + " sleep]");
  EXPECT_EQ(rows[0]["parcommand"], std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(rows[0]["parpid"], std::to_string(getpid()));
  EXPECT_EQ(rows[0]["username"], "root");
  EXPECT_EQ(rows[0]["integrity"], "badmd5");
  EXPECT_EQ(rows[0]["binstring"], EncodeBase64(ReadFile(exe)));
  EXPECT_TRUE(Matching("commands", {{"pid", std::to_string(p)}}).empty());
}

// A fileless program is stopped, copied through the process and killed; the
// same start under a listed memory-file name is only reported. Both files
// hold /usr/bin/sleep, and the start goes through execveat.
TEST_F(ExecEndToEnd, ProgramFromAMemoryFileIsKilledUnlessItsNameIsListed) {
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::string sleepCopy = EncodeBase64(ReadFile("/usr/bin/sleep"));
  struct Case {
    const char* name;
    std::string memfd;  // the name given to memfd_create
    const char* seconds;  // long enough to outlast the judgement when it kills
    int status;           // 128 + signal when killed
    std::string binstring;
  } cases[] = {
      {"payload", "payload", "60", 128 + SIGKILL, sleepCopy},
      {"listed runtime name", kRuntimeMemfd.substr(6), "3", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t p = Spawn({InOpt("exec_actions"), "memfd-as", c.memfd, "/usr/bin/sleep", c.seconds});
    EXPECT_EQ(Finish(p), c.status);
    auto rows = Await("incidents", {{"itext", "MemFD Execution"}, {"pid", std::to_string(p)}});
    // The helper's own start may be judged only once it runs from the
    // memory file; each judgement finds the same.
    ASSERT_GE(rows.size(), 1u) << ReadFile(product_->agentLog);
    std::string exe = "/memfd:" + c.memfd + " (deleted)";
    for (auto& r : rows) {
      EXPECT_EQ(r["command"], exe + "\t[/usr/bin/sleep " + std::string(c.seconds) + "]");
      EXPECT_EQ(r["parcommand"], self);
      EXPECT_EQ(r["parpid"], std::to_string(getpid()));
      EXPECT_EQ(r["username"], "root");
      EXPECT_EQ(r["integrity"], "badmd5");
      EXPECT_TRUE(r["binstring"] == c.binstring) << r["binstring"].size() << " base64 bytes";
      for (const char* col : {"preload", "audit"}) EXPECT_EQ(r[col], "") << col;
    }
  }
}

// An ordinary user's chroot is no container: the program is judged by the
// host path it runs from, unowned, and killed with its copy.
TEST_F(ExecEndToEnd, UnprivilegedChrootProgramIsKilledWithItsCopyFiled) {
  const std::string jail = kDir + "/jail";
  pid_t p = Spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/unshare", "-r",
                   "/usr/sbin/chroot", jail, "/nap", "20"});
  EXPECT_EQ(Finish(p), 128 + SIGKILL);
  auto rows = Await("incidents", {{"itext", "Command Execution"}, {"pid", std::to_string(p)}});
  ASSERT_GE(rows.size(), 1u) << ReadFile(product_->agentLog);
  // Starts of setpriv, unshare and chroot may be judged only once the
  // process already runs the jailed program: each finds the same. A start
  // judged after the kill names the path the exec opened, inside the jail.
  for (auto& r : rows) {
    EXPECT_TRUE(r["command"] == jail + "/nap\t[/nap 20]" || r["command"] == "/nap\t[/nap 20]") << r["command"];
    EXPECT_EQ(r["parcommand"], std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(r["parpid"], std::to_string(getpid()));
    EXPECT_EQ(r["username"], "nobody");
    EXPECT_EQ(r["integrity"], "badmd5");
    EXPECT_TRUE(r["binstring"] == EncodeBase64(ReadFile(jail + "/nap"))) << r["binstring"].size();
  }
}

// A file bound over a packaged program's path, in a mount namespace an
// ordinary user made, runs under that path. Judged by the file that runs,
// it is unowned: killed, with its copy. The same path without the bind runs.
TEST_F(ExecEndToEnd, AFileBoundOverAPackagedPathIsJudgedByTheFile) {
  const std::string payload = CopyExecutable("/usr/bin/sleep", kDir + "/payload");
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                             "/usr/bin/unshare", "-rm"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> argv = asNobody;
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  };
  pid_t bound = Spawn(with({"/bin/sh", "-c", "mount --bind " + payload + " /usr/bin/sleep && exec /usr/bin/sleep 15"}));
  pid_t plain = Spawn(with({"/usr/bin/sleep", "0.5"}));
  EXPECT_EQ(Finish(bound), 128 + SIGKILL);
  EXPECT_EQ(Finish(plain), 0);
  auto rows = Await("incidents", {{"itext", "Command Execution"}, {"pid", std::to_string(bound)}});
  ASSERT_EQ(rows.size(), 1u) << ReadFile(product_->agentLog);
  EXPECT_EQ(rows[0]["command"], "/usr/bin/sleep\t[/usr/bin/sleep 15]");
  EXPECT_EQ(rows[0]["parcommand"], std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(rows[0]["username"], "nobody");
  EXPECT_EQ(rows[0]["integrity"], "badmd5");
  EXPECT_TRUE(rows[0]["binstring"] == EncodeBase64(ReadFile(payload))) << rows[0]["binstring"].size();
  auto cmds = Await("commands", {{"pid", std::to_string(plain)}, {"command", "/usr/bin/sleep\t[/usr/bin/sleep 0.5]"}});
  EXPECT_EQ(cmds.size(), 1u);
  EXPECT_TRUE(Matching("incidents", {{"pid", std::to_string(plain)}}).empty());
}

// Holds a process still in a cgroup of its own, which no signal does (the
// agent refuses those while armed), until destroyed.
class Frozen {
 public:
  explicit Frozen(pid_t pid) : pid_(pid) {
    std::filesystem::create_directories(kDir_);
    Write("cgroup.procs", std::to_string(pid));
    Write("cgroup.freeze", "1");
    WaitFor([&] { return ReadFile(kDir_ + "/cgroup.events").find("frozen 1") != std::string::npos; }, 10s);
  }
  ~Frozen() {
    Write("cgroup.freeze", "0");
    std::ofstream("/sys/fs/cgroup/cgroup.procs") << pid_;
    ::rmdir(kDir_.c_str());
  }
  bool Held() const { return ReadFile(kDir_ + "/cgroup.events").find("frozen 1") != std::string::npos; }

 private:
  void Write(const char* file, const std::string& text) { std::ofstream(kDir_ + "/" + file) << text; }
  const std::string kDir_ = "/sys/fs/cgroup/exec-e2e-hold";
  pid_t pid_;
};

// Packaged programs that end at once, started through a link, a relative
// path and a descriptor: each is judged by the file it ran, and gives its
// command record, when its record is read only after it has ended (the agent
// is held still meanwhile).
TEST_F(ExecEndToEnd, QuickStartsAreJudgedByTheFileTheyRan) {
  const std::string mawk = std::filesystem::canonical("/usr/bin/awk").string();
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string command;  // of the start whose pid is the spawned one
  } cases[] = {
      {"a link", {"/usr/bin/awk", "BEGIN{}"}, mawk + "\t[/usr/bin/awk BEGIN{}]"},
      {"a relative path", {"/bin/sh", "-c", "cd /usr/bin && exec ./true"}, "/usr/bin/true\t[./true]"},
      {"a descriptor", {InOpt("exec_actions"), "execveat-env", "-", "/usr/bin/true"},
       "/usr/bin/true\t[/usr/bin/true]"},
  };
  std::vector<pid_t> pids;
  {
    Frozen hold(product_->agent);
    ASSERT_TRUE(hold.Held());
    for (const auto& c : cases) pids.push_back(Spawn(c.argv));
    for (size_t i = 0; i < pids.size(); ++i) EXPECT_EQ(Finish(pids[i]), 0) << cases[i].name;
  }
  for (size_t i = 0; i < pids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string pid = std::to_string(pids[i]);
    auto rows = Await("commands", {{"pid", pid}, {"command", cases[i].command}});
    EXPECT_EQ(rows.size(), 1u);
    for (auto& r : Matching("incidents", {{"pid", pid}})) ADD_FAILURE() << r["itext"] << ": " << r["command"];
  }
}

// Loader injection is caught in every start however short its life and
// however it was made: the start's record carries what the judgement needs.
TEST_F(ExecEndToEnd, InjectedStartsAreCaughtHoweverShortTheyLive) {
  const std::string exe = InOpt("exec_actions");  // listed: only the loader check applies
  const std::string script = kDir + "/nap-script";
  {
    std::ofstream f(script);
    f << "#!" << exe << " nap\n";
  }
  ::chmod(script.c_str(), 0755);
  struct Env {
    const char* name;
    std::string entry;  // "" for none
    const char* itext;  // nullptr: a command record
    const char* column;
  } envs[] = {
      {"plain", "", nullptr, ""},
      {"LD_PRELOAD", "LD_PRELOAD=/nonexistent/inject.so", "LD_PRELOAD attempt", "preload"},
      {"LD_AUDIT", "LD_AUDIT=/nonexistent/audit.so", "LD_AUDIT attempt", "audit"},
  };
  struct Started {
    pid_t pid;
    std::string what, command;
    const Env* env;
  };
  std::vector<Started> started;
  for (const char* ms : {"1", "100", "2000"})
    for (const auto& env : envs)
      for (const char* way : {"execve", "execveat", "script"}) {
        std::vector<std::string> argv, entries;
        std::string command;
        if (std::string(way) == "execveat") {
          argv = {exe, "execveat-env", env.entry.empty() ? "-" : env.entry, exe, "nap", ms};
          command = exe + "\t[" + exe + " nap " + ms + "]";
        } else {
          if (!env.entry.empty()) entries.push_back(env.entry);
          argv = std::string(way) == "script" ? std::vector<std::string>{script, ms}
                                              : std::vector<std::string>{exe, "nap", ms};
          command = std::string(way) == "script" ? exe + "\t[" + exe + " nap " + script + " " + ms + "]"
                                                 : exe + "\t[" + exe + " nap " + ms + "]";
        }
        std::vector<char*> a, e;
        for (auto& x : argv) a.push_back(x.data());
        a.push_back(nullptr);
        for (auto& x : entries) e.push_back(x.data());
        e.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), e.data()), 0);
        started.push_back({pid, std::string(ms) + " ms, " + env.name + ", " + way, command, &env});
      }
  for (const auto& st : started) {
    const int status = Finish(st.pid);
    if (st.env->itext == nullptr) {
      EXPECT_EQ(status, 0) << st.what;
    }
  }
  for (const auto& st : started) {
    SCOPED_TRACE(st.what);
    const std::string pid = std::to_string(st.pid);
    if (st.env->itext == nullptr) {
      EXPECT_EQ(Await("commands", {{"pid", pid}, {"command", st.command}}).size(), 1u);
      EXPECT_TRUE(Matching("incidents", {{"pid", pid}}).empty());
      continue;
    }
    auto rows = Await("incidents", {{"pid", pid}, {"itext", st.env->itext}, {"command", st.command}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][st.env->column], st.env->entry);
    EXPECT_EQ(rows[0]["integrity"], "badmd5");
    EXPECT_EQ(rows[0]["username"], "root");
    EXPECT_TRUE(Matching("commands", {{"pid", pid}, {"command", st.command}}).empty());
  }
}

// Last: it leaves the agent disarmed.
TEST_F(ExecEndToEnd, DisarmedAPackagedProgramFilesOneCommandRecord) {
  ASSERT_EQ(product_->Console("disarm"), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(product_->agentLog).find("Agent Disarmed\n") != std::string::npos; }, 30s));
  std::this_thread::sleep_for(4500ms);
  pid_t p = Spawn({"/usr/bin/sleep", "2.4321"});
  EXPECT_EQ(Finish(p), 0);
  auto rows = Await("commands", {{"pid", std::to_string(p)}});
  ASSERT_EQ(rows.size(), 1u) << ReadFile(product_->agentLog);
  EXPECT_EQ(rows[0]["command"], "/usr/bin/sleep\t[/usr/bin/sleep 2.4321]");
  EXPECT_EQ(rows[0]["parcommand"], std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(rows[0]["parpid"], std::to_string(getpid()));
  EXPECT_EQ(rows[0]["username"], "root");
  EXPECT_TRUE(Matching("incidents", {{"pid", std::to_string(p)}}).empty());
}

}  // namespace
}  // namespace dorvane::test
