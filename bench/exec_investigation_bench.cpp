// One exec investigation of a packaged program with a normal environment,
// against an installed-files set of 300,000 entries, and the share of it
// spent reading /proc. Runs in a pid namespace of its own (see main): the
// investigation examines /proc/1/root.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <cstdio>
#include <string>

#include "investigate/evidence.h"
#include "investigate/exec_investigation.h"
#include "monitors/execmon.h"

// Times a whole exec investigation, a start judged from a hand-built record, and separately the
// /proc reads, the user name lookup and the installed-files lookup that can be set against them.
// The benchmarks share one installed-files set, and those that need a live process run a sleep of
// their own. main first makes the program process 1 of a new pid namespace with its own /proc, and
// only then lets the benchmarks run.
extern char** environ;

namespace {

using namespace dorvane;

struct Target {
  pid_t pid = -1;
  Target() {
    char* argv[] = {const_cast<char*>("/usr/bin/sleep"), const_cast<char*>("1000"), nullptr};
    posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ);
    usleep(100000);
  }
  ~Target() {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

// The set is built once, on the first call, and shared by reference afterwards. Callers fetch it
// before their timed loop, so building it is never part of a measurement.
const InstalledFiles& Installed() {
  static InstalledFiles files = [] {
    std::string text;
    // One entry fewer than 300,000, because /bin/sleep is appended as the last. Entry 901, for
    // example, is /usr/share/pkg1/file901.
    for (int i = 0; i < 300000 - 1; ++i) text += "/usr/share/pkg" + std::to_string(i % 900) + "/file" + std::to_string(i) + "\n";
    text += "/bin/sleep";
    return BuildInstalledFiles(std::move(text));
  }();
  return files;
}

void BM_SearchProcWithConf(benchmark::State& state) {
  Target t;
  std::atomic<int> armed{0};
  ExecContext ctx{Installed(), armed};
  std::vector<std::string> excluded{"/opt/app/one", "/opt/app/two"};
  for (auto _ : state) {
    Result<ProcInfo> r = SearchProcWithConf(t.pid, getppid(), excluded, "1", "0", ctx);
    benchmark::DoNotOptimize(r);
  }
  // An untimed repeat checks the verdict, so that a run that failed early is reported as an error
  // and not as a fast time.
  Result<ProcInfo> r = SearchProcWithConf(t.pid, getppid(), excluded, "1", "0", ctx);
  if (!r.error.empty() || r.value.integrity != "good") state.SkipWithError("not judged good");
}
BENCHMARK(BM_SearchProcWithConf)->Unit(benchmark::kMicrosecond);

// A start judged from its record, as the exec monitor judges every start:
// the process still running the recorded file (arg 1), or already gone
// (arg 0), when the record is read.
void BM_RecordedStart(benchmark::State& state) {
  const bool live = state.range(0) == 1;
  std::unique_ptr<Target> running;
  // 67108863 lies above the largest pid Linux can give out (4194304), so no process can have it
  // and the start counts as already gone.
  pid_t pid = 0x3ffffff;
  if (live) {
    running = std::make_unique<Target>();
    pid = running->pid;
  }
  struct stat exe{}, root{};
  if (::stat("/usr/bin/sleep", &exe) != 0 || ::stat("/proc/1/root/", &root) != 0) {
    state.SkipWithError("stat");
    return;
  }
  // The kernel's own device number keeps the minor in the low 20 bits, unlike the one stat
  // returns. Device 8:1 becomes 8 * 1048576 + 1 = 8388609.
  auto kdev = [](dev_t d) { return static_cast<uint32_t>(major(d) << 20 | minor(d)); };
  bpfEventexecrec r{};
  r.pid = pid;
  r.ppid = getppid();
  r.wich = 2;
  r.rootdev = kdev(root.st_dev);
  r.rootino = root.st_ino;
  r.exedev = kdev(exe.st_dev);
  r.exeino = exe.st_ino;
  r.flags = EXECREC_EXE_RESOLVED;
  std::strncpy(r.exe, "/usr/bin/sleep", sizeof r.exe - 1);
  // The separator is written with three octal digits because a shorter escape would swallow the
  // digits of 1000. The explicit length, 5 + 1 + 4 + 1 = 11, keeps the embedded and final NULs.
  const std::string args("sleep\0001000\0", 11);
  const std::string env("PATH=/usr/bin:/bin\0HOME=/root\0LANG=C.UTF-8\0", 43);
  std::memcpy(r.args, args.data(), args.size());
  r.argslen = static_cast<uint32_t>(args.size());
  std::memcpy(r.env, env.data(), env.size());
  r.envlen = static_cast<uint32_t>(env.size());
  // Only the head and the 11 argument bytes are passed on, not the whole struct.
  std::vector<unsigned char> sample(EXECREC_HEAD_SIZE + args.size());
  std::memcpy(sample.data(), &r, sample.size());
  std::atomic<int> armed{0};
  ExecContext ctx{Installed(), armed};
  ExecLists lists{{}, {"/opt/app/one", "/opt/app/two"}, "1", "0"};
  for (auto _ : state) {
    ExecMessage m = RecordedStartMessage(sample.data(), sample.size(), lists, ctx);
    benchmark::DoNotOptimize(m);
  }
  ExecMessage m = RecordedStartMessage(sample.data(), sample.size(), lists, ctx);
  // Both cases, live and gone, must yield the same command text: the path, a tab, and the
  // arguments in brackets.
  const auto* cmd = std::get_if<MessageCMD>(&m);
  if (cmd == nullptr || cmd->command != "/usr/bin/sleep\t[sleep 1000]") state.SkipWithError("not a command record");
}
BENCHMARK(BM_RecordedStart)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The /proc reads of one investigation, alone.
void BM_ProcReads(benchmark::State& state) {
  Target t;
  pid_t parent = getppid();
  for (auto _ : state) {
    RequireProc();
    benchmark::DoNotOptimize(ProcessExists(t.pid));
    benchmark::DoNotOptimize(ReadStatusUid(t.pid));
    benchmark::DoNotOptimize(ReadStat(t.pid));
    benchmark::DoNotOptimize(ReadExe(t.pid));
    benchmark::DoNotOptimize(ReadCmdline(t.pid));
    benchmark::DoNotOptimize(ReadExe(parent));
    struct stat st;
    benchmark::DoNotOptimize(::stat("/proc/1/root/", &st));
    benchmark::DoNotOptimize(::stat(("/proc/" + std::to_string(t.pid) + "/root").c_str(), &st));
    benchmark::DoNotOptimize(ReadEnviron(t.pid));
  }
}
BENCHMARK(BM_ProcReads)->Unit(benchmark::kMicrosecond);

void BM_UserName(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(UserName(0));
}
BENCHMARK(BM_UserName)->Unit(benchmark::kMicrosecond);

void BM_Signedornot(benchmark::State& state) {
  const InstalledFiles& files = Installed();
  for (auto _ : state) benchmark::DoNotOptimize(signedornot(files, "/usr/bin/sleep"));
}
BENCHMARK(BM_Signedornot)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (getpid() != 1) {
    // A new pid namespace applies only to children, hence the fork: the child becomes process 1,
    // while the parent just waits and passes on its exit status.
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      perror("unshare (run as root)");
      return 1;
    }
    pid_t child = fork();
    if (child > 0) {
      int st = 0;
      waitpid(child, &st, 0);
      _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
    }
    // Mounts are made private first, so that the new /proc does not spread to the host. It has to
    // be mounted from inside the namespace to show that namespace's pids.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      perror("mount /proc");
      _exit(1);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // _exit skips the stdio flush as well as static destructors, so buffered results must be written
  // out here.
  fflush(nullptr);
  _exit(0);
}
