// Shared pieces of the probe tests that run inside the guest kernels: a
// loaded copy of the probe object with some programs attached, a perf reader
// that collects raw samples, and processes to trigger the hooks from.
#pragma once

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "monitors/events.h"
#include "monitors/monitor.h"
#include "monitors/probe_object.h"

extern char** environ;

namespace dorvane::test {

struct LoadedCopy {
  bpfObjects objects;
  std::vector<BpfLink> links;
  ~LoadedCopy() {
    while (!links.empty()) links.pop_back();  // detached before the objects close
  }
};

// Loads a copy with only `programs`, attaching each as given.
inline std::string LoadAndAttach(LoadedCopy& copy, const std::vector<ProgramAttach>& programs) {
  if (Status st = RaiseMemlockLimit(); !st.ok()) return st.error;
  LoadOptions opts;
  opts.programs.emplace();
  for (const auto& p : programs) opts.programs->push_back(p.program);
  if (Status st = loadBpfObjects(copy.objects, opts); !st.ok()) return st.error;
  for (const auto& p : programs) {
    Result<BpfLink> link = Attach(copy.objects, p);
    if (!link.ok()) return std::string(NameOf(p.program)) + ": " + link.error;
    copy.links.push_back(std::move(link.value));
  }
  return {};
}

inline void SetList(const LoadedCopy& copy, MapId map, size_t width, const std::string& value) {
  ConfigGlobal cfg;
  cfg.protproc = value;
  ListLoad l{"test", &ConfigGlobal::protproc, map, width};
  // Clear every slot first, so a test sees only its own list.
  bpf_map* m = copy.objects.Map(map);
  ASSERT_NE(m, nullptr) << NameOf(map);
  std::string zero(width, '\0');
  for (int32_t i = 0; i < static_cast<int32_t>(bpf_map__max_entries(m)); ++i) {
    ASSERT_EQ(bpf_map__update_elem(m, &i, sizeof i, zero.data(), width, BPF_ANY), 0);
  }
  ASSERT_EQ(FillList(copy.objects, l, cfg).error, "");
}

inline void SetInt(const LoadedCopy& copy, MapId map, int v) {
  ASSERT_EQ(WriteInt(copy.objects, map, v).error, "") << NameOf(map);
}

// Raw samples of one perf map, in arrival order.
struct Samples {
  perf_buffer* pb = nullptr;
  std::vector<std::vector<unsigned char>> got;
  explicit Samples(const LoadedCopy& copy, MapId map) {
    // 256 KiB a CPU: room for a few dozen program-start records (5.4 KiB
    // each) between two reads.
    pb = perf_buffer__new(bpf_map__fd(copy.objects.Map(map)), 64,
                          [](void* ctx, int, void* data, __u32 size) {
                            auto* b = static_cast<unsigned char*>(data);
                            static_cast<Samples*>(ctx)->got.emplace_back(b, b + size);
                          },
                          nullptr, this, nullptr);
  }
  ~Samples() { perf_buffer__free(pb); }
  // Drains what has arrived within the next `ms` milliseconds.
  std::vector<std::vector<unsigned char>>& Collect(int ms = 300) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) perf_buffer__poll(pb, 50);
    return got;
  }
};

inline pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// Exit status of a finished child, or -1 when it was killed by a signal.
inline int WaitExit(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -2;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline int RunWait(const std::vector<std::string>& argv) { return WaitExit(Spawn(argv)); }

// A copy of an executable at `to`, made once. Tests run helpers under names
// of their choosing (the probes see that executable name), and from places
// that are not dropped-program locations: armed exec protection ends
// programs started from a build tree under /tmp.
inline std::string CopyExecutable(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  if (!std::filesystem::exists(to)) {
    std::filesystem::copy_file(from, to);
    ::chmod(to.c_str(), 0755);
  }
  return to;
}

// The action helper installed under a name of the test's choosing, so the
// probes see that executable name.
inline std::string ActionsAs(const std::string& exeName) {
  return CopyExecutable(PROBE_ACTIONS_BIN, "/tmp/probe-bin/" + exeName);
}

// A program that waits forever, installed under a chosen name.
inline pid_t StartSleeper(const std::string& exeName) {
  return Spawn({ActionsAs(exeName), "sleep"});
}

// The end of a child that the kernel stops and the agent then continues or
// kills: its exit status, or 128 + the signal that ended it. A stop that was
// continued or killed before the parent waited is never reported, so the
// stops are taken as they come; `foreignStops` counts those by another
// signal than the kernel's SIGSTOP.
inline int WaitThroughStops(pid_t pid, int& foreignStops) {
  foreignStops = 0;
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WUNTRACED | WCONTINUED) != pid) return -2;
    if (WIFSTOPPED(st)) {
      foreignStops += WSTOPSIG(st) != SIGSTOP;
    } else if (WIFEXITED(st)) {
      return WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      return 128 + WTERMSIG(st);
    }
  }
}

inline void Reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A small module file of the booted kernel, from the package the guest was
// booted from (exported by the kernel VM runner), or "" when none is found.
inline std::string KernelModuleFile() {
  const char* cache = std::getenv("DORVANE_KVM_CACHE");
  const char* pkg = std::getenv("RVM_KERNEL_PACKAGE");
  if (!cache || !pkg) return {};
  utsname u{};
  uname(&u);
  std::string dir = std::string(cache) + "/" + pkg + "/root/lib/modules/" + u.release + "/kernel/lib";
  if (!std::filesystem::exists(dir)) return {};
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string n = e.path().filename();
    if (n.starts_with("crc-itu-t.ko") || n.starts_with("crc7.ko")) return e.path();
  }
  return {};
}

}  // namespace dorvane::test
