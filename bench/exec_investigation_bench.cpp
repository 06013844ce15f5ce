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
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "investigate/evidence.h"
#include "investigate/exec_investigation.h"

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

const InstalledFiles& Installed() {
  static InstalledFiles files = [] {
    std::string text;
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
  Result<ProcInfo> r = SearchProcWithConf(t.pid, getppid(), excluded, "1", "0", ctx);
  if (!r.error.empty() || r.value.integrity != "good") state.SkipWithError("not judged good");
}
BENCHMARK(BM_SearchProcWithConf)->Unit(benchmark::kMicrosecond);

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
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      perror("mount /proc");
      _exit(1);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fflush(nullptr);
  _exit(0);
}
