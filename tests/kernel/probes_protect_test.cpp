// The protection probes in a real kernel: each hook is triggered by a real
// process, and the errno it sees and every field of the record are checked.
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "probe_support.h"

namespace dorvane::test {
namespace {

using namespace std::chrono_literals;

class ProtectProbes : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    copy_ = new LoadedCopy;
    loadError_ = LoadAndAttach(*copy_, {
                                           {Prog::task_kill, AttachKind::Lsm, ""},
                                           {Prog::dont_bpf, AttachKind::Lsm, ""},
                                           {Prog::dont_mount, AttachKind::Lsm, ""},
                                           {Prog::kernel_read_file, AttachKind::Lsm, ""},
                                           {Prog::ptrace_block, AttachKind::Kprobe, "ptrace_attach"},
                                           {Prog::kernel_cred, AttachKind::Kprobe, "prepare_kernel_cred"},
                                       });
  }
  static void TearDownTestSuite() { delete copy_; }
  void SetUp() override {
    ASSERT_EQ(loadError_, "");
    // The test process plays the agent: it must be able to reap protected
    // targets and load BPF while the probes are armed.
    SetInt(*copy_, MapId::ownpid, static_cast<int>(getpid()));
    SetList(*copy_, MapId::protproc, PROTPROC_WIDTH, "");
    SetList(*copy_, MapId::bpfprog, BPFPROG_WIDTH, "");
    SetList(*copy_, MapId::procfile, PROCFILE_WIDTH, "");
  }
  void TearDown() override { SetInt(*copy_, MapId::enabled, 0); }
  void Arm(bool on) { SetInt(*copy_, MapId::enabled, on ? 1 : 0); }
  static LoadedCopy* copy_;
  static std::string loadError_;
};
LoadedCopy* ProtectProbes::copy_ = nullptr;
std::string ProtectProbes::loadError_;

bpfEvent OneEvent(Samples& s) {
  auto& got = s.Collect();
  bpfEvent ev{};
  EXPECT_EQ(got.size(), 1u);
  if (got.size() == 1) {
    EXPECT_EQ(Decode(got[0].data(), got[0].size(), ev).error, "");
  }
  return ev;
}

TEST_F(ProtectProbes, SignalsToProtectedProcesses) {
  // Table: target name, protproc list, whether a shell's signal is refused.
  struct Case {
    const char* target;
    const char* list;
    bool refused;
    const char* recordedName;  // commcito of the record: 15 characters at most
  } cases[] = {
      {"guarded", "sshd,guarded", true, "guarded"},
      {"guarded", "sshd", false, nullptr},
      // Only 14 bytes are compared: an entry matches a longer name sharing
      // its first 14, and the target is read at 15 characters.
      {"abcdefghijklmnopqrst", "abcdefghijklmnX", true, "abcdefghijklmno"},
      // A prefix is not a match, in either direction.
      {"sleepwalker", "sleep", false, nullptr},
      {"sleep", "sleepwalker", false, nullptr},
      // An entry of exactly the map's width has no NUL and still matches.
      {"exactly15chars_", "exactly15chars_", true, "exactly15chars_"},
  };
  Arm(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " / " + c.list);
    SetList(*copy_, MapId::protproc, PROTPROC_WIDTH, c.list);
    Samples s(*copy_, MapId::events);
    pid_t target = StartSleeper(c.target);
    std::this_thread::sleep_for(100ms);  // let it exec
    pid_t shell = Spawn({"/bin/bash", "-c", "kill -TERM " + std::to_string(target) + " 2>/dev/null"});
    int rc = WaitExit(shell);
    if (c.refused) {
      EXPECT_EQ(rc, 1) << "the shell's kill succeeded";
      bpfEvent ev = OneEvent(s);
      EXPECT_EQ(FieldText(ev.commcito), c.recordedName);
      EXPECT_EQ(FieldText(ev.comm), "bash");
      EXPECT_EQ(ev.pid, shell);
      EXPECT_EQ(ev.ppid, 0);
      Reap(target);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(s.Collect().size(), 0u);
      EXPECT_EQ(WaitExit(target), -1);  // died of the signal
    }
  }
}

TEST_F(ProtectProbes, SignalZeroIsRefusedButTheAgentItselfPasses) {
  SetList(*copy_, MapId::protproc, PROTPROC_WIDTH, "guarded");
  Arm(true);
  Samples s(*copy_, MapId::events);
  pid_t target = StartSleeper("guarded");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(RunWait({ActionsAs("prober"), "kill", std::to_string(target), "0"}), EPERM);
  EXPECT_EQ(s.Collect().size(), 1u);

  s.got.clear();
  EXPECT_EQ(::kill(target, 0), 0) << strerror(errno);
  EXPECT_EQ(s.Collect().size(), 0u);
  Reap(target);
}

TEST_F(ProtectProbes, BpfUseByUnlistedPrograms) {
  struct Case {
    const char* exe;
    const char* list;
    bool refused;
  } cases[] = {
      {"systemd", "", false},             // the init system, by exact name
      {"systemdx", "", true},             // only begins with it
      {"systemdx", "systemdx", false},    // listed
      {"loader", "bpftool,loader", false},
      {"loader", "bpftool", true},
  };
  Arm(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exe) + " / " + c.list);
    // A full list leaves no empty slot for an unreadable name to match.
    SetList(*copy_, MapId::bpfprog, BPFPROG_WIDTH, c.list);
    Samples s(*copy_, MapId::events_dontbpf);
    pid_t p = Spawn({ActionsAs(c.exe), "load-bpf"});
    int rc = WaitExit(p);
    if (c.refused) {
      EXPECT_EQ(rc, EPERM);
      bpfEvent ev = OneEvent(s);
      EXPECT_EQ(FieldText(ev.commcito), c.exe);
      EXPECT_EQ(FieldText(ev.comm), c.exe);
      EXPECT_EQ(ev.pid, p);
      EXPECT_EQ(ev.ppid, getpid());
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(s.Collect().size(), 0u);
    }
  }
  // The agent's own process is let through.
  SetList(*copy_, MapId::bpfprog, BPFPROG_WIDTH, "x");
  LoadedCopy second;
  EXPECT_EQ(loadBpfObjects(second.objects, LoadOptions{std::vector<Prog>{Prog::task_kill}}).error, "");
}

TEST_F(ProtectProbes, MountsOutsideServices) {
  std::filesystem::create_directories("/tmp/mnt-target");
  Arm(true);
  Samples s(*copy_, MapId::events_dontmount);
  pid_t p = Spawn({ActionsAs("mounter"), "mount", "/tmp/mnt-target"});
  EXPECT_EQ(WaitExit(p), EPERM);
  bpfEvent ev = OneEvent(s);
  EXPECT_EQ(FieldText(ev.commcito), "mounter");
  EXPECT_EQ(FieldText(ev.comm), "mounter");
  EXPECT_EQ(ev.pid, p);
  EXPECT_EQ(ev.ppid, getpid());

  // Listed in procfile: allowed, no record.
  s.got.clear();
  SetList(*copy_, MapId::procfile, PROCFILE_WIDTH, "mounter");
  EXPECT_EQ(RunWait({ActionsAs("mounter"), "mount", "/tmp/mnt-target"}), 0);
  SetList(*copy_, MapId::procfile, PROCFILE_WIDTH, "x");
  EXPECT_EQ(s.Collect().size(), 0u);
  // A process that process 1 forked (a service; this test is one in the
  // guest) is allowed.
  ASSERT_EQ(getppid(), 1) << "the guest's process 1 should have started this test";
  EXPECT_EQ(::mount("none", "/tmp/mnt-target", "tmpfs", 0, nullptr), 0) << strerror(errno);
  ::umount2("/tmp/mnt-target", MNT_DETACH);
  EXPECT_EQ(s.Collect().size(), 0u);
  // An orphan that a double fork handed to process 1 is no service.
  EXPECT_EQ(RunWait({ActionsAs("mounter"), "orphan-mount", "/tmp/mnt-target"}), EPERM);
  bpfEvent orphan = OneEvent(s);
  EXPECT_EQ(FieldText(orphan.comm), "mounter");
  EXPECT_EQ(orphan.ppid, 1);
}

TEST_F(ProtectProbes, PtraceAttachStopsTheTracer) {
  Arm(true);
  Samples s(*copy_, MapId::eventsptrace);
  pid_t target = StartSleeper("tracee");
  pid_t tracer = Spawn({ActionsAs("tracer"), "ptrace-attach", std::to_string(target)});
  int st = 0;
  ASSERT_EQ(waitpid(tracer, &st, WUNTRACED), tracer);
  EXPECT_TRUE(WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP) << "tracer status " << st;
  auto& got = s.Collect();
  ASSERT_EQ(got.size(), 1u);
  bpfEventptrace ev{};
  ASSERT_EQ(Decode(got[0].data(), got[0].size(), ev).error, "");
  EXPECT_EQ(ev.pid, tracer);
  EXPECT_EQ(FieldText(ev.comm), "tracer");
  for (size_t i = 16; i < sizeof ev.comm; ++i) ASSERT_EQ(ev.comm[i], 0) << i;
  Reap(tracer);
  Reap(target);
}

TEST_F(ProtectProbes, KernelFileReadsAreRefusedAndTheLoaderStopped) {
  std::string module = KernelModuleFile();
  ASSERT_NE(module, "") << "no module file of the booted kernel found";
  Arm(true);
  Samples s(*copy_, MapId::eventskernel);
  pid_t loader = Spawn({ActionsAs("modloader"), "finit-module", module});
  int st = 0;
  ASSERT_EQ(waitpid(loader, &st, WUNTRACED), loader);
  ASSERT_TRUE(WIFSTOPPED(st)) << "loader not stopped, status " << st;
  auto& got = s.Collect();
  ASSERT_EQ(got.size(), 1u);
  bpfEventkernel ev{};
  ASSERT_EQ(Decode(got[0].data(), got[0].size(), ev).error, "");
  EXPECT_EQ(ev.wich, 1);
  EXPECT_EQ(ev.pid, loader);
  EXPECT_EQ(ev.ppid, getpid());
  EXPECT_EQ(FieldText(ev.comm), std::filesystem::path(module).filename().string());
  ::kill(loader, SIGCONT);
  EXPECT_EQ(WaitExit(loader), EPERM);
}

TEST_F(ProtectProbes, DisarmedNothingIsRefusedOrRecorded) {
  SetList(*copy_, MapId::protproc, PROTPROC_WIDTH, "guarded");
  SetList(*copy_, MapId::bpfprog, BPFPROG_WIDTH, "x");
  SetList(*copy_, MapId::procfile, PROCFILE_WIDTH, "x");
  Arm(false);
  Samples kills(*copy_, MapId::events), bpf(*copy_, MapId::events_dontbpf), mounts(*copy_, MapId::events_dontmount),
      ptrace(*copy_, MapId::eventsptrace), kernel(*copy_, MapId::eventskernel);
  pid_t target = StartSleeper("guarded");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(RunWait({ActionsAs("prober"), "kill", std::to_string(target), "0"}), 0);
  EXPECT_EQ(RunWait({ActionsAs("loader"), "load-bpf"}), 0);
  std::filesystem::create_directories("/tmp/mnt-target");
  EXPECT_EQ(RunWait({ActionsAs("mounter"), "mount", "/tmp/mnt-target"}), 0);
  EXPECT_EQ(RunWait({ActionsAs("tracer"), "ptrace-attach", std::to_string(target)}), 0);
  std::string module = KernelModuleFile();
  if (!module.empty()) {
    EXPECT_NE(RunWait({ActionsAs("modloader"), "finit-module", module}), EPERM);
  }
  EXPECT_EQ(kills.Collect(100).size() + bpf.Collect(100).size() + mounts.Collect(100).size() +
                ptrace.Collect(100).size() + kernel.Collect(100).size(),
            0u);
  Reap(target);
}

}  // namespace
}  // namespace dorvane::test
