// A hostile local user against the real agent: files named in LD_PRELOAD that
// would block or exhaust a reader, and floods of refused mounts and kills.
// The agent must live through all of it with bounded memory and threads, and
// go on judging.
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>

#include "agent_harness.h"
#include "investigate/inventory.h"
#include "investigate/evidence.h"

namespace dorvane::test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr int kFlood = 10000;
const std::string kDir = "/opt/hostile-e2e";

// Bounds the agent must stay under. Resident memory: the sanitized build's
// own overhead plus a margin that fits a few evidence copies at the cap
// (each read is 16 MiB at most) and nothing that grows with the file or the
// flood. Threads: what start-up made (monitors, their sync tasks, bounded
// handler workers) plus the short-lived store and uplink cycle tasks.
constexpr long kRssMarginKiB = 160 * 1024;
constexpr long kThreadMargin = 8;

struct AgentFigures {
  long rssKiB = -1;
  long hwmKiB = -1;
  long threads = -1;
};

AgentFigures Figures(pid_t agent) {
  AgentFigures f;
  std::istringstream in(ReadFile("/proc/" + std::to_string(agent) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) f.rssKiB = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) f.hwmKiB = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
  }
  return f;
}

bool Alive(pid_t pid) {
  int st = 0;
  return waitpid(pid, &st, WNOHANG) == 0;
}

// Samples the agent's figures every 50 ms while it lives, keeping the peaks.
struct Sampler {
  pid_t agent;
  std::atomic<bool> stop{false};
  std::atomic<long> peakRss{0}, peakThreads{0};
  std::thread t;
  explicit Sampler(pid_t a) : agent(a), t([this] {
    while (!stop) {
      AgentFigures f = Figures(agent);
      if (f.rssKiB > peakRss) peakRss = f.rssKiB;
      if (f.threads > peakThreads) peakThreads = f.threads;
      std::this_thread::sleep_for(50ms);
    }
  }) {}
  ~Sampler() {
    stop = true;
    t.join();
  }
};

// Forks a child that drops to user nobody and runs body; body must only make
// system calls (the parent has threads).
template <typename Body>
pid_t AsNobody(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(120);
    body();
    _exit(0);
  }
  return pid;
}

pid_t SleepWithPreload(const std::string& preload) {
  std::string env = "LD_PRELOAD=" + preload;
  return AsNobody([&] {
    char* argv[] = {const_cast<char*>("/usr/bin/sleep"), const_cast<char*>("30"), nullptr};
    char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
    execve(argv[0], argv, envp);
    _exit(121);
  });
}

int Finish(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -2;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Refusals of each kind made after the flood, one per CPU.
int trailing_ = 0;

std::string LastCounters(const std::string& log) {
  size_t at = log.rfind("counters: ");
  return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
}

// The last counters line holds, for each flooded monitor, received + lost
// equal to the refusals made: the flood and the trailing ones.
bool FloodAccounted(const std::string& log) {
  std::string counters = LastCounters(log);
  for (const char* mon : {"DontMOUNT", "DontKill"}) {
    std::smatch m;
    if (!std::regex_search(counters, m, std::regex(std::string(mon) + " received=(\\d+) lost=(\\d+)"))) return false;
    if (std::stoll(m[1]) + std::stoll(m[2]) != kFlood + trailing_) return false;
  }
  return true;
}

class HostileEndToEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A sanitized agent keeps up to 256 MiB of freed memory in quarantine,
    // which would hide what the agent itself holds; 16 MiB keeps the figures
    // about the agent.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=16").c_str(), 1);
    product_ = new Product;
    std::filesystem::create_directories(kDir);
    ::chmod(kDir.c_str(), 0755);
    // The console must survive being started while armed; "guarded" is a
    // protected program that user nobody owns, so nobody's kills reach the
    // hook (kills of root's agent are refused by the kernel before it).
    product_->consoleBin = CopyExecutable(WARDIX_CONSOLE_BIN, kDir + "/wardix-console");
    guarded_ = CopyExecutable("/usr/bin/sleep", kDir + "/guarded");
    dropper_ = CopyExecutable(EXEC_ACTIONS_BIN, "/tmp/hostile-dropper");
    error_ = product_->Start("execprotection=1\nmountprotection=1\nprotproc=guarded,Dorvane\necludedbins=" +
                                 product_->consoleBin + "," + guarded_ + "\n",
                             {"Exec protection Running\n", "Selfkill protection Running\n",
                              "Mount protection Running\n"});
    if (!error_.empty()) return;
    std::this_thread::sleep_for(2s);
    start_ = Figures(product_->agent);
    std::printf("agent at start: VmRSS %ld KiB, Threads %ld\n", start_.rssKiB, start_.threads);
    MakeHostileFiles();
  }
  static void TearDownTestSuite() { delete product_; }
  void SetUp() override { ASSERT_EQ(error_, ""); }

  static void MakeHostileFiles() {
    fifo_ = kDir + "/fifo";
    ::mkfifo(fifo_.c_str(), 0666);
    ::chmod(fifo_.c_str(), 0666);
    sparse_ = kDir + "/sparse";
    std::ofstream(sparse_).close();
    if (::truncate(sparse_.c_str(), 1LL << 40) != 0) error_ = "no 1 TiB sparse file: " + std::string(strerror(errno));
    big_ = kDir + "/big";
    {
      std::ofstream f(big_, std::ios::binary);
      std::string mib(1 << 20, 'B');
      for (int i = 0; i < 100; ++i) f << mib;
    }
    // An ordinary library, copied so that its bytes are known.
    library_ = kDir + "/libordinary.so";
    std::filesystem::copy_file(std::filesystem::canonical("/lib/x86_64-linux-gnu/libz.so.1"), library_,
                               std::filesystem::copy_options::overwrite_existing);
    for (const auto& f : {sparse_, big_, library_}) ::chmod(f.c_str(), 0644);
  }

  static std::vector<Row> Incidents(const std::string& pid) {
    std::vector<Row> hits;
    for (auto& r : AllIncidents(*product_))
      if (r["pid"] == pid) hits.push_back(r);
    return hits;
  }

  void ExpectAliveAndBounded(const char* when) {
    ASSERT_TRUE(Alive(product_->agent)) << when << "\n" << ReadFile(product_->agentLog);
    AgentFigures f = Figures(product_->agent);
    std::printf("agent %s: VmRSS %ld KiB (peak %ld KiB), Threads %ld\n", when, f.rssKiB, f.hwmKiB, f.threads);
    EXPECT_LT(f.hwmKiB, start_.rssKiB + kRssMarginKiB) << when;
    EXPECT_LE(f.threads, start_.threads + kThreadMargin) << when;
  }

  // Every hostile file and the ordinary library named in LD_PRELOAD by user
  // nobody: each gives its incident, the hostile ones with an empty copy and
  // one log line naming the file, the library with its bytes.
  void PreloadRound(bool armed) {
    struct Case {
      std::string path;
      const char* why;  // part of the log line; null for the library
    };
    const Case cases[] = {
        {"/dev/zero", "a character device"},
        {sparse_, "1099511627776 bytes, over the"},
        {fifo_, "a FIFO"},
        {big_, "104857600 bytes, over the"},
        {library_, nullptr},
    };
    for (const Case& c : cases) {
      size_t logFrom = ReadFile(product_->agentLog).size();
      // The exec investigation may read a start's environment before the
      // new program's is in place, and then finds no LD_PRELOAD: a known
      // race of reading /proc at the exec, not what this test is about. A
      // start that gave no incident is ended and made again, at most three
      // times, each miss printed; the agent must judge one of them.
      std::string pid;
      std::vector<Row> rows;
      for (int attempt = 1; attempt <= 3 && rows.empty(); ++attempt) {
        pid_t p = SleepWithPreload(c.path);
        pid = std::to_string(p);
        bool filed = WaitFor([&] { return !Incidents(pid).empty(); }, 20s);
        if (!filed) {
          std::printf("%s: start %d (pid %s) gave no incident\n", c.path.c_str(), attempt, pid.c_str());
          ::kill(p, SIGKILL);
          Finish(p);
          continue;
        }
        if (armed) {
          EXPECT_EQ(Finish(p), 128 + SIGKILL) << c.path;
        } else {
          ::kill(p, SIGKILL);
          Finish(p);
        }
        rows = Incidents(pid);
      }
      ASSERT_EQ(rows.size(), 1u) << c.path << "\n" << ReadFile(product_->agentLog);
      EXPECT_EQ(rows[0]["itext"], "LD_PRELOAD attempt") << c.path;
      EXPECT_EQ(rows[0]["preload"], "LD_PRELOAD=" + c.path);
      EXPECT_EQ(rows[0]["username"], "nobody");
      std::string log = ReadFile(product_->agentLog).substr(logFrom);
      if (c.why) {
        EXPECT_EQ(rows[0]["binstring"], "") << c.path;
        std::string line = "evidence not copied: " + c.path + ": ";
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_NE(log.find(c.why, log.find(line)), std::string::npos) << log;
      } else {
        EXPECT_EQ(rows[0]["binstring"], EncodeBase64(ReadFile(library_)));
        EXPECT_EQ(log.find("evidence not copied"), std::string::npos) << log;
      }
      ExpectAliveAndBounded(c.path.c_str());
    }
  }

  static Product* product_;
  static std::string error_, guarded_, dropper_, fifo_, sparse_, big_, library_;
  static AgentFigures start_;
};
Product* HostileEndToEnd::product_ = nullptr;
std::string HostileEndToEnd::error_, HostileEndToEnd::guarded_, HostileEndToEnd::dropper_,
    HostileEndToEnd::fifo_, HostileEndToEnd::sparse_, HostileEndToEnd::big_, HostileEndToEnd::library_;
AgentFigures HostileEndToEnd::start_;

TEST_F(HostileEndToEnd, DisarmedHostilePreloadsAreFiledWithoutHarm) {
  PreloadRound(false);
}

TEST_F(HostileEndToEnd, ArmedHostilePreloadsAreFiledAndTheAgentStillJudges) {
  ASSERT_EQ(product_->Arm(), "");
  PreloadRound(true);
  pid_t p = Spawn({dropper_, "sleep"});
  EXPECT_EQ(Finish(p), 128 + SIGKILL) << ReadFile(product_->agentLog);
  WaitFor([&] { return !Incidents(std::to_string(p)).empty(); }, 20s);
  std::vector<Row> rows = Incidents(std::to_string(p));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["itext"], "Command Execution");
  EXPECT_EQ(rows[0]["binstring"], EncodeBase64(ReadFile(dropper_)));
}

// Entries of the installed-files list as the host's package database stands
// now, counted as the agent counts them (the piece after the last line feed
// is an entry too).
size_t InventoryEntries() {
  std::string out = RunCommand(InventoryCommand(false)).value;
  return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) + 1;
}

// Armed (left so by the test before). A tool that no package owns is killed;
// the same bytes installed by dpkg while the agent runs are owned as soon as
// the agent has rebuilt its list, and run to their end.
TEST_F(HostileEndToEnd, APackageInstalledWhileArmedIsOwnedOnceTheListIsRebuilt) {
  ASSERT_NE(ReadFile(product_->agentLog).find("Agent Armed\n"), std::string::npos);
  const std::string unowned = CopyExecutable("/usr/bin/true", kDir + "/pkgtool-unowned");
  pid_t p = Spawn({unowned});
  EXPECT_EQ(Finish(p), 128 + SIGKILL) << ReadFile(product_->agentLog);

  const std::string root = "/var/tmp/hostile-pkg";
  std::filesystem::create_directories(root + "/DEBIAN");
  std::filesystem::create_directories(root + "/opt/hostile-pkg");
  std::ofstream(root + "/DEBIAN/control") << "Package: hostile-pkg\nVersion: 1.0\nArchitecture: all\n"
                                             "Maintainer: Tests <tests@localhost>\nDescription: test tool\n";
  CopyExecutable("/usr/bin/true", root + "/opt/hostile-pkg/tool");
  size_t logAt = ReadFile(product_->agentLog).size();
  ASSERT_EQ(std::system(("dpkg-deb --root-owner-group --build " + root + " /var/tmp/hostile-pkg.deb >/dev/null && "
                         "dpkg -i /var/tmp/hostile-pkg.deb >/dev/null")
                            .c_str()),
            0);
  // The list the agent must end up with: every entry of the database as it
  // stands after the install, the new package's included.
  const std::string want = std::to_string(InventoryEntries());
  const std::regex rebuilt(R"(package inventory rebuilt after a change of /var/lib/dpkg/status: (\d+) entries\n)");
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string log = ReadFile(product_->agentLog).substr(logAt);
        for (std::sregex_iterator m(log.begin(), log.end(), rebuilt), end; m != end; ++m)
          if ((*m)[1] == want) return true;
        return false;
      },
      60s))
      << "wanted the list rebuilt with " << want << " entries\n"
      << ReadFile(product_->agentLog).substr(logAt);
  pid_t q = Spawn({"/opt/hostile-pkg/tool"});
  EXPECT_EQ(Finish(q), 0) << ReadFile(product_->agentLog).substr(logAt);
  EXPECT_TRUE(Incidents(std::to_string(q)).empty());
  EXPECT_TRUE(Alive(product_->agent));
}

// Armed (left so by the test before): refused mounts and kills by user
// nobody, as fast as it can make them. Then the agent is disarmed and ended,
// and its last counters line must account for every refusal: each one was
// either received or counted as dropped by the kernel.
TEST_F(HostileEndToEnd, FloodsOfRefusedMountsAndKillsAreBoundedAndCounted) {
  ASSERT_NE(ReadFile(product_->agentLog).find("Agent Armed\n"), std::string::npos);
  pid_t guarded = AsNobody([] {
    char* argv[] = {const_cast<char*>("guarded"), const_cast<char*>("600"), nullptr};
    execv("/opt/hostile-e2e/guarded", argv);
    _exit(121);
  });
  product_->protectedPids.push_back(guarded);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(Alive(guarded));
  pid_t agent = product_->agent;
  int mountsRefused = 0, killsRefused = 0;
  {
    Sampler sampler(agent);
    auto t0 = std::chrono::steady_clock::now();
    pid_t mounter = AsNobody([] {
      int refused = 0;
      for (int i = 0; i < kFlood; ++i)
        if (mount("none", "/mnt", "tmpfs", 0, nullptr) != 0 && errno == EPERM) ++refused;
      _exit(refused == kFlood ? 0 : 1);
    });
    pid_t killer = AsNobody([guarded, agent] {
      int refused = 0;
      for (int i = 0; i < kFlood; ++i) {
        if (kill(guarded, SIGTERM) != 0 && errno == EPERM) ++refused;
        if (kill(agent, SIGKILL) != 0 && errno == EPERM) ++refused;
      }
      _exit(refused == 2 * kFlood ? 0 : 1);
    });
    mountsRefused = Finish(mounter) == 0 ? kFlood : -1;
    killsRefused = Finish(killer) == 0 ? kFlood : -1;
    std::printf("floods made in %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count()));
    // Every refusal is accounted for once the backlog is worked off: each
    // one received, or counted as dropped when the kernel found the ring
    // full. The kernel writes its count of drops into a ring only with the
    // next sample that fits, so once the backlog is handled (no new incident
    // for 10 s) one more refusal of each kind is made on every CPU. The
    // counters line comes once a minute.
    size_t rows = 0;
    for (auto quiet = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - quiet < 10s;) {
      std::this_thread::sleep_for(1s);
      size_t now = AllIncidents(*product_).size();
      if (now != rows) quiet = std::chrono::steady_clock::now();
      rows = now;
    }
    int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    for (int cpu = 0; cpu < cpus; ++cpu) {
      Finish(AsNobody([cpu, guarded] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(1);
        mount("none", "/mnt", "tmpfs", 0, nullptr);
        kill(guarded, SIGTERM);
        _exit(0);
      }));
    }
    trailing_ = cpus;
    bool settled = WaitFor([&] { return FloodAccounted(ReadFile(product_->agentLog)); }, 300s);
    EXPECT_TRUE(settled) << LastCounters(ReadFile(product_->agentLog));
    std::printf("agent during the floods: peak VmRSS %ld KiB, peak Threads %ld\n", sampler.peakRss.load(),
                sampler.peakThreads.load());
    EXPECT_LT(sampler.peakRss.load(), start_.rssKiB + kRssMarginKiB);
    EXPECT_LE(sampler.peakThreads.load(), start_.threads + kThreadMargin);
  }
  EXPECT_EQ(mountsRefused, kFlood) << "not every mount was refused";
  EXPECT_EQ(killsRefused, kFlood) << "not every kill was refused";
  ASSERT_TRUE(Alive(guarded));
  ExpectAliveAndBounded("after the floods");

  // Still judging: an unowned program is killed.
  pid_t p = Spawn({dropper_, "sleep"});
  EXPECT_EQ(Finish(p), 128 + SIGKILL) << ReadFile(product_->agentLog);

  // Disarmed, the agent can be ended; its last counters line is the account.
  ASSERT_EQ(product_->Console("disarm"), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(product_->agentLog).find("Agent Disarmed\n") != std::string::npos; },
                      30s));
  std::this_thread::sleep_for(4500ms);
  ::kill(agent, SIGTERM);
  EXPECT_EQ(Finish(agent), 0);
  product_->agent = -1;
  std::string log = ReadFile(product_->agentLog);
  std::string counters = LastCounters(log);
  std::printf("%s\n", counters.c_str());
  EXPECT_TRUE(FloodAccounted(log)) << counters;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(counters, m, std::regex("DontMOUNT received=\\d+ lost=(\\d+)")));
  if (std::stoll(m[1]) > 0) {
    EXPECT_NE(log.find("perf event ring buffer full (mount), dropped "), std::string::npos);
  }
}

}  // namespace
}  // namespace dorvane::test
