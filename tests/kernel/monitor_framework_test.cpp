// The monitor skeleton against a real kernel: copies share no map, the
// arming flag reaches `enabled` within one sync period, and list overflow
// ends the agent.
#include <filesystem>
#include <fstream>
#include <mutex>

#include "probe_support.h"

namespace dorvane::test {
namespace {

using namespace std::chrono_literals;

// Opening the stream truncates the file, so the text becomes the whole configuration. The
// temporary stream closes at the end of its statement, so the text is written out before the
// caller starts a monitor.
void WriteConfig(const std::string& text) {
  std::filesystem::create_directories("/opt/dorvane");
  std::ofstream(kConfigPath) << text;
}

MonitorSpec KillSpec(std::function<void(std::vector<unsigned char>)> handler) {
  MonitorSpec s;
  s.name = "DontKill";
  s.programs = {{Prog::task_kill, AttachKind::Lsm, ""}};
  s.writesOwnpid = true;
  // Ties the parsed config member to the map it fills and to that map's entry width, which the two
  // death tests below overrun by count and by length.
  s.lists = {{"protproc", &ConfigGlobal::protproc, MapId::protproc, PROTPROC_WIDTH}};
  s.startLine = "Selfkill protection Running\n";
  s.eventMap = MapId::events;
  s.recordSize = sizeof(bpfEvent);
  s.handlerKind = HandlerKind::Task;
  s.handler = std::move(handler);
  return s;
}

TEST(MonitorFramework, CopiesShareNoMap) {
  // Two copies guard the same name; only the first exempts this process.
  LoadedCopy exempting, strict;
  ASSERT_EQ(LoadAndAttach(exempting, {{Prog::task_kill, AttachKind::Lsm, ""}}), "");
  ASSERT_EQ(LoadAndAttach(strict, {{Prog::task_kill, AttachKind::Lsm, ""}}), "");
  for (LoadedCopy* c : {&exempting, &strict}) {
    SetList(*c, MapId::protproc, PROTPROC_WIDTH, "guarded");
    SetInt(*c, MapId::enabled, 1);
  }
  // The map value is the only difference between the copies; if they shared the map, strict would
  // exempt this process too.
  SetInt(exempting, MapId::ownpid, static_cast<int>(getpid()));
  pid_t target = StartSleeper("guarded");
  std::this_thread::sleep_for(100ms);
  Samples strictEvents(strict, MapId::events), exemptingEvents(exempting, MapId::events);
  // Signal 0 only runs the permission check, so the target survives. One refusing LSM program is
  // enough, hence EPERM although the other copy lets the call through.
  EXPECT_EQ(::kill(target, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(strictEvents.Collect().size(), 1u);
  EXPECT_EQ(exemptingEvents.Collect().size(), 0u);
  // Strict has no exemption for this process and would refuse its signals to the target during
  // clean-up as well.
  SetInt(strict, MapId::enabled, 0);
  Reap(target);
}

TEST(MonitorFramework, ArmingReachesTheKernelWithinFourSeconds) {
  WriteConfig("protproc=guarded\n");
  static AgentState state;  // the monitor's tasks outlive this test
  static std::mutex mu;
  static std::vector<bpfEvent> events;
  // Runs on the monitor's side while the test reads events, hence the lock. It captures nothing
  // because mu and events are static.
  static MonitorSpec mon = KillSpec([](std::vector<unsigned char> b) {
    bpfEvent ev{};
    if (Decode(b.data(), b.size(), ev).ok()) {
      std::lock_guard l(mu);
      events.push_back(ev);
    }
  });
  testing::internal::CaptureStderr();
  std::thread([] { RunMonitor(mon, state); }).detach();
  pid_t target = StartSleeper("guarded");
  std::this_thread::sleep_for(1s);  // set-up done, first sync written (disarmed)
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Selfkill protection Running\n"), std::string::npos) << log;

  // The signal has to come from another process, since this one is exempt through ownpid.
  std::string killer = ActionsAs("killer");
  EXPECT_EQ(RunWait({killer, "kill", std::to_string(target), "0"}), 0) << "refused while disarmed";

  state.armed = 1;
  auto armedAt = std::chrono::steady_clock::now();
  int rc = 0;
  // Stops at the first refusal. The 6 s cap lies above the 4.5 s limit, so a late arming is still
  // measured: one seen at 5 s gives EPERM but fails the time check.
  while ((rc = RunWait({killer, "kill", std::to_string(target), "0"})) == 0 &&
         std::chrono::steady_clock::now() - armedAt < 6s) {
    std::this_thread::sleep_for(100ms);
  }
  auto took = std::chrono::steady_clock::now() - armedAt;
  EXPECT_EQ(rc, EPERM);
  EXPECT_LE(took, 4500ms);
  // Waits up to 50 x 20 ms for the event; the inner block drops the lock before sleeping so the
  // handler can store it.
  for (int i = 0; i < 50; ++i) {
    {
      std::lock_guard l(mu);
      if (!events.empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  {
    std::lock_guard l(mu);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(FieldText(events[0].commcito), "guarded");
    EXPECT_EQ(FieldText(events[0].comm), "killer");
  }
  // The agent's own process is exempt in its monitor's copy.
  EXPECT_EQ(::kill(target, 0), 0);

  // The monitor thread keeps running after this test, so it is left disarmed.
  state.armed = 0;
  auto disarmedAt = std::chrono::steady_clock::now();
  while ((rc = RunWait({killer, "kill", std::to_string(target), "0"})) != 0 &&
         std::chrono::steady_clock::now() - disarmedAt < 6s) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(rc, 0);
  EXPECT_LE(std::chrono::steady_clock::now() - disarmedAt, 4500ms);
  Reap(target);
}

TEST(MonitorFrameworkDeathTest, MoreEntriesThanSlotsEndTheAgent) {
  std::string list;
  // Builds p0 to p24, 25 entries for a map of 24 slots.
  for (int i = 0; i < 25; ++i) list += (i ? "," : "") + std::string("p") + std::to_string(i);
  WriteConfig("protproc=" + list + "\n");
  AgentState state;
  // The statement runs in a child process, so the exit ends that child and not the test run.
  EXPECT_EXIT(RunMonitor(KillSpec([](auto) {}), state), testing::ExitedWithCode(1),
              "Error loading map .*");
}

TEST(MonitorFrameworkDeathTest, AnEntryWiderThanItsMapEndsTheAgent) {
  // The first entry fits, so the message must name the second, which is 17 characters long.
  WriteConfig("protproc=sshd,a-name-of-sixteen\n");
  AgentState state;
  EXPECT_EXIT(RunMonitor(KillSpec([](auto) {}), state), testing::ExitedWithCode(1),
              "Error loading map list protproc: entry \"a-name-of-sixteen\"");
}

}  // namespace
}  // namespace dorvane::test
