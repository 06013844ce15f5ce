// One process snapshot, as taken for every kernel event, on a live process.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "investigate/procinfo.h"

namespace {

struct Sleeper {
  // The fork runs before the constructor body, so parent and child both enter it; the child sees
  // pid 0 and stays there, never reaching the benchmark loop.
  pid_t pid = ::fork();
  Sleeper() {
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  // SIGKILL ends the child's pause, and waitpid then reaps it so that no zombie outlives the
  // benchmark.
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

void BM_SearchProc(benchmark::State& state) {
  Sleeper child;
  for (auto _ : state) benchmark::DoNotOptimize(dorvane::SearchProc(child.pid, ::getpid()));
  // One more snapshot outside the timed loop: an empty exe marks the run as an error, so failed
  // lookups aren't reported as a time.
  if (dorvane::SearchProc(child.pid, ::getpid()).process.exe.empty()) state.SkipWithError("child not described");
}
BENCHMARK(BM_SearchProc)->Unit(benchmark::kMicrosecond);

// The parts of a snapshot, to see where its time goes.
void BM_UserName(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dorvane::UserName(0));
}
BENCHMARK(BM_UserName)->Unit(benchmark::kMicrosecond);

void BM_ReadStatusUidAndExe(benchmark::State& state) {
  Sleeper child;
  // Both reads share an iteration, so the reported time is their sum.
  for (auto _ : state) {
    benchmark::DoNotOptimize(dorvane::ReadStatusUid(child.pid));
    benchmark::DoNotOptimize(dorvane::ReadExe(child.pid));
  }
}
BENCHMARK(BM_ReadStatusUidAndExe)->Unit(benchmark::kMicrosecond);

void BM_RequireProc(benchmark::State& state) {
  for (auto _ : state) dorvane::RequireProc();
}
BENCHMARK(BM_RequireProc)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
