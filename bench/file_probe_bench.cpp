// What the armed file probes add to everyday file operations outside any
// protected directory (run inside the guest): open/close, create/unlink and
// rename, each with no program attached and with the six file programs
// attached and armed as the two file monitors set them up.
#include <benchmark/benchmark.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/program_runs.h"
#include "common/fd.h"
#include "monitors/monitor.h"
#include "probes/records.h"
#include "monitors/probe_object.h"

namespace {

using dorvane::AttachKind;
using dorvane::ConfigGlobal;

// A directory a few levels deep, as a service's data would be.
const std::string kTop = "/var/lib/file-bench";
const std::string kDir = kTop + "/data/cache";

struct Armed {
  dorvane::bpfObjects objects;
  std::vector<dorvane::BpfLink> links;
  ~Armed() { links.clear(); }  // detached before the objects close
};

// The lists of the shipped settings file: every slot is examined on a miss.
std::unique_ptr<Armed> ArmFileProbes() {
  auto a = std::make_unique<Armed>();
  dorvane::RaiseMemlockLimit();
  dorvane::LoadOptions opts;
  using dorvane::Prog;
  opts.programs = std::vector<Prog>{Prog::read_file,  Prog::unlink,     Prog::path_unlink,
                                    Prog::rename,     Prog::path_mkdir, Prog::path_chmod};
  if (!dorvane::loadBpfObjects(a->objects, opts).ok()) return nullptr;
  for (const auto& p : *opts.programs) {
    auto l = dorvane::Attach(a->objects, {p, AttachKind::Lsm, ""});
    if (!l.ok()) return nullptr;
    a->links.push_back(std::move(l.value));
  }
  ConfigGlobal cfg;
  cfg.protecteddirs = "dorvane,tembra.service,cron.d,sudoers.d,profile.d,ld.so.preload,authorized_keys";
  cfg.excludeddirs = "";
  cfg.excludedfiles = "";
  cfg.procfile = "dpkg";
  for (const dorvane::ListLoad& l : std::vector<dorvane::ListLoad>{
           {"protecteddirs", &ConfigGlobal::protecteddirs, dorvane::MapId::hotdirs, HOTDIRS_WIDTH},
           {"excludeddirs", &ConfigGlobal::excludeddirs, dorvane::MapId::dirsexcluded, DIRSEXCLUDED_WIDTH},
           {"excludedfiles", &ConfigGlobal::excludedfiles, dorvane::MapId::filesexcluded, FILESEXCLUDED_WIDTH},
           {"procfile", &ConfigGlobal::procfile, dorvane::MapId::procfile, PROCFILE_WIDTH}}) {
    if (!dorvane::FillList(a->objects, l, cfg).ok()) return nullptr;
  }
  dorvane::WriteInt(a->objects, dorvane::MapId::enabled, 1);
  return a;
}

// A program that allows everything at once, on each hook of the six: what the
// hooks' programs cost before a single instruction of ours runs (the kernel's
// trampoline and its bookkeeping). Built from raw instructions because it is
// no part of the product's object.
struct EmptyPrograms {
  std::vector<dorvane::UniqueFd> progs;
  std::vector<dorvane::UniqueFd> links;  // declared last: detached first
  void Detach() { links.clear(); }
  bool Attach() {
    for (const auto& prog : progs) {
      int link = bpf_link_create(prog.fd, 0, BPF_LSM_MAC, nullptr);
      if (link < 0) return false;
      links.emplace_back(link);
    }
    return true;
  }
};

std::unique_ptr<EmptyPrograms> LoadEmptyPrograms() {
  auto e = std::make_unique<EmptyPrograms>();
  const bpf_insn allow[] = {
      {BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0},  // r0 = 0
      {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
  };
  for (const char* hook : {"file_open", "inode_unlink", "inode_rmdir", "inode_rename", "inode_mkdir", "path_chmod"}) {
    int id = libbpf_find_vmlinux_btf_id(hook, BPF_LSM_MAC);
    if (id < 0) return nullptr;
    LIBBPF_OPTS(bpf_prog_load_opts, opts, .expected_attach_type = BPF_LSM_MAC,
                .attach_btf_id = static_cast<__u32>(id));
    int fd = bpf_prog_load(BPF_PROG_TYPE_LSM, "allow", "GPL", allow, std::size(allow), &opts);
    if (fd < 0) return nullptr;
    e->progs.emplace_back(fd);
  }
  return e;
}

// Attached and armed for range(0) == 1, nothing attached for 0.
std::unique_ptr<Armed> g_armed;
bool Prepare(benchmark::State& state) {
  std::filesystem::create_directories(kDir);
  bool want = state.range(0) == 1;
  if (want && !g_armed) g_armed = ArmFileProbes();
  if (!want) g_armed.reset();
  if (want && !g_armed) {
    state.SkipWithError("loading the file probes failed");
    return false;
  }
  return true;
}

void BM_OpenCloseReadOnly(benchmark::State& state) {
  if (!Prepare(state)) return;
  std::string path = kDir + "/read.txt";
  std::ofstream(path) << "x";
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    close(fd);
  }
}

void BM_OpenCloseWriteOnly(benchmark::State& state) {
  if (!Prepare(state)) return;
  std::string path = kDir + "/write.txt";
  std::ofstream(path) << "x";
  for (auto _ : state) {
    int fd = open(path.c_str(), O_WRONLY);
    close(fd);
  }
}

void BM_CreateUnlink(benchmark::State& state) {
  if (!Prepare(state)) return;
  std::string path = kDir + "/tmpfile";
  for (auto _ : state) {
    close(open(path.c_str(), O_WRONLY | O_CREAT, 0644));
    unlink(path.c_str());
  }
}

void BM_RenameThereAndBack(benchmark::State& state) {
  if (!Prepare(state)) return;
  std::string a = kDir + "/a.txt", b = kDir + "/b.txt";
  std::ofstream(a) << "x";
  for (auto _ : state) {
    rename(a.c_str(), b.c_str());
    rename(b.c_str(), a.c_str());
  }
}

BENCHMARK(BM_OpenCloseReadOnly)->Arg(0)->Arg(1)->ArgNames({"armed"});
BENCHMARK(BM_OpenCloseWriteOnly)->Arg(0)->Arg(1)->ArgNames({"armed"});
BENCHMARK(BM_CreateUnlink)->Arg(0)->Arg(1)->ArgNames({"armed"});
BENCHMARK(BM_RenameThereAndBack)->Arg(0)->Arg(1)->ArgNames({"armed"});

// The same operations with the conditions interleaved in short blocks, so
// that a host whose load drifts (emulation on a shared machine) weighs on all
// alike. Counters: median nanoseconds per operation over the blocks without
// programs (bare), with a program that allows at once on each of the six
// hooks (empty), and with the six programs attached and armed (armed);
// ratio is armed / bare, empty_ratio empty / bare (the hooks' own cost) and
// ours armed / empty (what the programs' bodies add to it).
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename OpFn>
void Interleaved(benchmark::State& state, int block, OpFn op) {
  std::filesystem::create_directories(kDir);
  g_armed.reset();
  auto a = ArmFileProbes();
  if (!a) {
    state.SkipWithError("loading the file probes failed");
    return;
  }
  // An operation that fails leaves before most hooks run, and would time
  // nothing but its failure.
  if (!op()) {
    state.SkipWithError("the operation fails with no program attached");
    return;
  }
  auto empty = LoadEmptyPrograms();
  if (!empty) {
    state.SkipWithError("loading the empty programs failed");
    return;
  }
  std::vector<dorvane::BpfLink> links = std::move(a->links);
  a->links.clear();
  using dorvane::Prog;
  const Prog ours[] = {Prog::read_file, Prog::unlink,     Prog::path_unlink,
                       Prog::rename,    Prog::path_mkdir, Prog::path_chmod};
  enum Condition { kBare, kEmpty, kArmed, kConditions };
  auto setUp = [&](int condition) {
    links.clear();
    empty->Detach();
    if (condition == kEmpty) return empty->Attach();
    if (condition == kArmed) {
      for (Prog p : ours) {
        auto l = dorvane::Attach(a->objects, {p, AttachKind::Lsm, ""});
        if (!l.ok()) return false;
        links.push_back(std::move(l.value));
      }
    }
    return true;
  };
  std::vector<double> times[kConditions];
  // Attaching and detaching leave the kernel busy for a while (trampoline
  // and RCU work): a settling pause and a discarded warm-up precede each block.
  auto timeBlock = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < block / 4; ++i) op();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < block; ++i) op();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / block;
  };
  for (auto _ : state) {
    // Each condition takes each place in a round in turn, so that what one
    // block leaves behind for the next weighs on all three alike.
    for (int round = 0; round < 15; ++round) {
      for (int k = 0; k < kConditions; ++k) {
        int condition = (round + k) % kConditions;
        if (!setUp(condition)) {
          state.SkipWithError("attaching the programs failed");
          return;
        }
        times[condition].push_back(timeBlock());
      }
    }
  }
  // The programs' own time per run, from the kernel's run-time statistics:
  // it leaves out the hook's trampoline and the host's drift, so it tells
  // what a change to a program's body gains. Counting costs two clock reads
  // per run, so it is on only for this last block, never for the timed ones.
  if (setUp(kArmed)) {
    dorvane::UniqueFd counting = dorvane::bench::CountProgramRuns();
    if (counting.fd >= 0) {
      std::vector<dorvane::bench::ProgramRuns> before;
      for (Prog p : ours) before.push_back(dorvane::bench::RunsOf(bpf_program__fd(a->objects.Program(p))));
      timeBlock();
      for (size_t i = 0; i < std::size(ours); ++i) {
        auto after = dorvane::bench::RunsOf(bpf_program__fd(a->objects.Program(ours[i])));
        if (after.runs > before[i].runs)
          state.counters[std::string(dorvane::NameOf(ours[i])) + "_ns_per_run"] =
              (after.ns - before[i].ns) / (after.runs - before[i].runs);
      }
    }
  }
  links.clear();
  double b = Median(times[kBare]), e = Median(times[kEmpty]), r = Median(times[kArmed]);
  state.counters["bare_ns"] = b;
  state.counters["empty_ns"] = e;
  state.counters["armed_ns"] = r;
  state.counters["ratio"] = r / b;
  state.counters["empty_ratio"] = e / b;
  state.counters["ours"] = r / e;
}

// A file of the benchmark's directory, made before any operation on it.
std::string BenchFile(const char* name) {
  std::filesystem::create_directories(kDir);
  std::string path = kDir + "/" + name;
  std::ofstream(path) << "x";
  return path;
}

void BM_Interleaved_OpenCloseReadOnly(benchmark::State& state) {
  std::string path = BenchFile("read.txt");
  Interleaved(state, 1000, [&] { return close(open(path.c_str(), O_RDONLY)) == 0; });
}
void BM_Interleaved_OpenCloseWriteOnly(benchmark::State& state) {
  std::string path = BenchFile("write.txt");
  Interleaved(state, 1000, [&] { return close(open(path.c_str(), O_WRONLY)) == 0; });
}
void BM_Interleaved_CreateUnlink(benchmark::State& state) {
  std::string path = kDir + "/tmpfile";
  Interleaved(state, 200, [&] {
    bool created = close(open(path.c_str(), O_WRONLY | O_CREAT, 0644)) == 0;
    return unlink(path.c_str()) == 0 && created;
  });
}
void BM_Interleaved_RenameThereAndBack(benchmark::State& state) {
  std::string a = BenchFile("a.txt"), b = kDir + "/b.txt";
  Interleaved(state, 200, [&] { return rename(a.c_str(), b.c_str()) == 0 && rename(b.c_str(), a.c_str()) == 0; });
}
BENCHMARK(BM_Interleaved_OpenCloseReadOnly)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interleaved_OpenCloseWriteOnly)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interleaved_CreateUnlink)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interleaved_RenameThereAndBack)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// A process that process 1 forked is a service, and the open check lets its
// writes through before any name is read. A service's workers, shells
// and web applications are not, so the benchmarks run in a child, where
// every operation takes the programs' whole path.
//
// FILE_BENCH_FS=tmpfs puts the directory on a tmpfs of its own, at the same
// path. The test guests' /var/lib is an overlay, and opening an overlay's
// file opens the file beneath it too, so every open passes the open hook
// twice there; a host's own file system passes it once.
int main(int argc, char** argv) {
  const char* fs = getenv("FILE_BENCH_FS");
  std::string onFs = fs ? fs : "";
  if (onFs == "tmpfs") {
    std::filesystem::create_directories(kTop);
    if (mount("tmpfs", kTop.c_str(), "tmpfs", 0, "mode=755") != 0) {
      perror("mount tmpfs on the benchmark's directory");
      return 1;
    }
  } else if (!onFs.empty()) {
    fprintf(stderr, "FILE_BENCH_FS: only tmpfs is known, not \"%s\"\n", fs);
    return 1;
  }
  benchmark::AddCustomContext("file_system", onFs.empty() ? "as found (an overlay in the test guests)" : onFs);
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 1;
  }
  if (child > 0) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
