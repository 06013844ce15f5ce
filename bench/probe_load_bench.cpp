// Costs of the probe object in a real kernel (run inside the guest): one
// monitor's set-up with every program loaded against only its own, the
// kernel memory a copy holds, and what an armed task_kill adds to kill(2).
#include <benchmark/benchmark.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "dorvane_probes.skel.h"
#include "monitors/monitor.h"
#include "monitors/probe_object.h"

namespace {

using dorvane::AttachKind;
using dorvane::ProgramAttach;
using dorvane::Prog;

// The file monitor's programs: the heaviest set of one monitor.
const std::vector<ProgramAttach> kUnlinkPrograms = {
    {Prog::unlink, AttachKind::Lsm, ""},     {Prog::path_unlink, AttachKind::Lsm, ""},
    {Prog::rename, AttachKind::Lsm, ""},     {Prog::path_mkdir, AttachKind::Lsm, ""},
    {Prog::path_chmod, AttachKind::Lsm, ""},
};
const std::vector<ProgramAttach> kKillPrograms = {{Prog::task_kill, AttachKind::Lsm, ""}};

// Bytes the kernel charges for an fd's object, from its fdinfo.
long long Memlock(int fd) {
  std::ifstream f("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  long long v = 0;
  while (f >> key) {
    if (key == "memlock:") {
      f >> v;
      return v;
    }
  }
  return 0;
}

long long CopyMemlock(const dorvane::bpfObjects& o) {
  long long total = 0;
  bpf_program* p = nullptr;
  bpf_object__for_each_program(p, o.skel->obj) {
    if (bpf_program__fd(p) >= 0) total += Memlock(bpf_program__fd(p));
  }
  bpf_map* m = nullptr;
  bpf_object__for_each_map(m, o.skel->obj) total += Memlock(bpf_map__fd(m));
  return total;
}

void SetUp(benchmark::State& state, const std::vector<ProgramAttach>& attach, bool allPrograms) {
  dorvane::RaiseMemlockLimit();
  long long memlock = 0;
  for (auto _ : state) {
    dorvane::bpfObjects o;
    dorvane::LoadOptions opts;
    if (!allPrograms) {
      opts.programs.emplace();
      for (const auto& a : attach) opts.programs->push_back(a.program);
    }
    if (dorvane::Status st = dorvane::loadBpfObjects(o, opts); !st.ok()) {
      state.SkipWithError(st.error.c_str());
      return;
    }
    std::vector<dorvane::BpfLink> links;
    for (const auto& a : attach) {
      auto l = dorvane::Attach(o, a);
      if (!l.ok()) {
        state.SkipWithError(l.error.c_str());
        return;
      }
      links.push_back(std::move(l.value));
    }
    memlock = CopyMemlock(o);
    links.clear();
  }
  state.counters["kernel_bytes"] = static_cast<double>(memlock);
}

void BM_SetUpUnlink_AllPrograms(benchmark::State& s) { SetUp(s, kUnlinkPrograms, true); }
void BM_SetUpUnlink_OwnPrograms(benchmark::State& s) { SetUp(s, kUnlinkPrograms, false); }
void BM_SetUpDontKill_AllPrograms(benchmark::State& s) { SetUp(s, kKillPrograms, true); }
void BM_SetUpDontKill_OwnPrograms(benchmark::State& s) { SetUp(s, kKillPrograms, false); }
BENCHMARK(BM_SetUpUnlink_AllPrograms)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SetUpUnlink_OwnPrograms)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SetUpDontKill_AllPrograms)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SetUpDontKill_OwnPrograms)->Unit(benchmark::kMillisecond)->Iterations(3);

// kill(pid, 0) on an unprotected target, with and without an armed
// task_kill that has a full protproc list to compare against.
void BM_KillSignalZero(benchmark::State& state) {
  bool armed = state.range(0) == 1;
  pid_t target = fork();
  if (target == 0) {
    pause();
    _exit(0);
  }
  dorvane::bpfObjects o;
  std::vector<dorvane::BpfLink> links;
  if (armed) {
    dorvane::RaiseMemlockLimit();
    dorvane::loadBpfObjects(o, dorvane::LoadOptions{std::vector<Prog>{Prog::task_kill}});
    links.push_back(std::move(dorvane::Attach(o, kKillPrograms[0]).value));
    dorvane::ConfigGlobal cfg;
    for (int i = 0; i < 24; ++i) cfg.protproc += (i ? "," : "") + std::string("daemon") + std::to_string(i);
    dorvane::FillList(o, {"protproc", &dorvane::ConfigGlobal::protproc, dorvane::MapId::protproc, 15}, cfg);
    dorvane::WriteInt(o, dorvane::MapId::enabled, 1);
  }
  for (auto _ : state) benchmark::DoNotOptimize(kill(target, 0));
  kill(target, SIGKILL);
  links.clear();
}
BENCHMARK(BM_KillSignalZero)->Arg(0)->Arg(1)->ArgNames({"armed"});

}  // namespace

BENCHMARK_MAIN();
