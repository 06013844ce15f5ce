// The exec probes in a real kernel, and the container branch of the exec
// investigation, which needs overlay mounts and mount namespaces.
#include <algorithm>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cstring>

#include <fstream>

#include "investigate/exec_investigation.h"
#include "probe_support.h"

namespace dorvane::test {
namespace {

using namespace std::chrono_literals;

// The exec helper installed under a chosen name outside the dropped-file
// places, so the probes see that executable name.
std::string ExecAs(const std::string& name) {
  return CopyExecutable(EXEC_ACTIONS_BIN, "/tmp/exec-bin/" + name);
}

// The two records of the map: small ones (a suspect parent's exec, a banned
// kill, a rename) and the program-start records.
struct Seen {
  std::vector<bpfEventexec> small;
  std::vector<bpfEventexecrec> starts;
  std::vector<size_t> startSizes;
};

Seen Records(Samples& s, int ms = 400) {
  Seen out;
  for (auto& raw : s.Collect(ms)) {
    if (raw.size() >= EXECREC_HEAD_SIZE) {
      bpfEventexecrec r{};
      std::memcpy(&r, raw.data(), std::min(raw.size(), sizeof r));
      out.starts.push_back(r);
      out.startSizes.push_back(raw.size());
      continue;
    }
    bpfEventexec ev{};
    EXPECT_EQ(Decode(raw.data(), raw.size(), ev).error, "");
    out.small.push_back(ev);
  }
  s.got.clear();
  return out;
}

template <typename R>
std::vector<R> Of(const std::vector<R>& all, pid_t pid) {
  std::vector<R> out;
  for (const auto& e : all)
    if (e.pid == pid) out.push_back(e);
  return out;
}

// The record names the file the task runs, as the kernel resolves it:
// through links, and for an exec of a descriptor the descriptor's file.
bool ExeIs(const bpfEventexecrec& r, const std::string& want) {
  return FieldText(r.exe) == want && (r.flags & EXECREC_EXE_RESOLVED);
}

std::string EnvOf(const bpfEventexecrec& r) {
  return std::string(r.env, std::min<size_t>(r.envlen, sizeof r.env));
}

std::string Args(const bpfEventexecrec& r) {
  return std::string(r.args, std::min<size_t>(r.argslen, sizeof r.args));
}

// argv as the kernel lays it out: each argument and its NUL.
std::string Layout(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += a + '\0';
  return out;
}

// Status of a finished child: exit code, or 128 + signal.
int Finish(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -2;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class ExecProbes : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    copy_ = new LoadedCopy;
    loadError_ = LoadAndAttach(*copy_, {{Prog::bpf_prog, AttachKind::Tracepoint, "syscalls/sys_enter_execve"},
                                        {Prog::task_rename, AttachKind::Tracepoint, "task/task_rename"},
                                        {Prog::exec_path, AttachKind::Lsm, ""},
                                        {Prog::exec_done, AttachKind::Fentry, ""}});
  }
  static void TearDownTestSuite() { delete copy_; }
  void SetUp() override {
    ASSERT_EQ(loadError_, "");
    SetInt(*copy_, MapId::ownpid, 0);
    SetList(*copy_, MapId::parentsuspect, PARENTSUSPECT_WIDTH, "webhost,/usr/bin/true");
    SetList(*copy_, MapId::bannedcom, BANNEDCOM_WIDTH, "bannedprog");
  }
  void TearDown() override { SetInt(*copy_, MapId::enabled, 0); }
  void Arm(bool on) { SetInt(*copy_, MapId::enabled, on ? 1 : 0); }
  static LoadedCopy* copy_;
  static std::string loadError_;
};
LoadedCopy* ExecProbes::copy_ = nullptr;
std::string ExecProbes::loadError_;

TEST_F(ExecProbes, ProgramStartsByHowTheyAreMade) {
  // /bin/sh is a link, and /bin one on a merged /usr.
  const std::string sh = std::filesystem::canonical("/bin/sh").string();
  const std::string memfd = "/memfd:payload (deleted)";
  struct Case {
    const char* name;
    bool armed;
    std::vector<std::string> argv;  // argv[0] names the helper copy, or is a program path
    int status;                     // exit code, or 128 + signal
    int wich1;                      // records of bpf_prog for the child
    int banned;                     // wich 4 records for the child
    std::vector<int> starts;        // wich of the start records after the helper's own, in order
    std::string exe;                // exe of the last start record
    size_t argsFrom;                // argv index where the last program's arguments begin
  } cases[] = {
      // A suspect parent's exec is killed at the call: no start follows.
      {"suspect parent runs a shell", true, {"@webhost", "exec", "/bin/sh", "-c", "exit 3"}, 128 + SIGKILL, 1, 0, {},
       "", 0},
      // A path equal to an entry passes.
      {"suspect parent runs a listed path", true, {"@webhost", "exec", "/usr/bin/true"}, 0, 0, 0, {2},
       "/usr/bin/true", 2},
      {"suspect parent disarmed", false, {"@webhost", "exec", "/bin/sh", "-c", "exit 3"}, 3, 0, 0, {2}, sh, 2},
      // execveat does not pass through the execve tracepoint; the start
      // is recorded all the same.
      {"suspect parent through execveat", true, {"@webhost", "execveat", "/bin/sh", "-c", "exit 4"}, 4, 0, 0, {2},
       sh, 2},
      {"unlisted parent", true, {"@launcher", "exec", "/bin/sh", "-c", "exit 5"}, 5, 0, 0, {2}, sh, 2},
      // Banned: killed at once, one wich 4 record and no start.
      {"banned armed", true, {"@launcher", "exec", "/tmp/exec-bin/bannedprog", "sleep"}, 128 + SIGKILL, 0, 1, {},
       "", 0},
      {"banned disarmed", false, {"@launcher", "exec", "/tmp/exec-bin/bannedprog", "exec", "/usr/bin/true"}, 0, 0, 0,
       {2, 2}, "/usr/bin/true", 4},
      // A program run from a memory file: marked as such while armed,
      // not killed.
      {"memfd armed", true, {"@launcher", "memfd-exec", "/usr/bin/true"}, 0, 0, 0, {3}, memfd, 2},
      {"memfd disarmed", false, {"@launcher", "memfd-exec", "/usr/bin/true"}, 0, 0, 0, {2}, memfd, 2},
  };
  ExecAs("bannedprog");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Arm(c.armed);
    Samples s(*copy_, MapId::eventsexec);
    std::vector<std::string> argv = c.argv;
    if (argv[0][0] == '@') argv[0] = ExecAs(argv[0].substr(1));
    pid_t child = Spawn(argv);
    ASSERT_GT(child, 0);
    EXPECT_EQ(Finish(child), c.status);
    Seen seen = Records(s);
    auto small = Of(seen.small, child);
    auto starts = Of(seen.starts, child);
    int wich1 = 0, banned = 0;
    for (const auto& e : small) {
      // An exec's own rename is never reported.
      EXPECT_NE(e.wich, 2) << FieldText(e.comm);
      wich1 += e.wich == 1;
      banned += e.wich == 4;
      EXPECT_EQ(e.ppid, getpid());
    }
    EXPECT_EQ(wich1, c.wich1);
    EXPECT_EQ(banned, c.banned);
    // The helper's own start comes first: one perf ring per CPU may still
    // hand the two over in either order, so it is found by its path.
    auto self = std::find_if(starts.begin(), starts.end(),
                             [&](const bpfEventexecrec& e) { return FieldText(e.exe) == argv[0]; });
    ASSERT_NE(self, starts.end());
    EXPECT_EQ(Args(*self), Layout(argv));
    starts.erase(self);
    std::vector<int> got;
    for (const auto& e : starts) got.push_back(e.wich);
    EXPECT_EQ(got, c.starts);
    if (starts.empty()) continue;
    // A chain of execs may move between CPUs, and each CPU's ring hands its
    // records over on its own: the last program's start is found by what it
    // ran, not by its place in the read.
    auto lastIt = std::find_if(starts.begin(), starts.end(), [&](const bpfEventexecrec& e) { return ExeIs(e, c.exe); });
    ASSERT_NE(lastIt, starts.end()) << "no start record runs " << c.exe;
    const auto& last = *lastIt;
    EXPECT_EQ(last.ppid, getpid());
    EXPECT_EQ(last.uid, getuid());
    EXPECT_EQ(Args(last), Layout(std::vector<std::string>(argv.begin() + static_cast<long>(c.argsFrom), argv.end())));
    EXPECT_EQ(last.flags & (EXECREC_ARGS_CUT | EXECREC_ENV_CUT | EXECREC_EXE_CUT), 0u);
  }
}

TEST_F(ExecProbes, RenamesRecordTheRenamedTaskAndSkipTheAgent) {
  Arm(false);
  Samples s(*copy_, MapId::eventsexec);
  // A name written through /proc for another thread of the process: pid is
  // the renamed task, not the writer.
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    tid = gettid();
    while (!done) std::this_thread::sleep_for(10ms);
  });
  while (!tid) std::this_thread::sleep_for(1ms);
  Records(s);
  std::ofstream("/proc/self/task/" + std::to_string(tid) + "/comm") << "renamed";
  auto recs = Of(Records(s).small, tid);
  done = true;
  t.join();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].wich, 2);
  EXPECT_EQ(FieldText(recs[0].comm), "renamed");
  EXPECT_EQ(recs[0].ppid, getppid());
  std::string self = std::filesystem::read_symlink("/proc/self/exe").filename();
  EXPECT_EQ(B2S(recs[0].commcito), self.substr(0, 24));

  // The agent's own renames are not recorded; anyone else's are.
  char before[16] = {};
  prctl(PR_GET_NAME, before);
  SetInt(*copy_, MapId::ownpid, getpid());
  prctl(PR_SET_NAME, "selfname");
  EXPECT_EQ(Of(Records(s).small, getpid()).size(), 0u);
  SetInt(*copy_, MapId::ownpid, 0);
  prctl(PR_SET_NAME, "selfname2");
  auto own = Of(Records(s).small, getpid());
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(FieldText(own[0].comm), "selfname2");
  prctl(PR_SET_NAME, before);
}

// Every start's record carries its whole command line and its loader
// entries, however short the program's life and however it was started.
TEST_F(ExecProbes, StartRecordsAreCompleteForEveryLifetimeAndWay) {
  Arm(false);
  const std::string helper = ExecAs("napper");
  const std::string script = "/tmp/exec-bin/nap-script";
  {
    std::ofstream f(script);
    f << "#!" << helper << " nap\n";
  }
  ::chmod(script.c_str(), 0755);
  // Filler before the entries the scan looks for, longer than a few of its
  // chunks, and a name that only holds the word.
  const std::string filler = "FILLER=" + std::string(3000, 'x');
  struct Env {
    const char* name;
    std::vector<std::string> entries;
    std::string preload, audit;  // entries the record must carry
  } envs[] = {
      {"plain", {filler}, "", ""},
      {"LD_PRELOAD", {filler, "LD_PRELOAD=/nonexistent/inject.so"}, "LD_PRELOAD=/nonexistent/inject.so", ""},
      {"LD_AUDIT", {filler, "LD_AUDIT=/nonexistent/audit.so"}, "", "LD_AUDIT=/nonexistent/audit.so"},
      {"prefixed names, empty preload ignored",
       {"MY_LD_PRELOAD=/nonexistent/a.so", filler, "LD_PRELOAD=", "XLD_PRELD_PRELOAD=/nonexistent/b.so=c",
        "LD_AUDIT"},
       "XLD_PRELD_PRELOAD=/nonexistent/b.so=c", "LD_AUDIT"},
  };
  enum class Way { Execve, Execveat, Script };
  struct Lifetime {
    const char* ms;
  } lifetimes[] = {{"1"}, {"100"}, {"2000"}};
  struct Started {
    pid_t pid;
    std::string what;
    std::vector<std::string> args;  // as the kernel lays them out
    const Env* env;
    std::string exe;
  };
  std::vector<Started> started;
  Samples s(*copy_, MapId::eventsexec);
  const std::string longArg(300, 'a');
  for (const auto& life : lifetimes) {
    for (const auto& env : envs) {
      for (Way way : {Way::Execve, Way::Execveat, Way::Script}) {
        std::vector<std::string> target =
            way == Way::Script ? std::vector<std::string>{script, life.ms}
                               : std::vector<std::string>{helper, "nap", longArg, life.ms};
        std::vector<std::string> argv = {ExecAs("launcher"), way == Way::Execveat ? "execveat" : "exec"};
        argv.insert(argv.end(), target.begin(), target.end());
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<std::string> entries = env.entries;
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()), 0);
        std::vector<std::string> expect =
            way == Way::Script ? std::vector<std::string>{helper, "nap", script, life.ms} : target;
        started.push_back({pid,
                           std::string(life.ms) + " ms, " + env.name + ", " +
                               (way == Way::Execve ? "execve" : way == Way::Execveat ? "execveat" : "script"),
                           expect, &env, helper});
      }
    }
    // Records are read while the programs run, as the agent would.
    s.Collect(50);
  }
  for (const auto& st : started) EXPECT_EQ(Finish(st.pid), 0) << st.what;
  Seen seen = Records(s, 500);
  for (const auto& st : started) {
    SCOPED_TRACE(st.what);
    auto starts = Of(seen.starts, st.pid);
    // The launcher's start, then the program's.
    ASSERT_EQ(starts.size(), 2u);
    auto prog = std::find_if(starts.begin(), starts.end(),
                             [&](const bpfEventexecrec& e) { return ExeIs(e, st.exe) && e.uid == getuid() && Args(e) == Layout(st.args); });
    ASSERT_NE(prog, starts.end());
    EXPECT_EQ(Args(*prog), Layout(st.args));
    EXPECT_EQ(prog->flags & (EXECREC_ARGS_CUT | EXECREC_ENV_CUT | EXECREC_EXE_CUT), 0u);
    // The whole environment, loader entries included, as the program got it.
    EXPECT_EQ(EnvOf(*prog), Layout(st.env->entries));
    for (const auto& want : {st.env->preload, st.env->audit})
      if (!want.empty()) {
        EXPECT_NE(EnvOf(*prog).find('\0' + want + '\0'), std::string::npos) << want;
      }
  }
  // No rename record for any of these starts.
  for (const auto& e : seen.small)
    for (const auto& st : started) EXPECT_NE(e.pid, st.pid) << st.what << " " << FieldText(e.comm);
}

// A running program that renames itself is reported once, by its rename.
TEST_F(ExecProbes, PrctlRenameReportedOnce) {
  Arm(false);
  Samples s(*copy_, MapId::eventsexec);
  pid_t child = Spawn({ExecAs("renamer"), "rename", "newname"});
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(300ms);
  Seen seen = Records(s);
  Reap(child);
  auto small = Of(seen.small, child);
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0].wich, 2);
  EXPECT_EQ(FieldText(small[0].comm), "newname");
  EXPECT_EQ(B2S(small[0].commcito), "renamer");
  EXPECT_EQ(Of(seen.starts, child).size(), 1u);
}

}  // namespace
}  // namespace dorvane::test
