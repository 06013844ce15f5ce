// The operator's side: settings files and the wardix-console command itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "console/server.h"
#include "console/store.h"
#include "console_test_util.h"
#include "store_fixture.h"

namespace {

using namespace std::string_literals;

// Tests what an operator touches: settings files, the privacy of the store and the command run as
// a real child process. Text goes out through WriteFile as an ini file or as standard input, and
// ReadFile brings back what the child printed. ConsoleCli prepares a store with web1 enrolled and
// an ini that points to it; its tests change state through the command and look at it through
// their own connection, or the reverse. Run waits for its child to end, while the serve test calls
// Spawn itself because that child must be signalled first. The file is closed before WriteFile
// returns, so the next reader sees all of it.
void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, so the caller's comparison has to notice.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ----------------------------------------------------------------- settings

TEST(ConsoleSettings, ReadsKeysDefaultsAndPinFallback) {
  wardix_test::TempDir dir;
  const auto ini = dir.path / "console.ini";
  struct Case {
    const char* what;
    std::string text;
    // Null means the environment has no PIN. It is passed as an argument, so the test never
    // changes the real environment.
    const char* envPin;
    std::string listen;
    int port;
    std::string pin;
  };
  // The PIN rows walk through the order of choice: a non-empty value in the file, then the
  // environment, then nothing. An empty key counts as absent.
  const std::vector<Case> cases = {
      {"defaults", "db = /x/c.db\n", nullptr, "127.0.0.1", 8080, ""},
      {"all keys", "listen = 0.0.0.0\nport = 9443\ndb = /x/c.db\npin = 1234\n", nullptr,
       "0.0.0.0", 9443, "1234"},
      {"PIN from the environment", "db = /x/c.db\n", "5678", "127.0.0.1", 8080, "5678"},
      {"empty pin key falls back", "db = /x/c.db\npin =\n", "5678", "127.0.0.1", 8080, "5678"},
      {"file PIN wins", "db = /x/c.db\npin = 1234\n", "5678", "127.0.0.1", 8080, "1234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(ini, c.text);
    auto s = wardix::LoadSettings(ini.string(), c.envPin);
    ASSERT_TRUE(s.ok()) << s.error;
    EXPECT_EQ(s.value.db, "/x/c.db");
    EXPECT_EQ(s.value.listen, c.listen);
    EXPECT_EQ(s.value.port, c.port);
    EXPECT_EQ(s.value.pin, c.pin);
  }
  WriteFile(ini, "db = /x/c.db\nrequest_timeout = 30\nidle_timeout = 2\nmax_connections = 500\nworkers = 3\n");
  auto limits = wardix::LoadSettings(ini.string(), nullptr);
  ASSERT_TRUE(limits.ok()) << limits.error;
  EXPECT_EQ(limits.value.requestTimeout.count(), 30);
  EXPECT_EQ(limits.value.idleTimeout.count(), 2);
  EXPECT_EQ(limits.value.maxConnections, 500u);
  EXPECT_EQ(limits.value.workers, 3u);
}

TEST(ConsoleSettings, RefusesWhatWouldSilentlyMisconfigure) {
  wardix_test::TempDir dir;
  const auto ini = dir.path / "console.ini";
  // Each text has one mistake that would otherwise go unnoticed: with "pni" accepted, the console
  // would run without the PIN the operator meant to set.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"misspelt key", "db = c.db\npni = 1234\n"},
      {"port with letters", "db = c.db\nport = 80x\n"},
      {"port out of range", "db = c.db\nport = 70000\n"},
      {"no db", "port = 8080\n"},
      {"certificate without key", "db = c.db\ntls_cert = c.pem\n"},
      {"named section", "[console]\ndb = c.db\n"},
      {"request deadline of zero", "db = c.db\nrequest_timeout = 0\n"},
      {"idle timeout with a unit", "db = c.db\nidle_timeout = 5s\n"},
      {"negative connection bound", "db = c.db\nmax_connections = -1\n"},
      {"no workers", "db = c.db\nworkers = 0\n"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    WriteFile(ini, text);
    EXPECT_FALSE(wardix::LoadSettings(ini.string(), nullptr).ok());
  }
  // A missing file is an error too and does not fall back to defaults.
  EXPECT_FALSE(wardix::LoadSettings((dir.path / "missing.ini").string(), nullptr).ok());
}

TEST(ConsoleSettings, StoreSelection) {
  wardix_test::TempDir dir;
  const auto ini = dir.path / "console.ini";
  // Carries a password so that the check on error texts below has something to find.
  const std::string conninfo = "host=/run/postgresql dbname=wardix user=wardix password=Sekr3t-Pw";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    // Looked at only when ok is true; refused cases leave it empty.
    wardix::StoreKind kind;
  };
  const std::vector<Case> cases = {
      {"SQLite by default", "db = /x/c.db\n", true, wardix::StoreKind::Sqlite},
      {"SQLite named", "store = sqlite\ndb = /x/c.db\n", true, wardix::StoreKind::Sqlite},
      {"PostgreSQL", "store = postgresql\npostgres = " + conninfo + "\n", true, wardix::StoreKind::Postgres},
      {"unknown engine", "store = mysql\ndb = /x/c.db\n", false, {}},
      {"engine name in capitals", "store = PostgreSQL\npostgres = " + conninfo + "\n", false, {}},
      {"PostgreSQL without a connection string", "store = postgresql\n", false, {}},
      {"connection string but SQLite", "db = /x/c.db\npostgres = " + conninfo + "\n", false, {}},
      {"SQLite file but PostgreSQL", "store = postgresql\ndb = /x/c.db\npostgres = " + conninfo + "\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(ini, c.text);
    auto s = wardix::LoadSettings(ini.string(), nullptr);
    EXPECT_EQ(s.ok(), c.ok) << s.error;
    // Applies to every case, above all to the refused ones whose text contains the connection
    // string.
    EXPECT_EQ(s.error.find("Sekr3t"), std::string::npos) << s.error;
    if (!s.ok()) continue;
    EXPECT_EQ(s.value.store, c.kind);
    if (c.kind == wardix::StoreKind::Postgres) {
      // The value itself contains '=' and spaces, so this also shows that the line is split at the
      // first '=' only.
      EXPECT_EQ(s.value.postgres, conninfo);
    }
  }
  WriteFile(ini, "store = mysql\ndb = /x/c.db\n");
  EXPECT_NE(wardix::LoadSettings(ini.string(), nullptr).error.find("store must be sqlite or postgresql"),
            std::string::npos);
}

// The password in a connection string never reaches an error text, even when
// the client library's own message would quote the string.
TEST(ConsoleStore, PostgresErrorsDoNotShowThePassword) {
  const std::string secret = "Sekr3t-Pw-917";
  // Four ways to write the password: as a plain pair, after a space, inside a URI, and next to an
  // option with a bad value. The socket directory does not exist, so each attempt fails without a
  // server.
  for (const std::string& conninfo : {
           "host=/nonexistent-socket-dir dbname=wardix user=wardix password=" + secret,
           "host=/nonexistent-socket-dir password= " + secret,
           "postgresql://wardix:" + secret + "@/wardix?host=/nonexistent-socket-dir",
           "host=/nonexistent-socket-dir password=" + secret + " sslmode=bogus",
       }) {
    SCOPED_TRACE(conninfo.substr(0, 30));
    auto db = wardix::OpenStore({wardix::StoreKind::Postgres, "", conninfo});
    ASSERT_FALSE(db.ok());
    // An empty text would pass the next check without proving anything.
    EXPECT_FALSE(db.error.empty());
    EXPECT_EQ(db.error.find(secret), std::string::npos) << db.error;
  }
}

TEST(ConsoleStore, FileHoldingKeysIsPrivate) {
  wardix_test::TempDir dir;
  const auto path = dir.path / "console.db";
  ::umask(022);
  // Under umask 022 a file created with mode 0666 would end up as 0644, so the 0600 expected below
  // has to come from the store code itself.
  auto db = wardix::OpenStore(path.string());
  ASSERT_TRUE(db.ok()) << db.error;
  // A write brings the -wal file into being. db stays open until the end of the test because
  // SQLite removes that file when the last connection closes.
  ASSERT_EQ(wardix::EnrollAgent(db.value.get(), "web1", "", "k", 1).value,
            wardix::EnrollOutcome::Enrolled);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((path.string() + "-wal").c_str(), &st), 0) << "store runs in WAL mode";
  // The log holds recently written rows, the agent's key among them, so group and others must have
  // no access to it either.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// ---------------------------------------------------------------- the command

struct Ran {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

// settings and ini describe the same store, one for the test's own connections and one for the
// child.
class ConsoleCli : public ::testing::TestWithParam<wardix::StoreKind> {
 protected:
  wardix_test::TempDir dir;
  wardix::Settings settings;
  std::string ini;

  void SetUp() override {
    auto on = wardix_test::OnStore({}, GetParam(), dir);
    ASSERT_TRUE(on.ok()) << on.error;
    settings = on.value;
    ini = (dir.path / "console.ini").string();
    // Port 0 lets serve pick a free port, which it then names in its log.
    WriteFile(ini, wardix_test::StoreIni(settings) + "port = 0\npin = pin-4321-cli\n");
    // Sets the store up before any command runs; the connection ends with SetUp, and the tests
    // open their own with ConnectStore.
    auto store = wardix::OpenStore(wardix::StoreOf(settings));
    ASSERT_TRUE(store.ok()) << store.error;
    ASSERT_EQ(wardix::EnrollAgent(store.value.get(), "web1", "Debian 12", "key1", 1).value,
              wardix::EnrollOutcome::Enrolled);
  }

  // The caller must wait for the returned pid and close its own copies of the descriptors. With
  // inFd at -1 the child keeps the test's standard input.
  pid_t Spawn(const std::vector<std::string>& args, int outFd, int errFd, int inFd = -1) {
    // execv wants an array of char pointers ending in null. These point into bin and copy, which
    // must therefore stay unchanged until the fork; everything is built beforehand so the child
    // has nothing left to allocate.
    std::vector<char*> argv;
    std::string bin = WARDIX_CONSOLE_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    // execv returns only on failure. _exit then ends the child at once, so it does not carry on as
    // a second test process, and the caller sees status 127.
    if (pid == 0) {
      if (inFd >= 0) ::dup2(inFd, STDIN_FILENO);
      ::dup2(outFd, STDOUT_FILENO);
      ::dup2(errFd, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  Ran Run(const std::vector<std::string>& args, const std::string& input = "") {
    const auto outPath = dir.path / "out", errPath = dir.path / "err", inPath = dir.path / "in";
    // Written even when input is empty, so a command that asks for a password meets the end of the
    // file instead of waiting at a terminal.
    WriteFile(inPath, input);
    // Output goes to files, not pipes, so a child that prints a lot cannot block while the test
    // waits for it. O_TRUNC drops what an earlier Run left behind.
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open(inPath.c_str(), O_RDONLY);
    pid_t pid = Spawn(args, out, err, in);
    ::close(out);
    ::close(err);
    ::close(in);
    Ran r;
    int ws = 0;
    // A failed fork or a child killed by a signal leaves status at -1, which matches none of the
    // expected codes.
    if (pid > 0 && ::waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
  }

  bool Armed(const std::string& name) {
    // A fresh connection, so the answer is what the child left in the store.
    auto store = wardix::ConnectStore(wardix::StoreOf(settings));
    auto a = wardix::FindAgent(store.value.get(), name);
    EXPECT_TRUE(a.ok() && a.value);
    return a.value && a.value->armed;
  }
};

TEST_P(ConsoleCli, ArmAndDisarmChangeTheStoredState) {
  Ran r = Run({"arm", "web1", "--config", ini});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Armed("web1"));
  r = Run({"--config", ini, "arm", "web1"});
  EXPECT_EQ(r.status, 0) << "arming twice is no error: " << r.err;
  EXPECT_TRUE(Armed("web1"));
  // The first command has --config after the subcommand and the others have it before; both
  // positions must work.
  r = Run({"--config", ini, "disarm", "web1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Armed("web1"));
}

TEST_P(ConsoleCli, UnknownAgentOrBadCommandLineExitsOne) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  // Every case must exit with 1, explain itself on stderr and print nothing to stdout. "WEB1"
  // shows that agent names are case-sensitive.
  const std::vector<Case> cases = {
      {"arm unknown agent", {"arm", "ghost", "--config", ini}},
      {"disarm unknown agent", {"disarm", "WEB1", "--config", ini}},
      {"missing settings file", {"agents", "--config", (dir.path / "nope.ini").string()}},
      {"no subcommand", {"--config", ini}},
      {"arm without a name", {"arm", "--config", ini}},
      {"dump of no table", {"dump", "agents", "--config", ini}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ran r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_NE(Run({"arm", "ghost", "--config", ini}).err.find("ghost"), std::string::npos);
  // None of the refused commands may have armed the one agent that does exist.
  EXPECT_FALSE(Armed("web1"));
}

TEST_P(ConsoleCli, AgentsListsOneLinePerAgent) {
  {
    auto store = wardix::ConnectStore(wardix::StoreOf(settings));
    ASSERT_EQ(wardix::EnrollAgent(store.value.get(), "db1", "", "key2", 2).value,
              wardix::EnrollOutcome::Enrolled);
    ASSERT_TRUE(wardix::SetArmed(store.value.get(), "db1", true).value);
  }
  Ran r = Run({"agents", "--config", ini});
  ASSERT_EQ(r.status, 0) << r.err;
  // db1 was enrolled second but is listed first. It has no system name, which leaves two tabs in a
  // row.
  EXPECT_EQ(r.out, "db1\t\tArmed\tnever\nweb1\tDebian 12\tDisarmed\tnever\n");
  // Both stored keys begin with "key", so one search covers them.
  EXPECT_EQ(r.out.find("key"), std::string::npos) << "keys are never shown";
}

TEST_P(ConsoleCli, DumpPrintsEveryStoredField) {
  {
    auto store = wardix::ConnectStore(wardix::StoreOf(settings));
    // The values follow the column order of the table. The s suffix keeps the zero byte inside the
    // command; a plain literal would end at "cu".
    const std::vector<std::string> values = {"web1", "1700000000", "1.2.3.4", "TCP",
                                             "443",  "cu\0rl"s,    "u-1"};
    ASSERT_TRUE(wardix::InsertRecord(store.value.get(), wardix::RecordKind::Connection, values, 99).ok());
  }
  Ran r = Run({"dump", "connections", "--config", ini});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"id":1,"agent":"web1","time":"1700000000","remoteaddr":"1.2.3.4","protocol":"TCP",)"
            R"("remoteport":"443","command":"cu\u0000rl","uuid":"u-1","received":99})"
            "\n");
  // An empty table is no error and prints nothing at all.
  r = Run({"dump", "incidents", "--config", ini});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST_P(ConsoleCli, RemoveAndRekeyAgents) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // The order matters: web1 is rekeyed while it exists, then removed, and the second removal must
  // fail. The names with a stray space show that blanks around a name are dropped.
  const std::vector<Case> cases = {
      {{"rekey", "web1 "}, 0, "web1 may enrol with a new key until ", ""},
      {{"rekey", "ghost"}, 1, "", "no agent named \"ghost\""},
      {{"remove", " web1"}, 0, "web1 removed\n", ""},
      {{"remove", "web1"}, 1, "", "no agent named \"web1\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--config", ini});
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Ran r = Run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Only the beginning is compared, since the rekey line goes on with a time. An empty
    // expectation, here or for stderr, matches anything.
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  auto store = wardix::ConnectStore(wardix::StoreOf(settings));
  ASSERT_TRUE(store.ok());
  auto found = wardix::FindAgent(store.value.get(), "web1");
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found.value.has_value());
}

TEST_P(ConsoleCli, ServeStopsCleanlyOnSigterm) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  int devNull = ::open("/dev/null", O_WRONLY);
  // stderr goes into the pipe and stdout is thrown away. The parent closes its own write end right
  // after, or reading would never reach the end once the child is gone.
  pid_t pid = Spawn({"serve", "--config", ini}, devNull, pipeFds[1]);
  ::close(devNull);
  ::close(pipeFds[1]);
  ASSERT_GT(pid, 0);

  // The first log line names the bound port; reading blocks until it comes.
  std::string log;
  char buf[256];
  std::size_t at;
  // Waits for the whole line and not just the prefix, because a read may stop in the middle of the
  // port: "80" of "8080" would parse as well.
  while ((at = log.find("listening on http://127.0.0.1:")) == std::string::npos ||
         log.find('\n', at) == std::string::npos) {
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    // The end of the stream means the child has quit early; the check below then fails and shows
    // its log.
    if (n <= 0) break;
    log.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_NE(at, std::string::npos) << log;
  const int port = std::stoi(log.substr(at + std::string("listening on http://127.0.0.1:").size()));

  httplib::Client c("127.0.0.1", port);
  auto res = c.Get("/sondas/action/web1", {{"Nonce", "1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  // Tells a handled SIGTERM, which ends in a normal exit, from the default action, which kills the
  // process.
  ASSERT_TRUE(WIFEXITED(ws)) << "ended by a signal instead of stopping";
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) log.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  // The request must be logged with the agent's name, and it was logged after the listening line,
  // so it may only come with the reads after the exit.
  EXPECT_NE(log.find(R"(GET "/sondas/action/web1" 200 agent="web1")"), std::string::npos) << log;
  EXPECT_NE(log.find("stopping on SIGTERM"), std::string::npos) << log;
}

TEST_P(ConsoleCli, OperatorsAndPinsFromTheCommandLine) {
  Ran r = Run({"--config", ini, "operator", "add", "alice"}, "a long enough password\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("a long enough password"), std::string::npos);
  // Stays open through all the commands below, so each check sees what a child changed in the
  // meantime.
  auto store = wardix::ConnectStore(wardix::StoreOf(settings));
  EXPECT_TRUE(wardix::CheckLogin(store.value.get(), "alice", "a long enough password").value);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
  } refused[] = {
      {"taken name", {"operator", "add", "alice"}, "another long password\n"},
      {"short password", {"operator", "add", "bob"}, "short\n"},
      {"no password", {"operator", "add", "bob"}, ""},
      {"unknown operator", {"operator", "passwd", "carol"}, "a long enough password\n"},
      {"PIN without lifetime", {"pin", "create", "--hours", "0"}, ""},
      {"unknown PIN", {"pin", "revoke", "77"}, ""},
  };
  // Apart from the flaw named in what, the input is acceptable, so the exit status points to that
  // flaw.
  for (const auto& c : refused) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--config", ini});
    EXPECT_EQ(Run(args, c.input).status, 1) << c.what;
  }
  r = Run({"--config", ini, "operator", "passwd", "alice"}, "the second password\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(wardix::CheckLogin(store.value.get(), "alice", "the second password").value);
  // The old password has to stop working, not just the new one start.
  EXPECT_FALSE(wardix::CheckLogin(store.value.get(), "alice", "a long enough password").value);

  r = Run({"--config", ini, "pin", "create", "--label", "rack 4", "--hours", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string pin = r.out.substr(0, r.out.find('\t'));
  // The line reads PIN, tab, id, tab, and so on. For "AB12\t7\t" the pin has 4 characters, the id
  // starts at 5 and the next tab is at 6, so its length is 6 - 4 - 1 = 1.
  std::string id = r.out.substr(pin.size() + 1, r.out.find('\t', pin.size() + 1) - pin.size() - 1);
  EXPECT_TRUE(wardix::UsePin(store.value.get(), pin, 100).value);
  r = Run({"--config", ini, "pin", "list"});
  EXPECT_EQ(r.out.find(pin), std::string::npos) << "the listing shows the PIN";
  EXPECT_NE(r.out.find(id + "\track 4\t"), std::string::npos) << r.out;
  // The 1 at the end counts the single UsePin call above.
  EXPECT_NE(r.out.find("\tusable\t1\n"), std::string::npos) << r.out;
  EXPECT_EQ(Run({"--config", ini, "pin", "revoke", id}).status, 0);
  // The same call succeeded before the revocation, so nothing else can be the reason for the
  // refusal.
  EXPECT_FALSE(wardix::UsePin(store.value.get(), pin, 100).value);
}

// Only the command tests run once per store; the settings and file tests above are plain tests and
// run once.
INSTANTIATE_TEST_SUITE_P(Stores, ConsoleCli,
                         ::testing::Values(wardix::StoreKind::Sqlite, wardix::StoreKind::Postgres),
                         wardix_test::StoreLabel);

}  // namespace
