// The exec probes in a real kernel, and the container branch of the exec
// investigation, which needs overlay mounts and mount namespaces.
#include <algorithm>
#include <sys/prctl.h>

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

std::vector<bpfEventexec> Records(Samples& s, int ms = 400) {
  std::vector<bpfEventexec> out;
  for (auto& raw : s.Collect(ms)) {
    bpfEventexec ev{};
    EXPECT_EQ(Decode(raw.data(), raw.size(), ev), "");
    out.push_back(ev);
  }
  s.got.clear();
  return out;
}

std::vector<bpfEventexec> Of(const std::vector<bpfEventexec>& all, pid_t pid) {
  std::vector<bpfEventexec> out;
  for (const auto& e : all)
    if (e.pid == pid) out.push_back(e);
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
    loadError_ = LoadAndAttach(*copy_, {{"bpf_prog", AttachKind::Tracepoint, "syscalls/sys_enter_execve"},
                                        {"task_rename", AttachKind::Tracepoint, "task/task_rename"}});
  }
  static void TearDownTestSuite() { delete copy_; }
  void SetUp() override {
    ASSERT_EQ(loadError_, "");
    SetInt(*copy_, "ownpid", 0);
    SetList(*copy_, "parentsuspect", PARENTSUSPECT_WIDTH, "webhost,/usr/bin/true");
    SetList(*copy_, "bannedcom", BANNEDCOM_WIDTH, "bannedprog");
  }
  void TearDown() override { SetInt(*copy_, "enabled", 0); }
  void Arm(bool on) { SetInt(*copy_, "enabled", on ? 1 : 0); }
  static LoadedCopy* copy_;
  static std::string loadError_;
};
LoadedCopy* ExecProbes::copy_ = nullptr;
std::string ExecProbes::loadError_;

TEST_F(ExecProbes, ProgramStartsByHowTheyAreMade) {
  struct Case {
    const char* name;
    bool armed;
    std::vector<std::string> argv;  // argv[0] names the helper copy, or is a program path
    int status;                     // exit code, or 128 + signal
    int wich1;                      // records of bpf_prog for the child
    std::vector<int> renames;       // wich of task_rename's records for the child, in any order
    const char* comm;               // comm of the last record (task name or exec path)
    const char* commcito;           // its executable name; prefix for memfd files
  } cases[] = {
      // A suspect parent's exec is killed at the call; the record names
      // the path as passed and the caller's executable.
      {"suspect parent runs a shell", true, {"@webhost", "exec", "/bin/sh", "-c", "exit 3"}, 128 + SIGKILL, 1, {},
       "/bin/sh", "webhost"},
      // A path equal to an entry passes.
      {"suspect parent runs a listed path", true, {"@webhost", "exec", "/usr/bin/true"}, 0, 0, {2}, "true", "true"},
      // Disarmed, bpf_prog does nothing; task_rename still records.
      {"suspect parent disarmed", false, {"@webhost", "exec", "/bin/sh", "-c", "exit 3"}, 3, 0, {2}, "sh", "dash"},
      // execveat does not pass through the execve tracepoint.
      {"suspect parent through execveat", true, {"@webhost", "execveat", "/bin/sh", "-c", "exit 4"}, 4, 0, {2}, "",
       "dash"},
      {"unlisted parent", true, {"@launcher", "exec", "/bin/sh", "-c", "exit 5"}, 5, 0, {2}, "sh", "dash"},
      // Banned: killed at once, one wich 4 record and no wich 2.
      {"banned armed", true, {"@launcher", "exec", "/tmp/exec-bin/bannedprog", "sleep"}, 128 + SIGKILL, 0, {4},
       "bannedprog", "bannedprog"},
      {"banned disarmed", false, {"@launcher", "exec", "/tmp/exec-bin/bannedprog", "exec", "/usr/bin/true"}, 0, 0,
       {2, 2}, "true", "true"},
      // A program run from a memory file: reported as such while armed,
      // not killed.
      {"memfd armed", true, {"@launcher", "memfd-exec", "/usr/bin/true"}, 0, 0, {3}, "", "memfd:payload"},
      {"memfd disarmed", false, {"@launcher", "memfd-exec", "/usr/bin/true"}, 0, 0, {2}, "", "memfd:payload"},
  };
  ExecAs("bannedprog");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Arm(c.armed);
    Samples s(*copy_, "eventsexec");
    std::vector<std::string> argv = c.argv;
    if (argv[0][0] == '@') argv[0] = ExecAs(argv[0].substr(1));
    pid_t child = Spawn(argv);
    ASSERT_GT(child, 0);
    EXPECT_EQ(Finish(child), c.status);
    auto mine = Of(Records(s), child);
    // The helper's own start is a rename too: leave it out. Samples come
    // from one ring per CPU, so records of consecutive execs that ran on
    // different CPUs may arrive in either order: nothing here relies on it.
    std::vector<bpfEventexec> wich1, renames;
    for (const auto& e : mine) (e.wich == 1 ? wich1 : renames).push_back(e);
    const std::string helper = std::filesystem::path(argv[0]).filename().string();
    auto self = std::find_if(renames.begin(), renames.end(), [&](const bpfEventexec& e) {
      return e.wich == 2 && B2S(e.commcito) == helper;
    });
    if (self != renames.end()) renames.erase(self);
    EXPECT_EQ(static_cast<int>(wich1.size()), c.wich1);
    std::vector<int> got, want(c.renames.begin(), c.renames.end());
    for (const auto& e : renames) got.push_back(e.wich);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    const bpfEventexec* last = !wich1.empty() ? &wich1.back() : !renames.empty() ? &renames.back() : nullptr;
    if (wich1.empty())
      for (const auto& e : renames)
        if (!std::string(c.commcito).empty() && B2S(e.commcito) == c.commcito) last = &e;
    if (!last) continue;
    EXPECT_EQ(last->ppid, getpid());
    if (std::string(c.comm).empty()) {
      // Started from a descriptor: 6.1 names the task after the descriptor's
      // number, later kernels after the file.
      EXPECT_TRUE(B2S(last->commcito).starts_with(c.commcito)) << B2S(last->commcito);
      std::string comm = FieldText(last->comm);
      EXPECT_TRUE(comm.find_first_not_of("0123456789") == std::string::npos ||
                  std::string(c.commcito).starts_with(comm.substr(0, 15)))
          << comm;
      EXPECT_FALSE(comm.empty());
    } else {
      EXPECT_EQ(FieldText(last->comm), c.comm);
      EXPECT_EQ(B2S(last->commcito), c.commcito);
    }
  }
}

TEST_F(ExecProbes, RenamesRecordTheRenamedTaskAndSkipTheAgent) {
  Arm(false);
  Samples s(*copy_, "eventsexec");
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
  auto recs = Of(Records(s), tid);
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
  SetInt(*copy_, "ownpid", getpid());
  prctl(PR_SET_NAME, "selfname");
  EXPECT_EQ(Of(Records(s), getpid()).size(), 0u);
  SetInt(*copy_, "ownpid", 0);
  prctl(PR_SET_NAME, "selfname2");
  auto own = Of(Records(s), getpid());
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(FieldText(own[0].comm), "selfname2");
  prctl(PR_SET_NAME, before);
}

}  // namespace
}  // namespace dorvane::test
