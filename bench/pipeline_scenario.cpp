// Scenario for the guest kernels (tools/kvm/run-in-vm --kernel 6.12
// --timeout 1500 --env ASAN_OPTIONS=detect_leaks=0 -- <build>/bench/pipeline_scenario):
// the whole product with the shipped settings, armed from the console, and
// what its pipeline costs and delivers:
//   - an exec-heavy and an open-heavy loop, with no agent and then with the
//     armed agent (the console, which a deployment runs elsewhere, held
//     still while they are timed), side by side;
//   - the agent's CPU share and resident memory idle and under a mixed load;
//   - latency from a refused write to its incident at the console, 20 times;
//   - sustained rates from probe to console for connection and command
//     records, with the samples the kernel dropped.
// With "burst N" it runs only this: N starts of /bin/true from four threads
// back to back while armed, and how many of them reach the console as
// command records.
// With "remote HOST:PORT N" the console is not in the guest but where a
// deployment has it, elsewhere (bench/remote_console_scenario.py runs it on
// the host and counts the rows there): the agent idle and armed, then N
// connects forwarded to that console.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <regex>

#include "agent_harness.h"
#include "bench/program_runs.h"
#include "loopback_listener.h"

namespace {

using namespace dorvane::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kDir = "/opt/pipeline";

// Every invariant the figures rely on that broke, each once: a run with one
// prints its figures and ends non-zero.
std::vector<std::string> broken;

void Broke(const std::string& what) {
  if (std::find(broken.begin(), broken.end(), what) != broken.end()) return;
  std::fprintf(stderr, "BROKEN: %s\n", what.c_str());
  broken.push_back(what);
}

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string InOpt(const std::string& name, const std::string& from) {
  return CopyExecutable(from, kDir + "/bin/" + name);
}

// No thread here is ever named: a name change is a task rename, which the
// armed exec monitor investigates, and this unowned program would be killed.

// Microseconds per posix_spawn + wait of /bin/true.
double ExecLoop(int n) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i)
    if (int rc = WaitExit(Spawn({"/bin/true"})); rc != 0) Broke("/bin/true in the exec loop ended with " + std::to_string(rc));
  return Since(t0) * 1e6 / n;
}

// Microseconds per open + close of a file outside protected directories.
double OpenLoop(int n, int flags) {
  std::string path = kDir + "/free/f";
  std::filesystem::create_directories(kDir + "/free");
  std::ofstream(path) << "x";
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
      Broke("open of " + path + " outside protected directories: " + std::strerror(errno));
      continue;
    }
    ::close(fd);
  }
  return Since(t0) * 1e6 / n;
}

struct CpuSample {
  double cpuSeconds = 0;
  long rssKiB = 0;
};

CpuSample Sample(pid_t pid) {
  CpuSample s;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) Broke("the agent is gone while it was measured");
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::stringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; in >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) {
        stime = std::stoull(field);
        break;
      }
    }
    s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  if (at != std::string::npos) s.rssKiB = std::atol(status.c_str() + at + 6);
  return s;
}

// Descriptors of every loaded program. They are taken before the agent is
// armed: armed, it refuses them to this program as to any other unlisted one.
struct ProgramFds {
  std::vector<dorvane::UniqueFd> fds;
};

void TakeProgramFds(ProgramFds& out) {
  for (__u32 id = 0; bpf_prog_get_next_id(id, &id) == 0;) {
    dorvane::UniqueFd fd(bpf_prog_get_fd_by_id(id));
    if (fd.fd >= 0) out.fds.push_back(std::move(fd));
  }
}

// Each program's run time (ns) and runs, by name, summed over the copies the
// monitors loaded. Counted only while run-time statistics are on.
std::map<std::string, dorvane::bench::ProgramRuns> RunsByName(const ProgramFds& programs) {
  std::map<std::string, dorvane::bench::ProgramRuns> runs;
  for (const auto& fd : programs.fds) {
    auto add = dorvane::bench::RunsOf(fd.fd);
    if (add.name.empty()) continue;
    auto& r = runs[add.name];
    r.ns += add.ns;
    r.runs += add.runs;
  }
  return runs;
}

// The start and open programs' own time per run over a short block of the
// same loops, never while the loops are timed.
void ReportProgramCosts(const ProgramFds& programs) {
  std::map<std::string, dorvane::bench::ProgramRuns> before, after;
  {
    dorvane::UniqueFd counting = dorvane::bench::CountProgramRuns();
    if (counting.fd < 0) {
      Broke(std::string("run-time statistics: ") + std::strerror(errno));
      return;
    }
    before = RunsByName(programs);
    ExecLoop(100);
    OpenLoop(2000, O_RDONLY);
    OpenLoop(2000, O_WRONLY);
    after = RunsByName(programs);
  }
  std::printf("probe programs' own time per run (100 execs, 4,000 opens):");
  for (const char* name : {"bpf_prog", "task_rename", "exec_path", "exec_done", "read_file"}) {
    double ns = after[name].ns - before[name].ns, runs = after[name].runs - before[name].runs;
    if (runs > 0) std::printf(" %s %.2f us (%.0f runs)", name, ns / runs / 1000, runs);
  }
  std::printf("\n");
  if (before.empty()) Broke("no program's descriptor was taken before arming");
}

// CPU share (of one CPU) and the largest resident size over `seconds`.
void Measure(const char* what, pid_t agent, int seconds) {
  CpuSample a = Sample(agent);
  long maxRss = a.rssKiB;
  auto t0 = Clock::now();
  while (Since(t0) < seconds) {
    std::this_thread::sleep_for(1s);
    maxRss = std::max(maxRss, Sample(agent).rssKiB);
  }
  CpuSample b = Sample(agent);
  std::printf("agent %s: CPU %.1f%% of one CPU over %d s, resident %ld KiB (largest %ld KiB)\n", what,
              100.0 * (b.cpuSeconds - a.cpuSeconds) / Since(t0), seconds, b.rssKiB, maxRss);
}

// A count that cannot be read is a broken run, not a zero.
size_t Count(const std::string& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> h(raw, sqlite3_close);
  if (opened != SQLITE_OK) {
    Broke(db + ": open: " + (h ? sqlite3_errmsg(h.get()) : sqlite3_errstr(opened)));
    return 0;
  }
  sqlite3_busy_timeout(h.get(), 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h.get(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    Broke(db + ": " + sql + ": " + sqlite3_errmsg(h.get()));
    return 0;
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(st, sqlite3_finalize);
  if (sqlite3_step(st) != SQLITE_ROW) {
    Broke(db + ": " + sql + ": " + sqlite3_errmsg(h.get()));
    return 0;
  }
  return static_cast<size_t>(sqlite3_column_int64(st, 0));
}

uint64_t Dropped(const std::string& log, const std::string& tag) {
  uint64_t n = 0;
  std::regex lost("perf event ring buffer full \\(" + tag + "\\), dropped (\\d+) samples");
  for (std::sregex_iterator it(log.begin(), log.end(), lost), e; it != e; ++it) n += std::stoull((*it)[1]);
  return n;
}

// Waits until `count` stops rising for `quietSeconds` (or reaches want);
// returns the count and the moment of its last rise, from t0.
std::pair<size_t, double> Follow(const std::function<size_t()>& count, size_t want, Clock::time_point t0,
                                 int quietSeconds, int limitSeconds) {
  size_t last = count();
  double lastRise = Since(t0);
  while (last < want && Since(t0) < limitSeconds && Since(t0) - lastRise < quietSeconds) {
    std::this_thread::sleep_for(200ms);
    size_t now = count();
    if (now != last) {
      last = now;
      lastRise = Since(t0);
    }
  }
  return {last, lastRise};
}

void ConnectTo(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
}

// The shipped settings without the enrolment keys, which the harness writes.
std::string ShippedSettings() {
  std::stringstream in(ReadFile(DORVANE_DEFAULTS));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("apiurl=", 0) == 0 || line.rfind("name=", 0) == 0 || line.rfind("key=", 0) == 0 ||
        line.rfind("ecludedbins=", 0) == 0)
      continue;
    out += line + "\n";
  }
  return out;
}

// Disarms the agent, stops it, prints its last counters line, and gives
// the run's exit status: non-zero when an invariant broke.
int StopAndReport(Product& p) {
  // Armed, the agent refuses signals sent to it.
  if (p.Console("disarm") != 0) Broke("console disarm failed");
  if (!WaitFor([&] { return ReadFile(p.agentLog).find("Agent Disarmed\n") != std::string::npos; }, 30s))
    Broke("the agent never said it was disarmed");
  // The kernel's side follows the word within seconds; until then the
  // signal is refused, so it is sent again until the agent ends.
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 60 && ended == 0; ++i) {
    ::kill(p.agent, SIGTERM);
    std::this_thread::sleep_for(1s);
    ended = ::waitpid(p.agent, &status, WNOHANG);
  }
  if (ended != p.agent) Broke("the agent did not end within 60 s of SIGTERM after disarming");
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Broke("the agent did not end with 0 on SIGTERM");
  else p.agent = -1;
  std::string log = ReadFile(p.agentLog);
  size_t at = log.rfind(" counters: ");
  if (at != std::string::npos) {
    size_t end = log.find('\n', at);
    std::printf("agent's last counters line:%s\n", log.substr(at, end - at).c_str());
  } else {
    Broke("no counters line in the agent's log");
  }
  if (!broken.empty()) {
    std::fprintf(stderr, "%zu invariant(s) broke; the figures above are not to be trusted\n", broken.size());
    return 1;
  }
  return 0;
}

// Starts the product with these settings, arms it and lets the start-up's
// own records leave; false, with the reason printed, when it did not come up.
bool StartArmed(Product& p, const std::string& settings, const std::vector<std::string>& startLines,
                ProgramFds* programs = nullptr) {
  std::string err = p.Start(settings, startLines);
  if (err.empty() && programs) TakeProgramFds(*programs);
  if (err.empty()) err = p.Arm();
  if (!err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return false;
  }
  std::this_thread::sleep_for(10s);
  return true;
}

// The armed agent and N starts of /bin/true at once: every start must be
// filed, so rows to starts is the figure, and the drops the kernel reported
// say where any missing ones went.
// N program starts made back to back from a few threads, each by `start`
// (false: it failed); when they began, how long they took, how many failed.
constexpr int kStartThreads = 4;
struct Starts {
  Clock::time_point t0;
  double seconds = 0;
  int failed = 0;
};
Starts FromThreads(int n, const std::function<bool()>& start) {
  std::atomic<int> next{0}, failed{0};
  Starts out;
  out.t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kStartThreads; ++t)
    threads.emplace_back([&] {
      while (next.fetch_add(1) < n)
        if (!start()) ++failed;
    });
  for (auto& t : threads) t.join();
  out.seconds = Since(out.t0);
  out.failed = failed.load();
  return out;
}

int Burst(int n) {
  Product p;
  p.consoleBin = InOpt("wardix-console", WARDIX_CONSOLE_BIN);
  if (!StartArmed(p, ShippedSettings() + "ecludedbins=" + p.consoleBin + "\n", {"Exec protection Running\n"})) return 1;
  const std::string consoleDb = p.dir + "/console.db";
  const std::string sql = "select count(*) from commands where command like '/usr/bin/true%[/usr/bin/true]'";
  const size_t before = Count(consoleDb, sql);
  const std::string logBefore = ReadFile(p.agentLog);
  const Starts b = FromThreads(n, [] { return WaitExit(Spawn({"/usr/bin/true"})) == 0; });
  const auto t0 = b.t0;
  const double sent = b.seconds;
  if (b.failed > 0) Broke(std::to_string(b.failed) + " starts of /usr/bin/true did not end with 0 while armed");
  const auto [rows, last] = Follow([&] { return Count(consoleDb, sql) - before; }, n, t0, 60, 1800);
  const uint64_t dropped = Dropped(ReadFile(p.agentLog), "exe") - Dropped(logBefore, "exe");
  if (rows > static_cast<size_t>(n)) Broke(std::to_string(rows) + " command rows for " + std::to_string(n) + " starts");
  std::printf("burst: %d starts of /usr/bin/true from %d threads in %.1f s (%.0f/s), armed; %zu command rows at the "
              "console after %.1f s (%.1f%% of the starts); %llu exec samples dropped\n",
              n, kStartThreads, sent, n / sent, rows, last, 100.0 * static_cast<double>(rows) / n,
              static_cast<unsigned long long>(dropped));
  return StopAndReport(p);
}

// N starts of /usr/bin/true with an LD_PRELOAD entry, from 4 threads back to
// back, each over before its record can be read: every one must reach the
// console as its own "LD_PRELOAD attempt", with no command record.
int Inject(int n) {
  Product p;
  p.consoleBin = InOpt("wardix-console", WARDIX_CONSOLE_BIN);
  if (!StartArmed(p, ShippedSettings() + "ecludedbins=" + p.consoleBin + "\n", {"Exec protection Running\n"})) return 1;
  const std::string consoleDb = p.dir + "/console.db";
  const std::string entry = "LD_PRELOAD=/nonexistent/inject.so";
  const std::string caught = "select count(*) from incidents where name = 'LD_PRELOAD attempt' and preload = '" +
                             entry + "' and command = '/usr/bin/true\t[/usr/bin/true]'";
  const std::string missed = "select count(*) from commands where command = '/usr/bin/true\t[/usr/bin/true]'";
  const size_t caughtBefore = Count(consoleDb, caught), missedBefore = Count(consoleDb, missed);
  const std::string logBefore = ReadFile(p.agentLog);
  std::string e = entry;
  char* envp[] = {e.data(), nullptr};
  char* argv[] = {const_cast<char*>("/usr/bin/true"), nullptr};
  const Starts b = FromThreads(n, [&] {
    pid_t pid = -1;
    // Killed while armed when the agent was quicker than true: any end will do.
    int st = 0;
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp) == 0 && waitpid(pid, &st, 0) == pid;
  });
  const auto t0 = b.t0;
  const double sent = b.seconds;
  if (b.failed > 0) Broke(std::to_string(b.failed) + " injected starts could not be made or waited for");
  const auto [rows, last] = Follow([&] { return Count(consoleDb, caught) - caughtBefore; }, n, t0, 60, 1800);
  const size_t commands = Count(consoleDb, missed) - missedBefore;
  const uint64_t dropped = Dropped(ReadFile(p.agentLog), "exe") - Dropped(logBefore, "exe");
  if (rows > static_cast<size_t>(n)) Broke(std::to_string(rows) + " incidents for " + std::to_string(n) + " starts");
  if (commands > 0) Broke(std::to_string(commands) + " injected starts filed as plain commands");
  std::printf("inject: %d starts of /usr/bin/true with %s from %d threads in %.1f s (%.0f/s), armed; %zu "
              "\"LD_PRELOAD attempt\" incidents at the console after %.1f s (%.1f%% of the starts), %zu command "
              "records; %llu exec samples dropped\n",
              n, entry.c_str(), kStartThreads, sent, n / sent, rows, last, 100.0 * static_cast<double>(rows) / n, commands,
              static_cast<unsigned long long>(dropped));
  return StopAndReport(p);
}

// The connection rows of N connects, forwarded to a console outside the
// guest, which counts them as they arrive; this side reports what the
// kernel dropped and ends once the agent's store has held none of them for
// a while, so that every row has been posted.
int Remote(const std::string& at, int n) {
  Product p;
  p.consoleAt = at;
  p.name = "remote-guest";
  if (!StartArmed(p, ShippedSettings(), {"Exec protection Running\n", "File protection Running\n", "NetLog Running\n"}))
    return 1;
  Measure("idle, armed, the console outside the guest", p.agent, 30);

  AcceptingListener l;
  const std::string before = ReadFile(p.agentLog);
  std::printf("remote connects: %d to port %d\n", n, l.port);
  std::fflush(stdout);
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) ConnectTo(l.port);
  std::printf("remote connects sent: %d in %.2f s (%.0f/s)\n", n, Since(t0), n / Since(t0));
  std::fflush(stdout);
  const std::string sql = "select count(*) from connections where remoteport = '" + std::to_string(l.port) + "'";
  bool seen = false;
  auto emptySince = Clock::now();
  while (Since(t0) < 900) {
    const size_t waiting = Count(p.db, sql);
    seen = seen || waiting > 0;
    if (waiting > 0) emptySince = Clock::now();
    if (Since(emptySince) >= (seen ? 10 : 40)) break;
    std::this_thread::sleep_for(200ms);
  }
  if (Since(t0) >= 900) Broke("the agent's store still held connection rows 900 s after the connects");
  const uint64_t dropped = Dropped(ReadFile(p.agentLog), "tcp") - Dropped(before, "tcp");
  std::printf("remote connects dropped by the kernel: %llu\n", static_cast<unsigned long long>(dropped));
  std::fflush(stdout);
  return StopAndReport(p);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "burst") return Burst(std::atoi(argv[2]));
  if (argc == 3 && std::string(argv[1]) == "inject") return Inject(std::atoi(argv[2]));
  if (argc == 4 && std::string(argv[1]) == "remote") return Remote(argv[2], std::atoi(argv[3]));
  const int kExecs = 300, kOpens = 20000;
  std::printf("kernel: %s", ReadFile("/proc/version").c_str());
  std::printf("CPUs: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));

  // (d) first half: the loops with no agent.
  ExecLoop(10);
  const double execBare = ExecLoop(kExecs);
  const double openBare = OpenLoop(kOpens, O_RDONLY);
  const double writeBare = OpenLoop(kOpens, O_WRONLY);

  Product p;
  p.consoleBin = InOpt("wardix-console", WARDIX_CONSOLE_BIN);
  ProgramFds programs;
  if (!StartArmed(p, ShippedSettings() + "ecludedbins=" + p.consoleBin + "\n",
                  {"Exec protection Running\n", "File protection Running\n", "NetLog Running\n"}, &programs))
    return 1;

  // (c) idle.
  Measure("idle, armed", p.agent, 30);

  // (d) second half: the same loops with the armed agent.
  double execArmed = 0, openArmed = 0, writeArmed = 0;
  {
    ConsoleHeld held(p);
    // The agent's CPU time from the exec loop's start until the open loops
    // end (records are handled after their start, and opens that cannot be
    // refused give it no work): what its handling of a start costs, however
    // the emulated guest's clock drifts.
    CpuSample c0 = Sample(p.agent);
    execArmed = ExecLoop(kExecs);
    openArmed = OpenLoop(kOpens, O_RDONLY);
    writeArmed = OpenLoop(kOpens, O_WRONLY);
    CpuSample c1 = Sample(p.agent);
    std::printf("agent CPU for the armed exec loop and the open loops after it: %.0f ms, %.0f us per start\n",
                (c1.cpuSeconds - c0.cpuSeconds) * 1000, (c1.cpuSeconds - c0.cpuSeconds) * 1e6 / kExecs);
    ReportProgramCosts(programs);
  }

  // (a) latency: a shell's refused write in a protected directory, from the
  // shell's start to the incident at the console, one at a time.
  std::filesystem::create_directories(kDir + "/cron.d");
  const std::string consoleDb = p.dir + "/console.db";
  // A post that got no reply ends the uplink's cycle with its 5 s pause; a
  // latency that long is told apart from a slow path by these lines.
  auto noReply = [&] {
    const std::string log = ReadFile(p.agentLog);
    size_t n = 0;
    for (size_t at = log.find("Connection FAIL "); at != std::string::npos; at = log.find("Connection FAIL ", at + 1)) ++n;
    return n;
  };
  const size_t noReplyBefore = noReply();
  std::vector<double> lat;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "lat" + std::to_string(i);
    auto t0 = Clock::now();
    if (WaitExit(Spawn({"/bin/sh", "-c", "exec 2>/dev/null; echo x > " + kDir + "/cron.d/" + name})) == 0) {
      Broke("a write to a protected directory was not refused");
      break;
    }
    const std::string sql = "select count(*) from incidents where filetouched = '" + name + "'";
    bool arrived = WaitFor([&] { return Count(consoleDb, sql) > 0; }, 30s);
    if (!arrived) Broke("the incident of refused write " + name + " never reached the console");
    lat.push_back(arrived ? Since(t0) : -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 137 * i % 1000));  // not in step with the uplink
  }
  std::vector<double> sorted = lat;
  std::sort(sorted.begin(), sorted.end());
  if (sorted.size() == 20) std::printf("attack to console row (refused write, 20): median %.2f s, best %.2f s, worst %.2f s%s\n",
              (sorted[9] + sorted[10]) / 2, sorted.front(), sorted.back(),
              sorted.front() < 0 ? " (some never arrived)" : "");
  std::printf("uplink posts that got no reply: %zu until the attacks (the console held still before them), %zu during them\n",
              noReplyBefore, noReply() - noReplyBefore);

  // (b) sustained: a burst of connects, followed to the console.
  {
    AcceptingListener l;
    const int n = 1000;
    std::string before = ReadFile(p.agentLog);
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) ConnectTo(l.port);
    double sent = Since(t0);
    const std::string sql = "select count(*) from connections where remoteport = '" + std::to_string(l.port) + "'";
    const auto [rows, last] = Follow([&] { return Count(consoleDb, sql); }, n, t0, 30, 900);
    uint64_t dropped = Dropped(ReadFile(p.agentLog), "tcp") - Dropped(before, "tcp");
    // Every connect the kernel did not drop reaches the console, once.
    if (rows + dropped != static_cast<uint64_t>(n))
      Broke(std::to_string(rows) + " connection rows at the console and " + std::to_string(dropped) +
            " samples dropped for " + std::to_string(n) + " connects");
    std::printf("connection records: %d connects in %.1f s (%.0f/s); %zu at the console after %.1f s: %.1f rows/s "
                "probe to console; %llu samples dropped (%.2f%%)\n",
                n, sent, n / sent, rows, last, static_cast<double>(rows) / last, static_cast<unsigned long long>(dropped),
                100.0 * static_cast<double>(dropped) / n);
  }
  {
    const int n = 300;
    std::string before = ReadFile(p.agentLog);
    auto t0 = Clock::now();
    std::vector<pid_t> kids;
    for (int i = 0; i < n; ++i) kids.push_back(Spawn({"/usr/bin/sleep", "2." + std::to_string(1000 + i)}));
    double sent = Since(t0);
    for (pid_t k : kids)
      if (int rc = WaitExit(k); rc != 0) Broke("a packaged sleep ended with " + std::to_string(rc));
    const std::string sql = "select count(*) from commands where command like '/usr/bin/sleep%[/usr/bin/sleep 2.1%'";
    const auto [rows, last] = Follow([&] { return Count(consoleDb, sql); }, n, t0, 30, 900);
    uint64_t dropped = Dropped(ReadFile(p.agentLog), "exe") - Dropped(before, "exe");
    // A start that ended before its investigation leaves no row, so fewer
    // rows than starts is what the figure measures; none at all, or more,
    // is a fault.
    if (rows == 0 || rows > static_cast<size_t>(n))
      Broke(std::to_string(rows) + " command rows at the console for " + std::to_string(n) + " starts");
    std::printf("command records: %d execs in %.1f s (%.0f/s); %zu at the console after %.1f s: %.1f rows/s "
                "probe to console; %llu samples dropped (%.2f%%); %zu execs left no row\n",
                n, sent, n / sent, rows, last, static_cast<double>(rows) / last, static_cast<unsigned long long>(dropped),
                100.0 * static_cast<double>(dropped) / n, n - rows);
  }

  // (c) under the soak's mixed load: connects, packaged execs, writes.
  {
    std::atomic<bool> stop{false};
    std::thread conns([&] {
      for (int port = 20000; !stop; ++port) {
        ConnectTo(port);
        std::this_thread::sleep_for(150ms);
      }
    });
    std::thread execs([&] {
      for (int i = 0; !stop; ++i) {
        if (WaitExit(Spawn({"/bin/sh", "-c", "echo x > " + kDir + "/free/m" + std::to_string(i % 50)})) != 0)
          Broke("a write outside protected directories failed under the mixed load");
        if (WaitExit(Spawn({"/bin/sh", "-c", "exec 2>/dev/null; echo x > " + kDir + "/cron.d/m" + std::to_string(i)})) == 0)
          Broke("a write to a protected directory was not refused under the mixed load");
        std::this_thread::sleep_for(300ms);
      }
    });
    Measure("under the soak's mixed load", p.agent, 60);
    stop = true;
    conns.join();
    execs.join();
  }

  const int rc = StopAndReport(p);
  // (d) the loops with no agent once more: a guest just booted and one that
  // has run a while differ, so the armed loops are set against both.
  const double execAfter = ExecLoop(kExecs);
  const double openAfter = OpenLoop(kOpens, O_RDONLY);
  const double writeAfter = OpenLoop(kOpens, O_WRONLY);
  // Each armed loop against the mean of the two no-agent runs, and against
  // the later one alone.
  auto report = [](const char* loop, int n, int decimals, double before, double after, double armed) {
    const double bare = (before + after) / 2;
    std::printf("%s, %d): %.*f us no agent (%.*f before, %.*f after), %.*f us armed agent (%.2fx; %.2fx against the "
                "later run)\n",
                loop, n, decimals, bare, decimals, before, decimals, after, decimals, armed, armed / bare, armed / after);
  };
  report("exec loop (posix_spawn+wait of /bin/true", kExecs, 0, execBare, execAfter, execArmed);
  report("open loop (open O_RDONLY+close", kOpens, 2, openBare, openAfter, openArmed);
  report("open loop (open O_WRONLY+close", kOpens, 2, writeBare, writeAfter, writeArmed);
  return rc;
}
