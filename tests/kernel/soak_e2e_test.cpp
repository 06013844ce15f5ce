// The whole product under mixed load for a long while (DORVANE_SOAK_SECONDS,
// 600 by default), armed, while the console is stopped and started again
// twice and the agent's database is locked by another process twice. At the
// end the agent's own counters, the rows it still holds and the rows the
// console holds must add up: nothing stored is missing at the console,
// nothing shows twice, and every sample the kernel dropped was reported.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "agent_harness.h"

namespace dorvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kDir = "/opt/soak";
const std::string kBin = kDir + "/bin";
const std::string kFree = kDir + "/free";
const std::string kProtected = kDir + "/data/soakprot";

int SoakSeconds() {
  const char* v = std::getenv("DORVANE_SOAK_SECONDS");
  int s = v ? std::atoi(v) : 0;
  return s > 0 ? s : 600;
}

// A copy in /opt: not a place for dropped programs, so only package
// ownership and the exclusion list decide what the armed agent does to it.
std::string InOpt(const std::string& name, const std::string& from) {
  return CopyExecutable(from, kBin + "/" + name);
}

// One counters line of the agent's log.
struct Counters {
  std::map<std::string, std::pair<uint64_t, uint64_t>> monitors;  // received, lost
  std::map<std::string, std::array<uint64_t, 3>> kinds;            // queued/stored/forwarded
  bool parsed = false;
};

Counters ParseCounters(const std::string& line) {
  Counters c;
  std::regex mon(R"(([A-Za-z]+) received=(\d+) lost=(\d+))");
  for (std::sregex_iterator it(line.begin(), line.end(), mon), e; it != e; ++it)
    c.monitors[(*it)[1]] = {std::stoull((*it)[2]), std::stoull((*it)[3])};
  std::regex kind(R"((queued|stored|forwarded) incidents=(\d+) commands=(\d+) connections=(\d+))");
  for (std::sregex_iterator it(line.begin(), line.end(), kind), e; it != e; ++it)
    c.kinds[(*it)[1]] = {std::stoull((*it)[2]), std::stoull((*it)[3]), std::stoull((*it)[4])};
  c.parsed = c.kinds.size() == 3 && !c.monitors.empty();
  return c;
}

std::vector<std::string> CounterLines(const std::string& log) {
  std::vector<std::string> out;
  std::stringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(" counters: ") != std::string::npos) out.push_back(line);
  return out;
}

// Samples reported lost in the log, per monitor tag.
std::map<std::string, uint64_t> LostInLog(const std::string& log) {
  std::map<std::string, uint64_t> out;
  std::regex lost(R"(perf event ring buffer full \((\w+)\), dropped (\d+) samples)");
  for (std::sregex_iterator it(log.begin(), log.end(), lost), e; it != e; ++it) out[(*it)[1]] += std::stoull((*it)[2]);
  return out;
}

const std::map<std::string, std::string> kTagOf = {
    {"ExecInv", "exe"}, {"TCPUDPLog", "tcp"}, {"WriteFile", "write"}, {"DontKill", ""}};

int Connect4(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

int Status(pid_t pid) {
  if (pid <= 0) return -3;  // never waitpid(-1): it would reap the agent or the console
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -2;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// What the load did, for the checks at the end.
struct Load {
  std::mutex mu;
  std::set<int> connected;         // ports this test's connect thread tried
  std::set<std::string> refused;   // protected file names whose write failed
  int freeWrites = 0, freeFailed = 0, protectedWritten = 0;
  int intruders = 0, intrudersSurvived = 0, execs = 0;  // written by one thread, read after it ended
  std::atomic<bool> stop{false};
};

class Soak : public testing::Test {
 protected:
  Product p;
  Load load;
  std::string comm;  // this process's task name, which its connection records carry

  void SetUp() override {
    std::filesystem::create_directories(kFree);
    std::filesystem::create_directories(kProtected);
    comm = ReadFile("/proc/self/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // Unowned programs the soak starts while armed: the console (restarted
    // during the soak) and the connect helper are excluded, the intruder is
    // not and is killed every time.
    p.consoleBin = InOpt("wardix-console", WARDIX_CONSOLE_BIN);
    std::string excluded = p.consoleBin + "," + InOpt("soaknet", NET_ACTIONS_BIN);
    InOpt("intruder", "/usr/bin/sleep");
    std::string err = p.Start("execprotection=1\nwritefileprotection=1\nprotecteddirs=soakprot\nprotproc=Dorvane\n"
                              "ecludedbins=" + excluded + "\n",
                              {"Exec protection Running\n", "File protection Running\n", "NetLog Running\n",
                               "Selfkill protection Running\n"});
    ASSERT_EQ(err, "");
    ASSERT_EQ(p.Arm(), "");
  }

  void TearDown() override {
    // A protected agent cannot be killed while armed.
    p.Console("disarm");
    WaitFor([&] { return ReadFile(p.agentLog).rfind("Agent Disarmed\n") != std::string::npos; }, 30s);
  }

  // In-process connects to loopback ports nobody listens on: each is
  // refused at once, and its record is told apart by its port. The thread
  // keeps the process's name: naming it is a task rename, which the armed
  // exec monitor investigates, and this unowned test would be killed.
  void Connects() {
    for (int port = 20000; !load.stop && port < 60000; ++port) {
      if (port == p.port) continue;
      Connect4(port % 2 ? SOCK_DGRAM : SOCK_STREAM, port);
      {
        std::lock_guard l(load.mu);
        load.connected.insert(port);
      }
      std::this_thread::sleep_for(150ms);
    }
  }

  // Ordinary programs: packaged ones writing in free and protected places,
  // the excluded helper connecting, and now and then an unowned intruder.
  void Execs() {
    for (int n = 0; !load.stop; ++n) {
      std::string name = "w" + std::to_string(n);
      pid_t pid = -1;
      switch (n % 4) {
        case 0:
          pid = Spawn({"/bin/sh", "-c", "echo soak > " + kFree + "/" + name});
          {
            int st = Status(pid);
            std::lock_guard l(load.mu);
            ++load.freeWrites;
            if (st != 0) ++load.freeFailed;
          }
          break;
        case 1:
          pid = Spawn({"/bin/sh", "-c", "exec 2>/dev/null; echo soak > " + kProtected + "/" + name});
          {
            int st = Status(pid);
            std::lock_guard l(load.mu);
            if (st != 0) {
              load.refused.insert(name);
            } else {
              ++load.protectedWritten;
            }
          }
          break;
        case 2:
          Status(Spawn({kBin + "/soaknet", "tcp4", "127.0.0.1", std::to_string(10000 + n)}));
          break;
        case 3:
          Status(Spawn({"/usr/bin/sleep", "0.2"}));
          break;
      }
      ++load.execs;
      if (n % 40 == 39) {
        int st = Status(Spawn({kBin + "/intruder", "5"}));
        std::lock_guard l(load.mu);
        ++load.intruders;
        if (st == 0) ++load.intrudersSurvived;
      }
      std::this_thread::sleep_for(300ms);
    }
  }

  void StopConsole() {
    ::kill(p.console, SIGTERM);
    EXPECT_EQ(Status(p.console), 0) << "the console did not stop cleanly";
    p.console = -1;
  }
  void StartConsole() { ASSERT_EQ(p.StartConsole(), ""); }

  // Holds the database's write lock from another connection, as a backup
  // or an administrator's sqlite3 session would.
  void LockDatabase(std::chrono::seconds hold) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(p.db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(h, 30000);
    EXPECT_EQ(sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    std::this_thread::sleep_for(hold);
    EXPECT_EQ(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
  }

  size_t LocalRows() {
    return Rows(p.db, "incidents").size() + Rows(p.db, "commands").size() + Rows(p.db, "connections").size();
  }

  std::vector<Row> ConsoleRows(const std::string& table) {
    std::vector<Row> out;
    for (auto& r : Rows(p.dir + "/console.db", table))
      if (r["agent"] == p.name) out.push_back(std::move(r));
    return out;
  }

  // Until the local tables have stayed empty over more than two uplink
  // cycles.
  bool Drained(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    for (int quiet = 0; Clock::now() < end;) {
      quiet = LocalRows() == 0 ? quiet + 1 : 0;
      if (quiet >= 8) return true;
      std::this_thread::sleep_for(2s);
    }
    return false;
  }
};

TEST_F(Soak, MixedLoadRidesThroughConsoleOutagesAndDatabaseLocks) {
  const int seconds = SoakSeconds();
  const auto start = Clock::now();
  auto at = [&](double share) { return start + std::chrono::milliseconds(static_cast<long>(seconds * 1000 * share)); };

  std::thread connects([&] { Connects(); });
  std::thread execs([&] { Execs(); });

  // The faults, one after another, spread over the soak.
  std::this_thread::sleep_until(at(0.12));
  StopConsole();
  std::this_thread::sleep_for(25s);
  StartConsole();
  std::this_thread::sleep_until(at(0.35));
  LockDatabase(8s);
  std::this_thread::sleep_until(at(0.5));
  StopConsole();
  std::this_thread::sleep_for(25s);
  StartConsole();
  std::this_thread::sleep_until(at(0.7));
  LockDatabase(8s);
  std::this_thread::sleep_until(at(1.0));

  load.stop = true;
  connects.join();
  execs.join();
  const double ran = std::chrono::duration<double>(Clock::now() - start).count();

  // Still running and still armed: the kernel refuses a protected write now.
  int alive = 0;
  ASSERT_EQ(waitpid(p.agent, &alive, WNOHANG), 0) << "the agent ended during the soak:\n" << ReadFile(p.agentLog);
  std::string log = ReadFile(p.agentLog);
  const size_t armedAt = log.rfind("Agent Armed\n"), disarmedAt = log.rfind("Agent Disarmed\n");
  EXPECT_NE(armedAt, std::string::npos);
  EXPECT_TRUE(disarmedAt == std::string::npos || disarmedAt < armedAt) << "disarmed during the soak";
  EXPECT_NE(RunWait({"/bin/sh", "-c", "exec 2>/dev/null; echo x > " + kProtected + "/final"}), 0)
      << "a protected write passed after the faults";

  ASSERT_TRUE(Drained(240s)) << "rows still waiting: " << LocalRows() << "\n" << ReadFile(p.agentLog);

  // Disarmed, so the test may end it; a last line of counters at SIGTERM.
  ASSERT_EQ(p.Console("disarm"), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(p.agentLog).find("Agent Disarmed\n", log.size()) != std::string::npos; }, 30s));
  std::this_thread::sleep_for(5s);  // the arming sync reaches every copy
  ASSERT_TRUE(Drained(120s));
  ASSERT_EQ(::kill(p.agent, SIGTERM), 0);
  EXPECT_EQ(Status(p.agent), 0);
  p.agent = -1;
  log = ReadFile(p.agentLog);

  std::vector<std::string> lines = CounterLines(log);
  ASSERT_FALSE(lines.empty()) << log;
  // One line a minute while running, and the last at SIGTERM.
  EXPECT_GE(lines.size(), static_cast<size_t>(ran / 60.0)) << log;
  Counters c = ParseCounters(lines.back());
  ASSERT_TRUE(c.parsed) << lines.back();

  // Every monitor's drops are in the log under its tag, as many as counted.
  std::map<std::string, uint64_t> lostLogged = LostInLog(log);
  for (const auto& [monitor, tag] : kTagOf) {
    ASSERT_TRUE(c.monitors.count(monitor)) << monitor << " missing from " << lines.back();
    if (!tag.empty()) {
      EXPECT_EQ(lostLogged[tag], c.monitors[monitor].second) << monitor;
    }
  }

  // Stored = forwarded + still local; forwarded = what the console holds.
  const char* tables[3] = {"incidents", "commands", "connections"};
  for (int k = 0; k < 3; ++k) {
    const uint64_t queued = c.kinds["queued"][k], stored = c.kinds["stored"][k], forwarded = c.kinds["forwarded"][k];
    const uint64_t local = Rows(p.db, tables[k]).size(), atConsole = ConsoleRows(tables[k]).size();
    std::printf("%-11s queued %6llu  stored %6llu  forwarded %6llu  left local %4llu  at the console %6llu\n", tables[k],
                (unsigned long long)queued, (unsigned long long)stored, (unsigned long long)forwarded,
                (unsigned long long)local, (unsigned long long)atConsole);
    EXPECT_EQ(queued, stored) << tables[k] << ": a message taken from its queue was not stored";
    EXPECT_EQ(stored, forwarded + local) << tables[k];
    EXPECT_EQ(atConsole, forwarded) << tables[k] << ": the console holds other rows than were forwarded";
    EXPECT_GT(stored, 0u) << tables[k];
  }
  for (const auto& [monitor, n] : c.monitors)
    std::printf("%-11s samples received %6llu  lost %llu\n", monitor.c_str(), (unsigned long long)n.first,
                (unsigned long long)n.second);

  // This test's connects: each at most once at the console, and every one
  // missing there accounted for by a reported lost sample.
  std::map<int, int> seenPorts;
  for (auto& r : ConsoleRows("connections"))
    if (r["command"] == comm && std::stoi(r["remoteport"]) >= 20000) ++seenPorts[std::stoi(r["remoteport"])];
  size_t found = 0;
  for (const auto& [port, times] : seenPorts) {
    EXPECT_EQ(times, 1) << "port " << port << " shown " << times << " times";
    EXPECT_TRUE(load.connected.count(port)) << "a connect to " << port << " was never made";
    found += load.connected.count(port);
  }
  const uint64_t netLost = c.monitors["TCPUDPLog"].second;
  EXPECT_LE(load.connected.size() - found, netLost)
      << load.connected.size() - found << " of " << load.connected.size() << " connects missing, " << netLost
      << " samples reported lost";

  // Refused writes: one incident each, or a reported loss.
  std::map<std::string, int> seenFiles;
  for (auto& r : ConsoleRows("incidents"))
    if (r["name"] == "Critical file attempt") ++seenFiles[r["filetouched"]];
  size_t filed = 0;
  for (const auto& [file, times] : seenFiles) {
    EXPECT_EQ(times, 1) << file;
    filed += load.refused.count(file);
  }
  const uint64_t writeLost = c.monitors["WriteFile"].second;
  EXPECT_LE(load.refused.size() - filed, writeLost) << load.refused.size() - filed << " refused writes not filed";
  EXPECT_EQ(load.protectedWritten, 0);
  EXPECT_EQ(load.freeFailed, 0);

  // Every intruder killed, each killing filed once.
  std::map<std::string, int> intruderPids;
  for (auto& r : ConsoleRows("incidents"))
    if (r["name"] == "Command Execution" && r["command"].rfind(kBin + "/intruder", 0) == 0) ++intruderPids[r["pid"]];
  EXPECT_EQ(load.intrudersSurvived, 0);
  EXPECT_GT(load.intruders, 0);
  for (const auto& [pid, times] : intruderPids) EXPECT_EQ(times, 1) << pid;
  const uint64_t execLost = c.monitors["ExecInv"].second;
  EXPECT_LE(static_cast<uint64_t>(load.intruders) - intruderPids.size(), execLost);

  // No fault was fatal, and the outages were met as the uplink meets them.
  EXPECT_EQ(log.find("database is locked"), std::string::npos) << log;
  EXPECT_NE(log.find("Connection FAIL "), std::string::npos) << "the console outages were not noticed";
  std::printf("soak: %.0f s, %d execs, %zu connects (%zu at the console), %zu refused writes (%zu filed), "
              "%d intruders killed (%zu filed)\n",
              ran, load.execs, load.connected.size(), found, load.refused.size(), filed, load.intruders,
              intruderPids.size());
  std::printf("last counters line: %s\n", lines.back().c_str());
}

}  // namespace
}  // namespace dorvane::test
