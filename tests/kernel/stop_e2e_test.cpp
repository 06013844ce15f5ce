// An orderly stop of the real agent: SIGTERM with thousands of connection
// messages still on their way to the database. Nothing queued may be lost:
// every connect is a row after the exit, and the rows reach the console once
// the agent runs again.
#include <signal.h>
#include <sys/wait.h>

#include <regex>

#include "agent_harness.h"
#include "loopback_listener.h"

namespace dorvane::test {
namespace {

using namespace std::chrono_literals;

constexpr int kConnects = 2000;
const std::string kCommand = "connstorm";

size_t LocalRows(Product& p) {
  size_t n = 0;
  for (auto& r : Rows(p.db, "connections"))
    if (r["command"].compare(0, kCommand.size(), kCommand) == 0) ++n;
  return n;
}

size_t ConsoleRows(Product& p) {
  size_t n = 0;
  for (auto& r : Rows(p.dir + "/console.db", "connections"))
    if (r["command"] == kCommand) ++n;
  return n;
}

TEST(OrderlyStop, SigtermStoresEveryQueuedConnectAndTheRestartForwardsThem) {
  Product p;
  ASSERT_EQ(p.Start("", {"NetLog Running\n"}), "");
  ASSERT_EQ(p.Arm(), "");
  // Accepted and closed at once: 2,000 connects would overflow a backlog.
  AcceptingListener l;
  ASSERT_GT(l.port, 0);
  const std::string storm = CopyExecutable(NET_ACTIONS_BIN, "/tmp/net-bin/" + kCommand);

  ASSERT_EQ(RunWait({storm, "loop-tcp4", "127.0.0.1", std::to_string(l.port), std::to_string(kConnects)}), 0);
  // Time for the monitor to read the last samples off its ring.
  std::this_thread::sleep_for(300ms);
  const size_t storedBefore = LocalRows(p) + ConsoleRows(p);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(p.agent, SIGTERM), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(p.agent, &st, 0), p.agent);
  const auto took = std::chrono::steady_clock::now() - start;
  p.agent = -1;
  const std::string log = ReadFile(p.agentLog);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0) << log;
  EXPECT_TRUE(log.ends_with("Tembra Shutdown")) << log;
  EXPECT_LT(took, 15s) << "the stop is bounded";
  EXPECT_NE(log.find("lost at stop incidents=0 commands=0 connections=0"), std::string::npos) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(TCPUDPLog received=\d+ lost=(\d+))"))) << log;
  EXPECT_EQ(m[1], "0") << "the kernel dropped samples; the row count below cannot hold";

  const size_t afterStop = LocalRows(p) + ConsoleRows(p);
  EXPECT_GE(afterStop, static_cast<size_t>(kConnects)) << "stored before the stop: " << storedBefore << "\n" << log;
  // A post broken off by the stop may have reached the console without its
  // 201 being read; that one row is then sent again.
  EXPECT_LE(afterStop, static_cast<size_t>(kConnects) + 1);
  // A row the console accepted and the uplink has not deleted yet counts in
  // both places here, so the figure may pass the number of connects.
  std::cout << "rows here plus at the console when SIGTERM came: " << storedBefore << " for " << kConnects
            << "; the stop took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  // The next run forwards what the stop stored.
  std::filesystem::remove(p.agentLog);
  p.agent = SpawnLogged({DORVANE_BIN}, p.agentLog);
  ASSERT_EQ(p.AwaitStartLines({"NetLog Running\n"}), "");
  // One post at a time, each after the console's commit of the one before:
  // 2,000 of them can take well over a minute in a sanitized guest.
  const auto restarted = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return LocalRows(p) == 0; }, 300s))
      << LocalRows(p) << " rows still here\n" << ReadFile(p.agentLog);
  std::cout << "forwarded after the restart in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - restarted).count()
            << " s\n";
  const size_t atConsole = ConsoleRows(p);
  EXPECT_GE(atConsole, static_cast<size_t>(kConnects));
  EXPECT_LE(atConsole, static_cast<size_t>(kConnects) + 1);
}

}  // namespace
}  // namespace dorvane::test
