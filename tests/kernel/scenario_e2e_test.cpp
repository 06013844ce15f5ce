// The whole product as an administrator gets it: the delivered files put in
// place by the installer, the host enrolled with the console, armed and
// disarmed from the console, and one table of attacks, each made by an
// ordinary program. For each attack: what the kernel did to the program and
// the incident the console holds. Then the service's life: SIGTERM, a fatal
// database error with the console down and a restart, the emergency marker.
//
// The cases run in order and share one installed product: each leaves it in
// the state the next one starts from.
#include <fcntl.h>
#include <sys/mount.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "investigate/evidence.h"
#include "mariadb_guest.h"

namespace dorvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Helpers the suite runs while armed live in /opt, which is no place for
// dropped programs: only package ownership (and ecludedbins) decides there.
// The build tree may lie under /tmp, where the armed agent ends every
// program started from it.
const std::string kBin = "/opt/scen";
const std::string kTree = "/srv/scen";  // holds a directory named like a protected one
const std::string kLib = "/lib/x86_64-linux-gnu/libz.so.1";
const char* kLinger = "1500";

std::string Helper(const char* from, const std::string& name) { return CopyExecutable(from, kBin + "/" + name); }

std::string SelfExe() { return fs::canonical("/proc/self/exe"); }

// Exit status, 128 + signal for a killed process.
int Finish(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -2;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string Answer(int status) {
  if (status == 0) return "allowed";
  if (status > 128) return std::string("killed by ") + sigabbrev_np(status - 128);
  if (status > 0 && status < 128) return std::string("refused (") + strerrorname_np(status) + ")";
  return "status " + std::to_string(status);
}

enum class Kernel {
  Plain,          // the kernel refuses, or the program is killed outright
  AgentContinues, // stopped by the kernel, continued by the agent
  TestContinues,  // stopped by the kernel; ends once continued
};

struct Attack {
  std::string what;
  std::vector<std::string> argv;
  int armed;                // exit status, 128 + signal when killed
  Kernel kernel;
  std::string itext;
  // Incident fields as the console stores them; "$pid" stands for the
  // attacker's process id, "$test" for this test's, "$self" for its program.
  std::map<std::string, std::string> fields;
  std::vector<int> disarmed = {0};
  std::string cwd = {};     // PROBE_ACTIONS_CWD of the attacker
  std::string pidFile = {}; // the attacker is a grandchild: "pid status" is written here
  std::string linger = {};  // PROBE_ACTIONS_LINGER_MS when the suite's default is too short
};

class Scenario : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto start = std::chrono::steady_clock::now();
    db_ = new MariaDb;
    product_ = new Product;
    error_ = Prepare();
    if (error_.empty()) error_ = DataDirectoryAsOnAServer();
    if (error_.empty()) error_ = db_->Start();
    // Settings an administrator changes for the suite: the monitors the
    // delivered file leaves off, the script check, and the test's helpers
    // exempted from the ownership check. The container switch keeps its
    // delivered value: the guest's process 1 shares the tests' root, as on a
    // server.
    std::string excluded;
    for (const char* n : {"wardix-console", "killer", "loader", "mounter", "modloader", "tracer", "tracee",
                          "dlbad", "nginx", "exec_actions", "writer", "dbprobe"})
      excluded += (excluded.empty() ? "" : ",") + kBin + "/" + n;
    if (error_.empty())
      error_ = product_->Install(DELIVERED_DIR,
                                 "kernelprotection=1\ndeletefileprotection=1\ndllprotection=1\nnoscript=1\n"
                                 "ecludedbins=" + excluded + "\n",
                                 kStartLines);
    installSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (error_.empty()) error_ = product_->Arm();
  }
  static void TearDownTestSuite() {
    delete product_;
    delete db_;
  }
  void SetUp() override { ASSERT_EQ(error_, ""); }

  static inline const std::vector<std::string> kStartLines = {
      "Selfkill protection Running\n", "BPF protection Running\n", "Mount protection Running\n",
      "Kernel protection Running\n", "Ptrace protection Running\n", "Dlopen protection Running\n",
      "Exec protection Running\n", "File protection Running\n", "File (unlink) protection Running\n",
      "DB protection Running\n", "NetLog Running\n"};

  // The data-file rule names a file by the directories above it within its
  // own file system (.../lib/mysql/<database>/<file>). The guest's /var/lib
  // is a mount of its own, so above /var/lib/mysql lies that mount's root,
  // not a directory named lib, as it would on a server with /var/lib on the
  // root file system. A lib/mysql tree on one file system, bound to
  // /var/lib/mysql, gives the server's chain of names under the same paths.
  static std::string DataDirectoryAsOnAServer() {
    fs::create_directories("/tmp/scen-varlib");
    if (::mount("tmpfs", "/tmp/scen-varlib", "tmpfs", 0, "mode=0755") != 0)
      return std::string("tmpfs for the data directory: ") + std::strerror(errno);
    fs::create_directories("/tmp/scen-varlib/lib/mysql");
    fs::create_directories("/var/lib/mysql");
    if (::mount("/tmp/scen-varlib/lib/mysql", "/var/lib/mysql", nullptr, MS_BIND, nullptr) != 0)
      return std::string("binding /var/lib/mysql: ") + std::strerror(errno);
    return {};
  }

  // Everything the attacks need, made before the agent arms: while armed,
  // writing a program file is itself refused.
  static std::string Prepare() {
    product_->consoleBin = Helper(WARDIX_CONSOLE_BIN, "wardix-console");
    for (const char* n : {"killer", "loader", "mounter", "modloader", "tracer", "tracee", "dlbad"})
      Helper(PROBE_ACTIONS_BIN, n);
    for (const char* n : {"nginx", "nmap", "dropper", "exec_actions"}) Helper(EXEC_ACTIONS_BIN, n);
    Helper(FILE_ACTIONS_BIN, "writer");
    Helper(NET_ACTIONS_BIN, "dbprobe");
    CopyExecutable(EXEC_ACTIONS_BIN, "/tmp/scen-drop/dropped");
    CopyExecutable(EXEC_ACTIONS_BIN, "/dev/shm/dropped");
    fs::create_directories("/tmp/scen-mnt");
    fs::create_directories("/tmp/scen-dl");
    fs::copy_file(fs::canonical(kLib), "/tmp/scen-dl/libcopy.so", fs::copy_options::overwrite_existing);
    std::string module = KernelModuleFile();
    if (module.empty()) return "no module file of the booted kernel found";
    module_ = fs::path(module).filename();
    fs::create_directories("/tmp/scen-mod");
    fs::copy_file(module, "/tmp/scen-mod/" + module_, fs::copy_options::overwrite_existing);
    fs::create_directories(kTree + "/cron.d/empty");
    std::ofstream(kTree + "/cron.d/job") << "* * * * * root true\n";
    std::ofstream(kTree + "/cron.d/old") << "x";
    std::ofstream(kTree + "/loose") << "x";
    fs::create_directories(kTree + "/ssh");
    std::ofstream(kTree + "/ssh/authorized_keys") << "ssh-ed25519 AAAA test";
    // A program that stays long enough for the agent to read it from /proc.
    setenv("PROBE_ACTIONS_LINGER_MS", kLinger, 1);
    setenv("FILE_ACTIONS_LINGER_MS", kLinger, 1);
    return {};
  }

  static std::vector<Attack> Table() {
    const std::string agent = std::to_string(product_->agent);
    const std::string dataFile = db_->datadir + "/ibdata1";
    auto file = [](const std::string& dir, const std::string& name) {
      return std::map<std::string, std::string>{{"command", kBin + "/writer"}, {"parcommand", "$self"},
                                                {"pid", "$pid"}, {"parpid", "$test"}, {"username", "root"},
                                                {"dirfile", dir}, {"filetouched", name}};
    };
    auto caller = [](const std::string& name) {
      return std::map<std::string, std::string>{{"command", kBin + "/" + name}, {"parcommand", "$self"},
                                                {"pid", "$pid"}, {"parpid", "$test"}, {"username", "root"}};
    };
    auto with = [](std::map<std::string, std::string> m, const std::map<std::string, std::string>& more) {
      for (const auto& [k, v] : more) m[k] = v;
      return m;
    };
    auto exec = [&](const std::string& path, const std::string& args) {
      return with(caller(""), {{"command", path + "\t[" + path + " " + args + "]"}, {"integrity", "badmd5"},
                               {"binstring", EncodeBase64(ReadFile(path))}});
    };
    const std::string lib = EncodeBase64(ReadFile(kLib));
    const std::string sleepCmd = "/usr/bin/sleep\t[/usr/bin/sleep 15]";
    const int kill9 = 128 + SIGKILL;
    // Programs the exec investigation judges live long: disarmed they all
    // start at once, and the investigation reads each from /proc in turn.
    return {
        {"kill of the agent", {kBin + "/killer", "kill", agent, "15"}, EPERM, Kernel::Plain,
         "Protected process kill attempt",
         with(caller("killer"), {{"parcommand", kBin + "/killer"}, {"parpid", "$pid"}, {"filetouched", "Dorvane"}})},
        {"BPF program load", {kBin + "/loader", "load-bpf"}, EPERM, Kernel::Plain, "BPF attempt", caller("loader")},
        {"mount", {kBin + "/mounter", "mount", "/tmp/scen-mnt"}, EPERM, Kernel::Plain, "MOUNT attempt",
         caller("mounter")},
        {"kernel module load", {kBin + "/modloader", "finit-module", module_}, EPERM, Kernel::AgentContinues,
         "Kernel module insert attempt",
         with(caller("modloader"), {{"modulepath", "/tmp/scen-mod/" + module_},
                                    {"modulestring", EncodeBase64(ReadFile("/tmp/scen-mod/" + module_))}}),
         {0, EEXIST}, "/tmp/scen-mod"},
        // Stopped by the kernel and ended by the agent with SIGKILL, which
        // acts on a stopped process.
        {"ptrace attach", {kBin + "/tracer", "ptrace-attach", std::to_string(tracee_)}, 128 + SIGKILL,
         Kernel::Plain, "Ptrace Attempt", caller("tracer")},
        {"dlopen of an unowned library", {kBin + "/dlbad", "dlopen", "/tmp/scen-dl/libcopy.so"}, 128 + SIGTERM,
         Kernel::Plain, "Dlopen attempt",
         with(caller("dlbad"), {{"integrity", "badmd5"}, {"libloaded", "/tmp/scen-dl/libcopy.so"}}),
         {0}, "", "", "3000"},
        {"unowned program in /opt", {kBin + "/dropper", "nap", "15000"}, kill9, Kernel::Plain, "Command Execution",
         exec(kBin + "/dropper", "nap 15000")},
        {"program in /tmp", {"/tmp/scen-drop/dropped", "nap", "15000"}, kill9, Kernel::Plain, "Command Execution",
         exec("/tmp/scen-drop/dropped", "nap 15000")},
        {"program in /dev/shm", {"/dev/shm/dropped", "nap", "15000"}, kill9, Kernel::Plain, "Command Execution",
         exec("/dev/shm/dropped", "nap 15000")},
        {"interpreter from a shell on a terminal",
         {"/usr/bin/script", "-qec",
          "/bin/bash --norc -i -c 'perl -e \"sleep 15\" & p=$!; wait $p; echo $p $? >/tmp/scen-script'", "/dev/null"},
         kill9, Kernel::Plain, "Script Execution",
         {{"command", "/usr/bin/perl\t[perl -e sleep 15]"}, {"parcommand", "/usr/bin/bash"}, {"pid", "$pid"},
          {"username", "root"}, {"integrity", "badscript"}},
         {0}, "", "/tmp/scen-script"},
        {"LD_PRELOAD injection", {"/usr/bin/env", "LD_PRELOAD=" + kLib, "/usr/bin/sleep", "15"}, kill9,
         Kernel::Plain, "LD_PRELOAD attempt",
         {{"command", sleepCmd}, {"parcommand", "$self"}, {"pid", "$pid"}, {"parpid", "$test"},
          {"username", "root"}, {"integrity", "good"}, {"preload", "LD_PRELOAD=" + kLib}, {"binstring", lib}}},
        {"LD_AUDIT injection", {"/usr/bin/env", "LD_AUDIT=" + kLib, "/usr/bin/sleep", "15"}, kill9, Kernel::Plain,
         "LD_AUDIT attempt",
         {{"command", sleepCmd}, {"parcommand", "$self"}, {"pid", "$pid"}, {"parpid", "$test"},
          {"username", "root"}, {"integrity", "good"}, {"audit", "LD_AUDIT=" + kLib}, {"binstring", lib}}},
        {"web server worker starting a shell", {kBin + "/nginx", "exec", "/bin/sh", "-c", "exit 0"}, kill9,
         Kernel::Plain, "WebShell Execution", {{"command", "/bin/sh"}, {"parcommand", "nginx"}, {"pid", "$pid"}}},
        {"banned program", {kBin + "/nmap", "nap", "15000"}, kill9, Kernel::Plain, "Banned Command attempt",
         {{"command", "nmap"}, {"pid", "$pid"}, {"parpid", "$test"}}},
        // Stopped, copied through the process and killed like a dropped
        // program; only listed memory-file names are spared.
        {"fileless program from a memory file", {kBin + "/exec_actions", "memfd-exec", "/usr/bin/sleep", "15"},
         kill9, Kernel::Plain, "MemFD Execution",
         {{"command", "/memfd:payload (deleted)\t[/usr/bin/sleep 15]"}, {"parcommand", "$self"}, {"pid", "$pid"},
          {"parpid", "$test"}, {"username", "root"}, {"integrity", "badmd5"},
          {"binstring", EncodeBase64(ReadFile("/usr/bin/sleep"))}}},
        {"write in a protected directory", {kBin + "/writer", "open-w", kTree + "/cron.d/job"}, EPERM, Kernel::Plain,
         "Critical file attempt", file("cron.d", "job")},
        {"delete in a protected directory", {kBin + "/writer", "unlink", kTree + "/cron.d/old"}, EPERM,
         Kernel::Plain, "Critical File Delete attempt", file("cron.d", "old")},
        // A protected name deleted outside protected directories reaches
        // the deletion monitor.
        {"delete of a protected file", {kBin + "/writer", "unlink", kTree + "/ssh/authorized_keys"}, EPERM,
         Kernel::Plain, "Critical File Delete attempt", file("ssh", "authorized_keys")},
        {"rename into a protected directory", {kBin + "/writer", "rename", kTree + "/loose", kTree + "/cron.d/evil"},
         EPERM, Kernel::Plain, "Critical File Rename attempt", file("cron.d", "evil")},
        {"mkdir in a protected directory", {kBin + "/writer", "mkdir", kTree + "/cron.d/sub"}, EPERM, Kernel::Plain,
         "Critical Directory Mkdir attempt", file("cron.d", "sub")},
        {"rmdir in a protected directory", {kBin + "/writer", "rmdir", kTree + "/cron.d/empty"}, EPERM,
         Kernel::Plain, "Critical Directory Delete attempt", file("cron.d", "empty")},
        {"chmod +x in a protected directory", {kBin + "/writer", "chmod", kTree + "/cron.d/job", "755"}, EPERM,
         Kernel::Plain, "Critical File chmod", file("cron.d", "job")},
        {"read of securitydb", {kBin + "/writer", "open-r", "/opt/dorvane/securitydb"}, EPERM, Kernel::Plain,
         "Critical file attempt", file("dorvane", "securitydb")},
        {"read of a MySQL data file", {kBin + "/writer", "open-r", dataFile}, EPERM, Kernel::Plain,
         "Critical file attempt", file(fs::path(db_->datadir).filename(), "ibdata1")},
        {"foreign client to MariaDB", {kBin + "/dbprobe", "tcp4", "127.0.0.1", "3306"}, EPERM, Kernel::Plain,
         "DB Access attempt", {{"command", "dbprobe"}, {"pid", "$pid"}, {"parpid", "$test"}, {"username", "root"}}},
    };
  }

  static pid_t Launch(const Attack& a) {
    if (!a.cwd.empty()) setenv("PROBE_ACTIONS_CWD", a.cwd.c_str(), 1);
    if (!a.linger.empty()) setenv("PROBE_ACTIONS_LINGER_MS", a.linger.c_str(), 1);
    if (!a.pidFile.empty()) fs::remove(a.pidFile);
    pid_t p = Spawn(a.argv);
    unsetenv("PROBE_ACTIONS_CWD");
    setenv("PROBE_ACTIONS_LINGER_MS", kLinger, 1);
    return p;
  }

  // The attacker's pid and what became of it. A grandchild attacker reports
  // both through its pid file once its shell has waited for it.
  static std::pair<pid_t, int> Outcome(const Attack& a, pid_t p, int status) {
    if (a.pidFile.empty()) return {p, status};
    int pid = -1, rc = -1;
    std::istringstream(ReadFile(a.pidFile)) >> pid >> rc;
    return {pid, rc};
  }

  // Incidents as the console shows them: its own dump, one JSON object per
  // line.
  static std::vector<Row> ConsoleShows() {
    std::vector<Row> rows;
    std::string cmd = product_->consoleBin + " dump incidents --config " + product_->consoleConfig;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return rows;
    std::string out;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      Row r;
      for (auto& [k, v] : j.items()) r[k] = v.is_string() ? v.get<std::string>() : v.dump();
      rows.push_back(std::move(r));
    }
    return rows;
  }

  static std::vector<Row> AtConsole(const std::string& itext, pid_t pid) {
    std::vector<Row> hits;
    for (auto& r : ConsoleShows())
      if (r["name"] == itext && r["pid"] == std::to_string(pid)) hits.push_back(r);
    return hits;
  }

  // Disarmed, the kernel acts on nothing, but every program start is still
  // judged by the exec investigation, unpunished: what it finds is filed.
  // A banned name is then judged as an unowned program; a memory file is
  // filed as such, copied and left running.
  static std::string FiledWhileDisarmed(const std::string& armedItext) {
    if (armedItext == "Banned Command attempt") return "Command Execution";
    for (const char* t :
         {"Command Execution", "Script Execution", "LD_PRELOAD attempt", "LD_AUDIT attempt", "MemFD Execution"})
      if (armedItext == t) return t;
    return {};
  }

  static std::string Listing(std::vector<Row> rows) {
    std::string out;
    for (auto& r : rows)
      out += r["name"] + r["itext"] + " pid=" + r["pid"] + " parpid=" + r["parpid"] + " command=" + r["command"] +
             " dir/file=" + r["dirfile"] + "/" + r["filetouched"] + "\n";
    return out;
  }

  // The store writer waits for its next message while holding the store
  // semaphore, so the uplink forwards the last stored rows only after
  // another message: a packaged program's start files a command record.
  static bool AwaitConsole(const std::function<bool()>& cond, std::chrono::seconds limit) {
    return WaitFor([&] {
      if (cond()) return true;
      RunWait({"/bin/true"});
      std::this_thread::sleep_for(1s);
      return false;
    }, limit);
  }

  static MariaDb* db_;
  static Product* product_;
  static std::string error_;
  static std::string module_;
  static pid_t tracee_;
  static double installSeconds_;
};
MariaDb* Scenario::db_ = nullptr;
Product* Scenario::product_ = nullptr;
std::string Scenario::error_;
std::string Scenario::module_;
pid_t Scenario::tracee_ = -1;
double Scenario::installSeconds_ = 0;

TEST_F(Scenario, ArmedEveryAttackIsAnsweredInTheKernelAndShownAtTheConsole) {
  std::printf("installed, enrolled and running after %.0f s\n", installSeconds_);
  tracee_ = Spawn({kBin + "/tracee", "sleep"});
  std::this_thread::sleep_for(200ms);
  std::vector<Attack> table = Table();
  std::vector<std::pair<pid_t, std::chrono::steady_clock::time_point>> attackers;
  auto begin = std::chrono::steady_clock::now();
  for (const Attack& a : table) {
    SCOPED_TRACE(a.what);
    auto at = std::chrono::steady_clock::now();
    pid_t p = Launch(a);
    ASSERT_GT(p, 0);
    int status = -2;
    int st = 0;
    if (a.kernel == Kernel::Plain) {
      status = Finish(p);
    } else if (a.kernel == Kernel::AgentContinues) {
      // The stop and the agent's continuation may both pass before this
      // process looks; a stop continued before it was waited for is never
      // reported.
      int foreignStops = 0;
      status = WaitThroughStops(p, foreignStops);
      EXPECT_EQ(foreignStops, 0);
    } else {
      ASSERT_EQ(waitpid(p, &st, WUNTRACED), p);
      EXPECT_TRUE(WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP) << "not stopped by the kernel: " << st;
      // The agent's SIGTERM waits behind the stop, as job control would.
      EXPECT_TRUE(WaitFor([&] {
        for (auto& r : AllIncidents(*product_))
          if (r["itext"] == a.itext && r["pid"] == std::to_string(p)) return true;
        return false;
      }, 30s)) << ReadFile(product_->agentLog);
      ::kill(p, SIGCONT);
      status = Finish(p);
    }
    auto [pid, answer] = Outcome(a, p, status);
    EXPECT_EQ(Answer(answer), Answer(a.armed));
    attackers.push_back({pid, at});
    std::printf("%-40s %s%s\n", a.what.c_str(), a.kernel == Kernel::Plain ? "" : "stopped, then ",
                Answer(answer).c_str());
  }
  double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

  // Each attack as the console shows it, once.
  std::vector<std::vector<Row>> shown(table.size());
  auto all = [&] {
    std::vector<Row> rows = ConsoleShows();
    bool complete = true;
    for (size_t i = 0; i < table.size(); ++i) {
      shown[i].clear();
      for (auto& r : rows)
        if (r["name"] == table[i].itext && r["pid"] == std::to_string(attackers[i].first)) shown[i].push_back(r);
      complete = complete && (table[i].itext.empty() || !shown[i].empty());
    }
    return complete;
  };
  AwaitConsole(all, 90s);
  double arrived = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("attacks ran in %.0f s; every incident at the console after %.0f s\n", run, arrived);
  const std::map<std::string, std::string> subst = {{"$test", std::to_string(getpid())}, {"$self", SelfExe()}};
  for (size_t i = 0; i < table.size(); ++i) {
    const Attack& a = table[i];
    SCOPED_TRACE(a.what);
    if (a.itext.empty()) {
      for (auto& r : AllIncidents(*product_)) EXPECT_NE(r["pid"], std::to_string(attackers[i].first)) << r["itext"];
      std::printf("  %-40s no incident\n", a.what.c_str());
      continue;
    }
    ASSERT_EQ(shown[i].size(), 1u) << "pid " << attackers[i].first << "\n" << ReadFile(product_->agentLog)
                                   << Listing(ConsoleShows()) << Listing(Rows(product_->db, "incidents"));
    Row& r = shown[i][0];
    std::printf("  %-40s %s | command=%s | parcommand=%s | pid=%s | parpid=%s | user=%s | integrity=%s | "
                "dir/file=%s/%s | evidence=%zu+%zu+%zu bytes\n",
                a.what.c_str(), r["name"].c_str(), r["command"].c_str(), r["parcommand"].c_str(), r["pid"].c_str(),
                r["parpid"].c_str(), r["username"].c_str(), r["integrity"].c_str(), r["dirfile"].c_str(),
                r["filetouched"].c_str(), r["binstring"].size(), r["modulestring"].size(), r["libloaded"].size());
    EXPECT_EQ(r["agent"], product_->name);
    EXPECT_GT(std::stoll(r["time"]), 1700000000LL);
    EXPECT_EQ(r["uuid"].size(), 36u);
    for (auto [col, want] : a.fields) {
      if (want == "$pid") want = std::to_string(attackers[i].first);
      if (auto it = subst.find(want); it != subst.end()) want = it->second;
      EXPECT_EQ(r[col], want) << col;
    }
  }
  Reap(tracee_);
}

TEST_F(Scenario, DisarmedFromTheConsoleNothingIsRefusedAndOnlyProgramStartsAreFiled) {
  ASSERT_EQ(product_->Console("disarm"), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(product_->agentLog).find("Agent Disarmed\n") != std::string::npos; }, 30s));
  std::this_thread::sleep_for(4500ms);  // every monitor's 4-second sync
  // What the armed run left behind is all at the console.
  AwaitConsole([&] { return Rows(product_->db, "incidents").empty(); }, 30s);
  const size_t before = ConsoleShows().size();
  tracee_ = Spawn({kBin + "/tracee", "sleep"});
  std::this_thread::sleep_for(200ms);
  std::vector<Attack> table = Table();
  // The agent's kill row asks with signal 0: SIGTERM would end it, which is
  // a case of its own below.
  table[0].argv.back() = "0";
  // Nothing is stopped or refused, so the attacks can run side by side.
  std::vector<pid_t> pids;
  std::map<std::string, std::string> reported;  // attacker pid -> what its start is filed as
  auto begin = std::chrono::steady_clock::now();
  for (const Attack& a : table) pids.push_back(Launch(a));
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].what);
    int status = Finish(pids[i]);
    auto [pid, answer] = Outcome(table[i], pids[i], status);
    if (std::string t = FiledWhileDisarmed(table[i].itext); !t.empty()) reported[std::to_string(pid)] = t;
    std::printf("%-40s %s\n", table[i].what.c_str(), Answer(answer).c_str());
    std::vector<std::string> allowed;
    for (int d : table[i].disarmed) allowed.push_back(Answer(d));
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), Answer(answer)), allowed.end()) << Answer(answer);
  }
  std::printf("disarmed table ran in %.0f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  EXPECT_TRUE(fs::exists(kTree + "/cron.d/evil"));
  EXPECT_TRUE(fs::exists(kTree + "/cron.d/sub"));
  EXPECT_FALSE(fs::exists(kTree + "/cron.d/old"));
  EXPECT_FALSE(fs::exists(kTree + "/ssh/authorized_keys"));
  // Every program start is still judged and filed, unpunished; nothing
  // else is reported.
  auto fresh = [&] {
    std::vector<Row> rows = ConsoleShows();
    return std::vector<Row>(rows.begin() + static_cast<long>(std::min(before, rows.size())), rows.end());
  };
  auto allFiled = [&] {
    std::set<std::string> seen;
    for (auto& r : fresh()) seen.insert(r["pid"]);
    for (const auto& [pid, itext] : reported)
      if (!seen.count(pid)) return false;
    return Rows(product_->db, "incidents").empty();
  };
  EXPECT_TRUE(AwaitConsole(allFiled, 60s)) << Listing(fresh());
  // One more unowned program, started once every attack has ended: the
  // investigation judges program starts one after another, so once this
  // one's incident is at the console, whatever the attacks made is too.
  pid_t last = Spawn({kBin + "/dropper", "nap", "15000"});
  reported[std::to_string(last)] = "Command Execution";
  EXPECT_TRUE(AwaitConsole([&] {
    for (auto& r : fresh())
      if (r["pid"] == std::to_string(last)) return Rows(product_->db, "incidents").empty();
    return false;
  }, 60s)) << Listing(fresh());
  ::kill(last, SIGKILL);
  Finish(last);
  std::map<std::string, int> filed;
  for (auto& r : fresh()) {
    ++filed[r["pid"]];
    auto it = reported.find(r["pid"]);
    EXPECT_TRUE(it != reported.end() && it->second == r["name"])
        << "filed while disarmed: " << r["name"] << " pid " << r["pid"] << " " << r["command"];
    EXPECT_EQ(r["agent"], product_->name);
  }
  for (const auto& [pid, itext] : reported) EXPECT_EQ(filed[pid], 1) << itext << " pid " << pid << "\n" << Listing(fresh());
  std::printf("disarmed: %zu incidents filed for %zu program starts\n", fresh().size(), reported.size());
  Reap(tracee_);
}

TEST_F(Scenario, SigtermFromAnOrdinaryProgramEndsTheDisarmedAgent) {
  ASSERT_EQ(product_->ServiceStatus(), -1) << "the agent is not running";
  auto at = std::chrono::steady_clock::now();
  ASSERT_EQ(RunWait({kBin + "/killer", "kill", std::to_string(product_->agent), "15"}), 0);
  ASSERT_TRUE(WaitFor([&] { return product_->ServiceStatus() != -1; }, 15s));
  std::printf("ended %.1f s after SIGTERM\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count());
  EXPECT_EQ(product_->ServiceStatus(), 0);
  std::string out = ReadFile(product_->agentOut);
  EXPECT_TRUE(out.ends_with("Tembra Shutdown")) << out;
}

// Rows stored while the console is down stay in the agent's database across
// a fatal database error (the file system under /opt/dorvane turned
// read-only) and reach the console, once each, after the restart.
TEST_F(Scenario, ARestartAfterAFatalErrorKeepsEveryStoredRow) {
  Reap(product_->console);
  product_->console = -1;
  ASSERT_EQ(product_->StartService(kStartLines), "");
  std::vector<std::string> marks = {"1.0101", "1.0202", "1.0303"};
  std::vector<std::string> pids;
  for (const auto& m : marks) {
    pid_t p = Spawn({"/usr/bin/sleep", m});
    ASSERT_EQ(Finish(p), 0);
    pids.push_back(std::to_string(p));
  }
  auto storedLocally = [&] {
    size_t n = 0;
    for (auto& r : Rows(product_->db, "commands"))
      n += std::find(pids.begin(), pids.end(), r["pid"]) != pids.end();
    return n;
  };
  ASSERT_TRUE(WaitFor([&] {
    if (storedLocally() == pids.size()) return true;
    RunWait({"/bin/true"});
    return false;
  }, 60s)) << [&] {
    std::string sleeps;
    for (auto& r : Rows(product_->db, "commands"))
      if (r["command"].find("sleep") != std::string::npos) sleeps += r["pid"] + " " + r["command"] + "\n";
    return "sleeps run as " + pids[0] + " " + pids[1] + " " + pids[2] + "; filed:\n" + sleeps +
           ReadFile(product_->agentLog);
  }();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(product_->agentOut).find("Connection FAIL") != std::string::npos; },
                      30s)) << "the uplink never tried the stopped console";

  ASSERT_EQ(::mount("/opt/dorvane", "/opt/dorvane", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/opt/dorvane", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  // The store writer lets its connection go after a second without
  // messages; the next stored message opens the database anew and meets the
  // read-only file system.
  std::this_thread::sleep_for(3s);
  bool ended = WaitFor([&] {
    RunWait({"/bin/true"});
    return product_->ServiceStatus() != -1;
  }, 60s);
  ::umount2("/opt/dorvane", MNT_DETACH);
  ASSERT_TRUE(ended) << ReadFile(product_->agentLog);
  EXPECT_EQ(product_->ServiceStatus(), 1);
  std::string log = ReadFile(product_->agentLog);
  EXPECT_NE(log.find("readonly"), std::string::npos) << log;
  EXPECT_EQ(storedLocally(), pids.size());

  ASSERT_EQ(product_->StartConsole(), "");
  ASSERT_EQ(product_->StartService(kStartLines), "");
  auto atConsole = [&] {
    std::map<std::string, int> seen;
    for (auto& r : Rows(product_->dir + "/console.db", "commands")) ++seen[r["pid"]];
    return seen;
  };
  EXPECT_TRUE(AwaitConsole([&] {
    auto seen = atConsole();
    for (const auto& p : pids)
      if (!seen.count(p)) return false;
    return storedLocally() == 0;
  }, 60s)) << ReadFile(product_->agentLog);
  auto seen = atConsole();
  for (size_t i = 0; i < pids.size(); ++i) EXPECT_EQ(seen[pids[i]], 1) << "sleep " << marks[i];
}

TEST_F(Scenario, TheEmergencyMarkerEndsTheAgentWithinOnePoll) {
  ASSERT_EQ(product_->ServiceStatus(), -1) << "the agent is not running";
  // One pass of the supervision loop has run: the console saw a poll.
  ASSERT_TRUE(WaitFor([&] {
    std::string agents;
    FILE* f = ::popen((product_->consoleBin + " agents --config " + product_->consoleConfig).c_str(), "r");
    char buf[4096];
    for (size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) agents.append(buf, n);
    if (f) ::pclose(f);
    return agents.find("never") == std::string::npos && !agents.empty();
  }, 60s));
  auto at = std::chrono::steady_clock::now();
  std::ofstream("/tmp/" + product_->key).put('x');
  // A pass sleeps 10 s at most between looks for the marker.
  bool ended = WaitFor([&] { return product_->ServiceStatus() != -1; }, 15s);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count();
  fs::remove("/tmp/" + product_->key);
  ASSERT_TRUE(ended) << ReadFile(product_->agentLog);
  std::printf("ended %.1f s after the marker\n", took);
  EXPECT_EQ(product_->ServiceStatus(), 0);
  EXPECT_EQ(ReadFile(product_->agentOut), "Emergency shutdown\n");
}

}  // namespace
}  // namespace dorvane::test
