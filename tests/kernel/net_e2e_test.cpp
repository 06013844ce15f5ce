// The network monitors end to end: the real agent, armed through the console
// stand-in, records IPv4 connects as connection rows at the console and
// guards a real MariaDB server, filing an incident for every refused client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "loopback_listener.h"
#include "mariadb_guest.h"

namespace dorvane::test {
namespace {

using namespace std::chrono_literals;

std::string NetAs(const std::string& name) {
  return CopyExecutable(NET_ACTIONS_BIN, "/tmp/net-bin/" + name);
}

const char* kMariadb = "/usr/bin/mariadb";
const char* kDataDirName = "/var/lib/mysql/mysql.sock";
const char* kHardLink = "/run/mysqld/other-name.sock";

// The store writer waits for its next message holding the store semaphore,
// so the uplink forwards stored rows only once another message is stored:
// while armed, one more connect makes one.
bool WaitForwarded(const std::function<bool()>& cond) {
  return WaitFor([&] {
    if (cond()) return true;
    RunWait({NetAs("nudge"), "udp4", "127.0.0.1", "9"});
    return false;
  }, std::chrono::seconds(30));
}

class NetworkMonitors : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new MariaDb;
    // Where Debian's server listens; the data directory's name for the same
    // socket (where the written path alone is refused) is a link made below.
    db_->socket = "/run/mysqld/mysqld.sock";
    product_ = new Product;
    error_ = db_->Start();
    std::error_code ec;
    std::filesystem::remove(kDataDirName, ec);
    if (error_.empty() && (std::filesystem::create_symlink(db_->socket, kDataDirName, ec), ec))
      error_ = "link " + std::string(kDataDirName) + ": " + ec.message();
    std::filesystem::remove(kHardLink, ec);
    if (error_.empty() && (std::filesystem::create_hard_link(db_->socket, kHardLink, ec), ec))
      error_ = "hard link " + std::string(kHardLink) + ": " + ec.message();
    // One switch starts both the BPF-use and the database guard. The
    // server, its client, this test (the parent of the clients it starts
    // itself) and dbrunner (a parent in another working directory) may use
    // the database.
    std::string self = std::filesystem::canonical("/proc/self/exe").filename();
    if (error_.empty())
      error_ = product_->Start("bpfprotection=1\nbpfprog=bpftool\ndbaccess=mariadbd,mariadb,dbrunner," + self + "\n",
                               {"NetLog Running\n", "DB protection Running\n", "BPF protection Running\n"});
    if (error_.empty()) error_ = product_->Arm();
  }
  static void TearDownTestSuite() {
    delete product_;
    delete db_;
  }
  void SetUp() override { ASSERT_EQ(error_, ""); }

  // Connection rows of a command (by its first bytes) in one store.
  static std::vector<Row> CommandRows(const std::string& db, const std::string& command) {
    std::vector<Row> out;
    for (auto& r : Rows(db, "connections"))
      if (r["command"].compare(0, command.size(), command) == 0) out.push_back(r);
    return out;
  }
  static std::vector<Row> RowsAtConsole(const std::string& command) {
    return CommandRows(product_->dir + "/console.db", command);
  }

  // Connection rows the console holds for a command, once the agent's store
  // has forwarded all of them.
  static std::vector<Row> ConsoleConnections(const std::string& command) {
    WaitForwarded([&] { return !RowsAtConsole(command).empty() && CommandRows(product_->db, command).empty(); });
    return RowsAtConsole(command);
  }

  // Every row of a table, local and at the console, for failure messages.
  static std::string Dump(const std::string& table) {
    std::string out;
    for (const std::string& db : {product_->db, product_->dir + "/console.db"}) {
      for (auto& r : Rows(db, table)) {
        out += db + ":";
        for (auto& [k, v] : r) out += " " + k + "=" + Printable(v);
        out += "\n";
      }
    }
    return out;
  }
  static std::string Printable(const std::string& v) {
    std::string o;
    for (char c : v) o += c == '\0' ? std::string("\\0") : std::string(1, c);
    return o;
  }

  static std::vector<Row> DbIncidents() {
    std::vector<Row> out;
    for (auto& r : AllIncidents(*product_))
      if (r["itext"] == "DB Access attempt") out.push_back(r);
    return out;
  }

  // The one incident whose parent is ppid, once forwarded to the console.
  static Row DbIncidentOfParent(pid_t ppid) {
    auto of = [&] {
      std::vector<Row> out;
      for (auto& r : product_->ConsoleIncidents())
        if (r["itext"] == "DB Access attempt" && r["parpid"] == std::to_string(ppid)) out.push_back(r);
      return out;
    };
    WaitForwarded([&] { return !of().empty(); });
    std::this_thread::sleep_for(500ms);
    auto hits = of();
    EXPECT_EQ(hits.size(), 1u) << ReadFile(product_->agentLog) << Dump("incidents");
    return hits.empty() ? Row{} : hits[0];
  }

  static MariaDb* db_;
  static Product* product_;
  static std::string error_;
};
MariaDb* NetworkMonitors::db_ = nullptr;
Product* NetworkMonitors::product_ = nullptr;
std::string NetworkMonitors::error_;

TEST_F(NetworkMonitors, Ipv4ConnectsBecomeOneConnectionRowEach) {
  Listener l;
  ASSERT_GT(l.port, 0);
  std::string port = std::to_string(l.port);
  EXPECT_EQ(RunWait({NetAs("tcpclient"), "tcp4", "127.0.0.1", port}), 0);
  EXPECT_EQ(RunWait({NetAs("udpclient"), "udp4", "127.0.0.1", "5454"}), 0);
  EXPECT_EQ(RunWait({NetAs("udpsender"), "udp4-send", "127.0.0.1", "5454"}), 0);
  EXPECT_EQ(RunWait({NetAs("v6client"), "tcp6", "::ffff:127.0.0.1", port}), 0);

  struct Want {
    const char *command, *protocol;
    std::string port;
  } wants[] = {{"tcpclient", "TCP", port}, {"udpclient", "UDP", "5454"}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.command);
    auto rows = ConsoleConnections(w.command);
    ASSERT_EQ(rows.size(), 1u) << ReadFile(product_->agentLog) << Dump("connections");
    // The uplink strips the NULs the monitor keeps from the 16-byte name.
    EXPECT_EQ(rows[0]["command"], w.command);
    EXPECT_EQ(rows[0]["remoteaddr"], "127.0.0.1");
    EXPECT_EQ(rows[0]["remoteport"], w.port);
    EXPECT_EQ(rows[0]["protocol"], w.protocol);
    EXPECT_EQ(rows[0]["agent"], product_->name);
  }
  // Datagrams sent without connecting and IPv4 through an IPv6 socket are
  // not IPv4 connects; the tcpclient row above came later than both, so
  // their rows would be stored by now.
  std::this_thread::sleep_for(1s);
  for (const char* none : {"udpsender", "v6client"}) {
    for (auto& r : Rows(product_->dir + "/console.db", "connections")) EXPECT_NE(r["command"], none);
    for (auto& r : Rows(product_->db, "connections")) EXPECT_NE(r["command"].substr(0, std::strlen(none)), none);
  }
}

// The connection log's reader is woken only once a share of a CPU's ring
// fills: a burst on every CPU must still arrive whole, and a lone connect,
// far below that share, must not wait for company.
TEST_F(NetworkMonitors, BurstsOnEveryCpuAndALoneConnectAllArrive) {
  AcceptingListener l;
  ASSERT_GT(l.port, 0);
  const std::string port = std::to_string(l.port);
  constexpr int kPerCpu = 800;
  const std::string burst = NetAs("burstclient");
  std::vector<pid_t> loops;
  for (int cpu = 0; cpu < 2; ++cpu) {
    loops.push_back(SpawnLogged({burst, "on-cpu", std::to_string(cpu), "loop-tcp4", "127.0.0.1", port,
                                 std::to_string(kPerCpu)},
                                "/tmp/burst-" + std::to_string(cpu) + ".log"));
  }
  for (pid_t pid : loops) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
  }
  const auto lone = std::chrono::steady_clock::now();
  ASSERT_EQ(RunWait({NetAs("loneclient"), "tcp4", "127.0.0.1", port}), 0);
  // No nudge here: the lone sample must be read on its own.
  ASSERT_TRUE(WaitFor([&] {
    for (auto& db : {product_->db, product_->dir + "/console.db"})
      for (auto& r : Rows(db, "connections"))
        if (r["command"].compare(0, 10, "loneclient") == 0) return true;
    return false;
  }, 10s)) << ReadFile(product_->agentLog);
  EXPECT_LT(std::chrono::steady_clock::now() - lone, 5s);

  // Rows of the burst may still be on their way to the store when the
  // store is momentarily empty, so the count itself is waited for: 1,600
  // posts take a minute in a busy guest.
  auto atConsole = [](const std::string& command) { return RowsAtConsole(command).size(); };
  WaitFor([&] {
    if (atConsole("burstclient") >= 2u * kPerCpu && atConsole("loneclient") >= 1) return true;
    RunWait({NetAs("nudge"), "udp4", "127.0.0.1", "9"});
    return false;
  }, 240s);
  std::this_thread::sleep_for(1s);  // a row sent twice would show by now
  EXPECT_EQ(atConsole("burstclient"), 2u * kPerCpu) << ReadFile(product_->agentLog);
  EXPECT_EQ(atConsole("loneclient"), 1u);
  EXPECT_EQ(ReadFile(product_->agentLog).find("perf event ring buffer full (tcp)"), std::string::npos);
}

TEST_F(NetworkMonitors, TheAgentsOwnConnectionsAreLeftOut) {
  // The agent polls the console and posts every row over TCP to 127.0.0.1;
  // by now it has done both many times.
  std::this_thread::sleep_for(6s);
  size_t all = 0;
  for (auto& r : Rows(product_->dir + "/console.db", "connections")) {
    ++all;
    EXPECT_NE(r["command"], "Dorvane") << r["remoteaddr"] << ":" << r["remoteport"];
  }
  for (auto& r : Rows(product_->db, "connections")) EXPECT_EQ(r["command"].find("Dorvane"), std::string::npos);
  EXPECT_GT(all, 0u) << "no connection row at all: the check above proves nothing";
}

TEST_F(NetworkMonitors, TheDatabaseServerIsGuarded) {
  // Listed, and its parent (this test) listed: connects.
  EXPECT_EQ(RunWait({kMariadb, "-S", db_->socket, "-e", "select 1"}), 0);

  // A shell's client: refused, one incident. The shell runs on after it so
  // the client is not its last command (bash would exec it in its place).
  pid_t shell = Spawn({"/bin/bash", "-c", std::string(kMariadb) + " -S " + db_->socket + " -e 'select 1' 2>/dev/null; rc=$?; exit $rc"});
  EXPECT_EQ(WaitExit(shell), 1);
  Row r = DbIncidentOfParent(shell);
  EXPECT_EQ(r["command"], "mariadb");
  EXPECT_EQ(r["parcommand"], "");
  EXPECT_GT(std::stol(r["pid"].empty() ? "0" : r["pid"]), 0);
  EXPECT_NE(r["pid"], std::to_string(shell));
  EXPECT_EQ(r["username"], "root");
  for (const char* col : {"integrity", "audit", "preload", "modulepath", "modulestring", "filetouched",
                          "dirfile", "libloaded", "binstring"})
    EXPECT_EQ(r[col], "") << col;

  // Port 3306 over TCP: an unlisted program is refused whoever its parent is...
  pid_t probe = Spawn({NetAs("dbprobe"), "tcp4", "127.0.0.1", "3306"});
  EXPECT_EQ(WaitExit(probe), EPERM);
  Row t = DbIncidentOfParent(getpid());
  EXPECT_EQ(t["command"], "dbprobe");
  EXPECT_EQ(t["pid"], std::to_string(probe));
  // ...and the listed client passes with a shell as its parent.
  EXPECT_EQ(RunWait({"/bin/bash", "-c", std::string(kMariadb) + " --protocol=TCP -h 127.0.0.1 -P 3306 -e 'select 1'; rc=$?; exit $rc"}), 0);

  // A user id without an account.
  pid_t nobody = Spawn({NetAs("dbprobe2"), "as-uid", "4242", "unix", db_->socket});
  EXPECT_EQ(WaitExit(nobody), EPERM);
  std::vector<Row> hits;
  WaitForwarded([&] {
    hits.clear();
    for (auto& i : product_->ConsoleIncidents())
      if (i["itext"] == "DB Access attempt" && i["pid"] == std::to_string(nobody)) hits.push_back(i);
    return !hits.empty();
  });
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["username"], "not available");
  EXPECT_EQ(hits[0]["command"], "dbprobe2");
}

// The server listens on Debian's /run/mysqld/mysqld.sock. Whatever name a
// client reaches that socket by, the listed client with a listed parent gets
// in and a shell's client is refused and filed once.
TEST_F(NetworkMonitors, TheDatabaseSocketIsGuardedUnderEveryName) {
  std::filesystem::remove("/tmp/db-link.sock");
  std::filesystem::create_symlink(db_->socket, "/tmp/db-link.sock");
  struct Name {
    const char* what;
    std::string cwd, path;
  } names[] = {
      {"as the server bound it", "/", db_->socket},
      {"relative", "/run/mysqld", "mysqld.sock"},
      {"relative from elsewhere", "/tmp", "../run/mysqld/mysqld.sock"},
      {"symbolic link", "/", "/tmp/db-link.sock"},
      {"through /var/run", "/", "/var/run/mysqld/mysqld.sock"},
      {"hard link", "/", kHardLink},
      {"the data directory's name", "/", kDataDirName},
  };
  size_t before = DbIncidents().size();
  for (const auto& n : names) {
    SCOPED_TRACE(n.what);
    EXPECT_EQ(RunWait({NetAs("dbrunner"), "in", n.cwd, "child", kMariadb, "-S", n.path, "-e", "select 1"}), 0);
    pid_t shell = Spawn({"/bin/bash", "-c", "cd " + n.cwd + " && " + kMariadb + " -S " + n.path +
                                                " -e 'select 1' 2>/dev/null; rc=$?; exit $rc"});
    EXPECT_EQ(WaitExit(shell), 1);
    Row r = DbIncidentOfParent(shell);
    EXPECT_EQ(r["command"], "mariadb");
    EXPECT_EQ(r["username"], "root");
  }
  // The listed clients ran before each refused one through the same
  // monitor, so any incident of theirs would be stored by now.
  EXPECT_EQ(DbIncidents().size(), before + std::size(names)) << Dump("incidents");
}

TEST_F(NetworkMonitors, DisarmedNothingIsRefusedOrRecorded) {
  ASSERT_EQ(product_->Console("disarm"), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(product_->agentLog).find("Agent Disarmed\n") != std::string::npos; }, 30s));
  std::this_thread::sleep_for(4500ms);
  size_t before = DbIncidents().size();
  EXPECT_EQ(RunWait({"/bin/bash", "-c", std::string(kMariadb) + " -S " + db_->socket + " -e 'select 1'; rc=$?; exit $rc"}), 0);
  EXPECT_EQ(RunWait({NetAs("dbprobe"), "tcp4", "127.0.0.1", "3306"}), 0);
  Listener l;
  EXPECT_EQ(RunWait({NetAs("quietclient"), "tcp4", "127.0.0.1", std::to_string(l.port)}), 0);

  // Armed again, a refused client and a recorded connect pass through the
  // same two monitors after the ones above: once both are at the console,
  // anything those had made would be there too.
  ASSERT_EQ(product_->Arm(), "");
  pid_t probe = Spawn({NetAs("dbprobe"), "tcp4", "127.0.0.1", "3306"});
  EXPECT_EQ(WaitExit(probe), EPERM);
  EXPECT_EQ(RunWait({NetAs("loudclient"), "tcp4", "127.0.0.1", std::to_string(l.port)}), 0);
  std::vector<Row> refused;
  WaitForwarded([&] {
    refused.clear();
    for (auto& i : product_->ConsoleIncidents())
      if (i["itext"] == "DB Access attempt" && i["pid"] == std::to_string(probe)) refused.push_back(i);
    return !refused.empty();
  });
  EXPECT_EQ(refused.size(), 1u) << ReadFile(product_->agentLog) << Dump("incidents");
  EXPECT_EQ(ConsoleConnections("loudclient").size(), 1u) << Dump("connections");
  EXPECT_EQ(DbIncidents().size(), before + 1) << Dump("incidents");
  for (auto& r : Rows(product_->dir + "/console.db", "connections")) EXPECT_NE(r["command"], "quietclient");
  for (auto& r : Rows(product_->db, "connections")) EXPECT_EQ(r["command"].find("quietclient"), std::string::npos);
}

}  // namespace
}  // namespace dorvane::test
