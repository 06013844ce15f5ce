// The network probes in a real kernel: connects made by a helper under names
// of the test's choosing, the errno each one met and every record checked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "earlier_deny.skel.h"
#include "loopback_listener.h"
#include "probe_support.h"

namespace dorvane::test {
namespace {

using namespace std::chrono_literals;

// The helper installed under a chosen name: that is its executable name and
// its task name.
std::string NetAs(const std::string& name) {
  return CopyExecutable(NET_ACTIONS_BIN, "/tmp/net-bin/" + name);
}

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

class NetProbes : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    copy_ = new LoadedCopy;
    loadError_ = LoadAndAttach(*copy_, {
                                           {Prog::ip4_datagram_connect, AttachKind::Fentry, ""},
                                           {Prog::tcp_v4_connect, AttachKind::Fentry, ""},
                                           {Prog::restrict_db, AttachKind::Lsm, ""},
                                           {Prog::restrict_dbsock, AttachKind::Lsm, ""},
                                       });
  }
  static void TearDownTestSuite() { delete copy_; }
  void SetUp() override {
    ASSERT_EQ(loadError_, "");
    SetList(*copy_, MapId::dbyes, DBYES_WIDTH, "mariadbd,dbclient,dbparent");
  }
  void TearDown() override { SetInt(*copy_, MapId::enabled, 0); }
  void Arm(bool on) { SetInt(*copy_, MapId::enabled, on ? 1 : 0); }
  static LoadedCopy* copy_;
  static std::string loadError_;
};
LoadedCopy* NetProbes::copy_ = nullptr;
std::string NetProbes::loadError_;

std::vector<bpfEventnet> NetRecordsOf(Samples& s, pid_t pid) {
  std::vector<bpfEventnet> out;
  for (auto& raw : s.Collect()) {
    bpfEventnet ev{};
    EXPECT_EQ(Decode(raw.data(), raw.size(), ev).error, "");
    if (ev.pid == pid) out.push_back(ev);
  }
  return out;
}

TEST_F(NetProbes, ConnectsOfIpv4SocketsAreRecorded) {
  Listener l;
  ASSERT_GT(l.port, 0);
  std::string port = std::to_string(l.port);
  unsigned char hi = static_cast<unsigned char>(l.port >> 8), lo = static_cast<unsigned char>(l.port);
  struct Case {
    std::vector<std::string> action;
    int type;  // 0: no record
    std::string addr, port;
  } cases[] = {
      {{"tcp4", "127.0.0.1", port}, 1, Bytes({127, 0, 0, 1}), Bytes({hi, lo})},
      // Recorded at the entry: the guest has no route there, the attempt
      // fails, and it is recorded all the same.
      {{"tcp4", "10.0.0.5", "443"}, 1, Bytes({10, 0, 0, 5}), Bytes({0x01, 0xBB})},
      {{"udp4", "127.0.0.1", "5353"}, 2, Bytes({127, 0, 0, 1}), Bytes({0x14, 0xE9})},
      {{"udp4-send", "127.0.0.1", "5353"}, 0, "", ""},
      // The socket's family decides: an IPv4-mapped destination of an IPv6
      // socket is not an IPv4 connect.
      {{"tcp6", "::ffff:127.0.0.1", port}, 0, "", ""},
      {{"udp6", "::ffff:127.0.0.1", "5353"}, 0, "", ""},
      {{"tcp6", "::1", port}, 0, "", ""},
  };
  Arm(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action[0] + " " + c.action[1]);
    Samples s(*copy_, MapId::events_net);
    std::vector<std::string> argv = {NetAs("netprobe-with-a-long-name")};
    argv.insert(argv.end(), c.action.begin(), c.action.end());
    pid_t p = Spawn(argv);
    int rc = WaitExit(p);
    if (c.action[1] != "10.0.0.5") {
      EXPECT_TRUE(rc == 0 || rc == ECONNREFUSED) << strerror(rc);
    }
    auto got = NetRecordsOf(s, p);
    if (c.type == 0) {
      EXPECT_EQ(got.size(), 0u);
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, c.type);
    EXPECT_EQ(Bytes(&got[0].daddr, 4), c.addr);
    EXPECT_EQ(Bytes(&got[0].dport, 2), c.port);
    // The task name: 15 characters, the rest of the field zero.
    EXPECT_EQ(Bytes(got[0].comm, 16), Bytes("netprobe-with-a", 15) + std::string(1, '\0'));
  }
}

TEST_F(NetProbes, DisarmedNothingIsRecorded) {
  Listener l;
  Arm(false);
  Samples s(*copy_, MapId::events_net);
  pid_t p = Spawn({NetAs("netprobe"), "tcp4", "127.0.0.1", std::to_string(l.port)});
  EXPECT_EQ(WaitExit(p), 0);
  pid_t u = Spawn({NetAs("netprobe"), "udp4", "127.0.0.1", "5353"});
  EXPECT_EQ(WaitExit(u), 0);
  EXPECT_EQ(NetRecordsOf(s, p).size() + NetRecordsOf(s, u).size(), 0u);
}

struct DbCase {
  const char* what;
  const char* client;  // executable name of the connecting process
  const char* parent;  // executable name of its parent
  std::vector<std::string> action;
  bool refused;
  // Of the record, when refused:
  std::string socket{};  // all 108 bytes
  std::string daddr{}, dport{};
  int uid = 0;
};

std::vector<bpfEventdb> DbRecords(Samples& s) {
  std::vector<bpfEventdb> out;
  for (auto& raw : s.Collect()) {
    bpfEventdb ev{};
    EXPECT_EQ(Decode(raw.data(), raw.size(), ev).error, "");
    out.push_back(ev);
  }
  return out;
}

std::string Path108(const std::string& p) { return p + std::string(108 - p.size(), '\0'); }

// The client runs as a child of a parent of the chosen name; returns the
// client's exit status (its connect's errno).
// A refused connect: EPERM, and one record holding every field the case
// names.
void ExpectRefusal(const DbCase& c, int rc, const std::vector<bpfEventdb>& got) {
  EXPECT_EQ(rc, EPERM) << strerror(rc);
  ASSERT_EQ(got.size(), 1u);
  const bpfEventdb& ev = got[0];
  EXPECT_EQ(FieldText(ev.comm), c.client);
  EXPECT_EQ(FieldText(ev.parcomm), c.parent);
  EXPECT_GT(ev.pid, 0);
  EXPECT_GT(ev.ppid, 0);
  EXPECT_NE(ev.pid, ev.ppid);
  EXPECT_EQ(ev.id, c.uid);
  EXPECT_EQ(Bytes(ev.socket, 108), c.socket);
  EXPECT_EQ(Bytes(&ev.daddr, 4), c.daddr);
  EXPECT_EQ(Bytes(&ev.dport, 2), c.dport);
}

int ConnectFrom(const DbCase& c) {
  std::vector<std::string> argv = {NetAs(c.parent), "child", NetAs(c.client)};
  argv.insert(argv.end(), c.action.begin(), c.action.end());
  return RunWait(argv);
}

TEST_F(NetProbes, DatabaseConnectsOfUnlistedProgramsAreRefused) {
  const std::string sock = "/var/lib/mysql/mysql.sock";
  const std::string full = "/var/lib/mysql/" + std::string(108 - 15, 'x');
  const std::string port3306 = Bytes({0x0C, 0xEA});
  DbCase cases[] = {
      {"listed client and parent", "dbclient", "dbparent", {"unix", sock}, false},
      {"unlisted parent", "dbclient", "intruder", {"unix", sock}, true, Path108(sock), Bytes({0, 0, 0, 0}), Bytes({0, 0})},
      {"unlisted client", "intruder", "dbparent", {"unix", sock}, true, Path108(sock), Bytes({0, 0, 0, 0}), Bytes({0, 0})},
      // Only the first 14 bytes are compared.
      {"mysqlx directory", "intruder", "dbparent", {"unix", "/var/lib/mysqlx/other.sock"}, true,
       Path108("/var/lib/mysqlx/other.sock"), Bytes({0, 0, 0, 0}), Bytes({0, 0})},
      // Nothing listens there yet: the written path alone refuses nothing
      // outside /var/lib/mysql (what listens decides, below).
      {"run directory, no listener", "intruder", "intruder", {"unix", "/run/mysqld/mysqld.sock"}, false},
      {"abstract socket", "intruder", "intruder", {"unix-abstract", sock}, false},
      {"path of 108 bytes", "intruder", "intruder", {"unix-full", "/var/lib/mysql/"}, true, full,
       Bytes({0, 0, 0, 0}), Bytes({0, 0})},
      {"port 3306, unlisted", "intruder", "dbparent", {"tcp4", "127.0.0.1", "3306"}, true,
       std::string(108, '\0'), Bytes({127, 0, 0, 1}), port3306},
      {"port 3306 over UDP", "intruder", "dbparent", {"udp4", "10.1.2.3", "3306"}, true,
       std::string(108, '\0'), Bytes({10, 1, 2, 3}), port3306},
      // The flow information of an IPv6 address is not recorded as an address.
      {"port 3306 over IPv6", "intruder", "dbparent", {"tcp6", "::1", "3306"}, true,
       std::string(108, '\0'), Bytes({0, 0, 0, 0}), port3306},
      {"port 3306, listed, whatever its parent", "dbclient", "intruder", {"tcp4", "127.0.0.1", "3306"}, false},
      {"another port", "intruder", "intruder", {"tcp4", "127.0.0.1", "3307"}, false},
      // The destination's own family decides, not the socket's.
      {"unknown family", "intruder", "intruder", {"tcp4-family", "7", "3306"}, false},
      {"user without an account", "dbclient", "intruder", {"as-uid", "4242", "unix", sock}, true,
       Path108(sock), Bytes({0, 0, 0, 0}), Bytes({0, 0}), 4242},
  };
  Arm(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Samples s(*copy_, MapId::eventsdb);
    int rc = ConnectFrom(c);
    auto got = DbRecords(s);
    if (!c.refused) {
      EXPECT_NE(rc, EPERM);
      EXPECT_EQ(got.size(), 0u);
      continue;
    }
    ExpectRefusal(c, rc, got);
  }
}

// A unix stream listener run by a helper under a chosen executable name,
// bound to a path or (name beginning with '@') an abstract name.
struct UnixServer {
  pid_t pid = -1;
  UnixServer(const std::string& exe, const std::string& name) {
    std::string ready = "/tmp/dbsock/" + exe + "-" + std::to_string(counter++) + ".ready";
    std::filesystem::create_directories("/tmp/dbsock");
    std::filesystem::remove(ready);
    if (name[0] != '@') {
      std::filesystem::create_directories(std::filesystem::path(name).parent_path());
      std::filesystem::remove(name);
    }
    pid = name[0] == '@' ? Spawn({NetAs(exe), "listen-abstract", name.substr(1), ready})
                         : Spawn({NetAs(exe), "listen", name, ready});
    for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) usleep(10000);
  }
  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;
  ~UnixServer() {
    if (pid > 0) Reap(pid);
  }
  static inline int counter = 0;
};

void Link(const std::string& target, const std::string& at, bool symbolic) {
  std::filesystem::remove(at);
  if (symbolic)
    std::filesystem::create_symlink(target, at);
  else
    std::filesystem::create_hard_link(target, at);
}

// The database server's socket is recognised by what listens on it, whatever
// name the caller reaches it by: Debian's /run/mysqld, the data directory,
// and anywhere else when the server itself listens. The unix-socket rule
// stands: program and parent both listed.
TEST_F(NetProbes, TheDatabaseSocketIsJudgedByWhatListens) {
  const std::string run = "/run/mysqld/mysqld.sock";
  const std::string data = "/var/lib/mysql/dbsock-test.sock";
  const std::string custom = "/tmp/dbsock/srv/custom.sock";
  const std::string plain = "/tmp/dbsock/srv/plain.sock";
  // Path decides for the first two, the listening program for the others.
  UnixServer runSrv("plainsrv", run), dataSrv("plainsrv", data), ownSrv("mariadbd", custom),
      mysqlSrv("mysqld", "/tmp/dbsock/srv/mysql.sock"), plainSrv("plainsrv", plain),
      abstractDb("mariadbd", "@dbsock-test"), abstractPlain("plainsrv", "@plain-test");
  for (const auto* s : {&runSrv, &dataSrv, &ownSrv, &mysqlSrv, &plainSrv, &abstractDb, &abstractPlain})
    ASSERT_GT(s->pid, 0);
  Link(run, "/tmp/dbsock/run-link.sock", true);
  Link(data, "/tmp/dbsock/data-link.sock", true);
  Link(custom, "/tmp/dbsock/custom-hard.sock", false);
  Link(plain, "/tmp/dbsock/plain-link.sock", true);
  const std::string zero4 = Bytes({0, 0, 0, 0}), zero2 = Bytes({0, 0});
  std::string abstractName = std::string(1, '\0') + "dbsock-test";
  DbCase cases[] = {
      {"run directory", "intruder", "dbparent", {"unix", run}, true, Path108(run), zero4, zero2},
      {"run directory, relative", "intruder", "dbparent", {"in", "/run/mysqld", "unix", "mysqld.sock"}, true,
       Path108(run), zero4, zero2},
      {"run directory, relative with dots", "intruder", "dbparent",
       {"in", "/tmp/dbsock", "unix", "../../run/mysqld/mysqld.sock"}, true, Path108(run), zero4, zero2},
      {"run directory, symbolic link", "intruder", "dbparent", {"unix", "/tmp/dbsock/run-link.sock"}, true,
       Path108(run), zero4, zero2},
      {"run directory through /var/run", "intruder", "dbparent", {"unix", "/var/run/mysqld/mysqld.sock"}, true,
       Path108(run), zero4, zero2},
      {"run directory, listed client and parent", "dbclient", "dbparent", {"unix", "/tmp/dbsock/run-link.sock"}, false},
      {"run directory, unlisted parent", "dbclient", "intruder", {"in", "/run/mysqld", "unix", "mysqld.sock"}, true,
       Path108(run), zero4, zero2},
      {"run directory, user without an account", "intruder", "dbparent",
       {"as-uid", "4242", "unix", "/tmp/dbsock/run-link.sock"}, true, Path108(run), zero4, zero2, 4242},
      {"data directory, symbolic link", "intruder", "dbparent", {"unix", "/tmp/dbsock/data-link.sock"}, true,
       Path108(data), zero4, zero2},
      {"data directory, relative", "intruder", "dbparent", {"in", "/var/lib", "unix", "mysql/dbsock-test.sock"}, true,
       Path108(data), zero4, zero2},
      {"data directory, listed, symbolic link", "dbclient", "dbparent", {"unix", "/tmp/dbsock/data-link.sock"}, false},
      {"server's own socket elsewhere", "intruder", "dbparent", {"unix", custom}, true, Path108(custom), zero4, zero2},
      {"server's own socket, hard link", "intruder", "dbparent", {"unix", "/tmp/dbsock/custom-hard.sock"}, true,
       Path108(custom), zero4, zero2},
      {"server's own socket, listed", "dbclient", "dbparent", {"unix", "/tmp/dbsock/custom-hard.sock"}, false},
      {"socket of a server named mysqld", "intruder", "dbparent", {"unix", "/tmp/dbsock/srv/mysql.sock"}, true,
       Path108("/tmp/dbsock/srv/mysql.sock"), zero4, zero2},
      {"server's abstract socket", "intruder", "dbparent", {"unix-abstract", "dbsock-test"}, true,
       abstractName + std::string(108 - abstractName.size(), '\0'), zero4, zero2},
      {"another program's socket", "intruder", "intruder", {"unix", plain}, false},
      {"another program's socket, symbolic link", "intruder", "intruder", {"unix", "/tmp/dbsock/plain-link.sock"}, false},
      {"another program's abstract socket", "intruder", "intruder", {"unix-abstract", "plain-test"}, false},
  };
  Arm(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Samples s(*copy_, MapId::eventsdb);
    int rc = ConnectFrom(c);
    auto got = DbRecords(s);
    if (!c.refused) {
      // Each listener is there: the connect succeeds.
      EXPECT_EQ(rc, 0) << strerror(rc);
      EXPECT_EQ(got.size(), 0u);
      continue;
    }
    ExpectRefusal(c, rc, got);
  }

  // Disarmed, the same connects go through unrecorded.
  Arm(false);
  Samples s(*copy_, MapId::eventsdb);
  EXPECT_EQ(ConnectFrom({"", "intruder", "intruder", {"unix", "/tmp/dbsock/run-link.sock"}, false}), 0);
  EXPECT_EQ(ConnectFrom({"", "intruder", "intruder", {"unix", custom}, false}), 0);
  EXPECT_EQ(DbRecords(s).size(), 0u);
}

TEST_F(NetProbes, LongExecutableNamesAreRecordedWhole) {
  // 30 characters: whole in the 50-byte fields, and compared on 14.
  std::string name = "dbclient-with-a-name-of-thirty";
  ASSERT_EQ(name.size(), 30u);
  SetList(*copy_, MapId::dbyes, DBYES_WIDTH, "dbparent,dbclient-with-z");
  Arm(true);
  Samples s(*copy_, MapId::eventsdb);
  EXPECT_NE(RunWait({NetAs("dbparent"), "child", NetAs(name), "unix", "/var/lib/mysql/mysql.sock"}), EPERM)
      << "its first 14 characters are those of a listed name";
  SetList(*copy_, MapId::dbyes, DBYES_WIDTH, "dbparent");
  EXPECT_EQ(RunWait({NetAs("dbparent"), "child", NetAs(name), "unix", "/var/lib/mysql/mysql.sock"}), EPERM);
  auto got = DbRecords(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(FieldText(got[0].comm), name);
}

TEST_F(NetProbes, DisarmedNothingIsRefused) {
  Arm(false);
  Samples s(*copy_, MapId::eventsdb);
  EXPECT_NE(ConnectFrom({"", "intruder", "intruder", {"unix", "/var/lib/mysql/mysql.sock"}, false}), EPERM);
  EXPECT_NE(ConnectFrom({"", "intruder", "intruder", {"tcp4", "127.0.0.1", "3306"}, false}), EPERM);
  EXPECT_EQ(DbRecords(s).size(), 0u);
}

// Another BPF program on the same hook refuses first: its errno reaches the
// caller unchanged and nothing is recorded, armed or not.
TEST_F(NetProbes, AnEarlierRefusalIsPassedOn) {
  earlier_deny* other = earlier_deny__open_and_load();
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(earlier_deny__attach(other), 0);
  other->bss->refused_port = htons(3306);
  Samples s(*copy_, MapId::eventsdb);
  for (bool armed : {true, false}) {
    SCOPED_TRACE(armed ? "armed" : "disarmed");
    Arm(armed);
    EXPECT_EQ(ConnectFrom({"", "intruder", "intruder", {"tcp4", "127.0.0.1", "3306"}, false}), EACCES);
    EXPECT_EQ(ConnectFrom({"", "dbclient", "dbparent", {"tcp4", "127.0.0.1", "3306"}, false}), EACCES);
  }
  // A connect the other program lets through still meets the guard.
  Arm(true);
  EXPECT_EQ(ConnectFrom({"", "intruder", "intruder", {"unix", "/var/lib/mysql/mysql.sock"}, false}), EPERM);
  auto got = DbRecords(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Bytes(&got[0].dport, 2), Bytes({0, 0}));
  earlier_deny__destroy(other);
}

}  // namespace
}  // namespace dorvane::test
