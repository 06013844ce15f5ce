// The real agent binary, run in a private mount namespace with a tmpfs on
// /opt so its fixed configuration path can be fed without touching the host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/hmac.h"
#include "console/server.h"
#include "store/mensajero.h"
#include "store/querystatus.h"

extern char** environ;

namespace dorvane {
namespace {

using namespace std::chrono_literals;

struct Agent {
  pid_t pid = -1;
  std::thread outReader, errReader;
  std::mutex mu;
  std::condition_variable changed;
  std::string out, err;
  std::optional<int> status;

  // config: contents of /opt/dorvane/securitydb, or nullopt for no file.
  // db: the file put in place as /opt/dorvane/dorvane.db along with it, as
  // the installer does; the uplink reads it from the start.
  // setup: shell commands run in the agent's mount namespace before it starts,
  // each ending in "&& ".
  explicit Agent(const std::optional<std::string>& config, const std::string& db = DORVANE_DB_FILE,
                 const std::string& setup = "") {
    std::string dir = std::filesystem::temp_directory_path() / ("agent_test_XXXXXX");
    char* made = ::mkdtemp(dir.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    std::string copy;
    if (config) {
      std::ofstream(dir + "/securitydb") << *config;
      copy = "cp " + dir + "/securitydb /opt/dorvane/ && cp " + db + " /opt/dorvane/dorvane.db && ";
    }
    std::string script = "mount -t tmpfs tmpfs /opt && mkdir /opt/dorvane && " + setup + copy +
                         "exec " DORVANE_BIN;
    int o[2], e[2];
    if (::pipe2(o, O_CLOEXEC) || ::pipe2(e, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    const char* argv[] = {"unshare", "--mount", "sh", "-c", script.c_str(), nullptr};
    int rc = posix_spawnp(&pid, "unshare", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(o[1]);
    ::close(e[1]);
    if (rc != 0) throw std::runtime_error("cannot start unshare");
    outReader = std::thread([this, fd = o[0]] { Pump(fd, out); });
    errReader = std::thread([this, fd = e[0]] { Pump(fd, err); });
  }
  ~Agent() {
    if (!status) {
      ::kill(pid, SIGKILL);
      Wait(10s);
    }
    Drain();
  }
  // The pipes close when the process ends; after that the texts are complete.
  void Drain() {
    if (outReader.joinable()) outReader.join();
    if (errReader.joinable()) errReader.join();
  }
  void Pump(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard l(mu);
      into.append(buf, static_cast<size_t>(n));
      changed.notify_all();
    }
    ::close(fd);
  }
  bool WaitForErr(const std::string& text, std::chrono::seconds limit) {
    std::unique_lock l(mu);
    return changed.wait_for(l, limit, [&] { return err.find(text) != std::string::npos; });
  }
  bool WaitForOut(const std::function<bool(const std::string&)>& done, std::chrono::seconds limit) {
    std::unique_lock l(mu);
    return changed.wait_for(l, limit, [&] { return done(out); });
  }
  // Exit status, or nullopt when the process outlived the limit.
  std::optional<int> Wait(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        Drain();
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  std::string Out() {
    std::lock_guard l(mu);
    return out;
  }
  std::string Err() {
    std::lock_guard l(mu);
    return err;
  }
};

std::string UniqueKey() {
  return "agenttest" + std::to_string(::getpid()) + NewNonce();
}

const char* kBanner = "Tembra Wardix v1 20240326\n";

TEST(AgentBinary, MissingConfigurationExitsOne) {
  Agent a(std::nullopt);
  EXPECT_EQ(a.Wait(30s), 1);
  EXPECT_EQ(a.Out(), "Fail to read file: open /opt/dorvane/securitydb: No such file or directory");
}

TEST(AgentBinary, SigtermEndsWithZero) {
  Agent a("apiurl=http://127.0.0.1:9\nname=t\nkey=" + UniqueKey() + "\n");
  ASSERT_TRUE(a.WaitForErr(kBanner, 30s)) << a.Err();
  ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
  EXPECT_EQ(a.Wait(10s), 0);
  EXPECT_EQ(a.Out(), "Tembra Shutdown");
  // The pipeline's counters are the log's last line.
  std::regex last(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d counters: .*; queued incidents=0 commands=\d+ connections=0; )"
                  R"(stored incidents=0 commands=\d+ connections=0; forwarded incidents=0 commands=0 connections=0)"
                  R"(; lost at stop incidents=0 commands=0 connections=0\n$)");
  EXPECT_TRUE(std::regex_search(a.Err(), last)) << a.Err();
}

// A dlopen watch on a file that cannot be probed would protect nothing while
// seeming to run, so the agent ends.
TEST(AgentBinary, UnusableDlopenfileEndsTheAgent) {
  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"/nonexistent/libc.so.6", "opening executable: "},
      {"", "opening executable: "},
      {"/bin/true", "creating uretprobe: "},  // no dlopen symbol
  };
  for (const auto& c : cases) {
    Agent a("apiurl=http://127.0.0.1:9\nname=t\nkey=" + UniqueKey() +
            "\ndllprotection=1\ndlopenfile=" + c.file + "\n");
    EXPECT_EQ(a.Wait(60s), 1) << c.file;
    EXPECT_NE(a.Err().find(c.message), std::string::npos) << c.file << "\n" << a.Err();
    EXPECT_EQ(a.Err().find("Dlopen protection Running"), std::string::npos) << c.file;
  }
}

// A package database that lists nothing (here an empty dpkg status file)
// would make every program unowned, and armed, every program start would be
// killed: the agent ends before any protection starts.
TEST(AgentBinary, AnEmptyPackageListEndsTheAgentBeforeAnyProtection) {
  Agent a("apiurl=http://127.0.0.1:9\nname=t\nkey=" + UniqueKey() + "\nexecprotection=1\n", DORVANE_DB_FILE,
          "mount -t tmpfs tmpfs /var/lib/dpkg && touch /var/lib/dpkg/status && ");
  EXPECT_EQ(a.Wait(60s), 1) << a.Err();
  EXPECT_NE(a.Err().find("package inventory failed: it listed no file: without the installed-files list every "
                         "program counts as unowned\n"),
            std::string::npos)
      << a.Err();
  EXPECT_EQ(a.Err().find(" Running\n"), std::string::npos) << a.Err();
}

TEST(AgentBinary, EmptyKeyMeansTheMarkerIsTmpItself) {
  Agent a("apiurl=http://127.0.0.1:9\nname=t\nkey=\n");
  EXPECT_EQ(a.Wait(60s), 0);
  EXPECT_EQ(a.Out(), "Emergency shutdown\n");
  EXPECT_NE(a.Err().find(kBanner), std::string::npos) << a.Err();
}

TEST(AgentBinary, MarkerCreatedWhileRunningStopsItWithinAPass) {
  std::string key = UniqueKey();
  Agent a("apiurl=http://127.0.0.1:9\nname=t\nkey=" + key + "\n");
  ASSERT_TRUE(a.WaitForErr(kBanner, 30s)) << a.Err();
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(a.Wait(0s).has_value()) << "ended before the marker existed: " << a.Out();
  std::string marker = "/tmp/" + key;
  std::ofstream(marker).put('x');
  auto rc = a.Wait(45s);  // the first pass waits for the inventory, slow under emulation
  std::filesystem::remove(marker);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(a.Out(), "Emergency shutdown\n");
}

TEST(AgentBinary, ArmsAndDisarmsOnSignedAnswersOnly) {
  std::string key = UniqueKey();
  std::atomic<int> phase{0};  // 0: forged Armed, 1: signed Armed, 2: signed Disarmed
  httplib::Server console;
  console.Get(R"(/sondas/action/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string nonce = req.get_header_value("Nonce");
    std::string word = phase.load() == 2 ? "Disarmed" : "Armed";
    std::string mac = phase.load() == 0 ? HmacHex("wrong", nonce + word) : HmacHex(key, nonce + word);
    res.set_content(R"({"action":")" + word + "-" + mac + R"("})", "application/json");
  });
  int port = console.bind_to_any_port("127.0.0.1");
  std::thread server([&] { console.listen_after_bind(); });
  while (!console.is_running()) std::this_thread::sleep_for(1ms);

  Agent a("apiurl=http://127.0.0.1:" + std::to_string(port) + "\nname=t\nkey=" + key + "\n");
  ASSERT_TRUE(a.WaitForErr(kBanner, 30s)) << a.Err();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(a.Err().find("Agent Armed"), std::string::npos) << "a forged answer armed the agent";
  phase = 1;
  EXPECT_TRUE(a.WaitForErr("Agent Armed\n", 45s)) << a.Err();
  phase = 2;
  EXPECT_TRUE(a.WaitForErr("Agent Disarmed\n", 45s)) << a.Err();
  ::kill(a.pid, SIGTERM);
  EXPECT_EQ(a.Wait(10s), 0);
  console.stop();
  server.join();
}

// A copy of the prepared database holding one row per table.
struct FilledDb {
  std::string dir, path;
  FilledDb() {
    dir = std::filesystem::temp_directory_path() / "agent_db_XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = dir + "/dorvane.db";
    std::filesystem::copy_file(DORVANE_DB_FILE, path);
    const StoreTarget t{path, 1000};
    MessageIncident inc;
    inc.command = "/tmp/x <y> & z";
    inc.pid = "4242";
    inc.itext = "Command Execution";
    StoreMessage(t, inc, 1700000001);
    StoreMessage(t, MessageCMD{"curl", "bash", "4243", "4242", "root"}, 1700000002);
    StoreMessage(t, MessageNet{"10.1.2.3", "TCP", "curl", "443"}, 1700000003);
  }
  ~FilledDb() { std::filesystem::remove_all(dir); }
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Rows left in a table of the database the agent sees at the fixed path, in
// its own mount namespace and under its own root (-r: a process may have
// another root than its mount namespace's); -1 when unreadable. Through /proc/<pid>/root SQLite would
// resolve the link and open the test's own /opt instead.
int LocalRows(pid_t agent, const std::string& table) {
  const std::string cmd =
      "nsenter -t " + std::to_string(agent) +
      " -m -r sqlite3 -cmd '.timeout 5000' /opt/dorvane/dorvane.db 'select count(*) from " + table + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[128] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  if (::pclose(p) != 0 || n == 0) return -1;
  const std::string text(buf, n);
  return text.find_first_not_of("0123456789\n") == std::string::npos ? std::stoi(text) : -1;
}

// The uplink's first cycle runs at start, before the store writer takes the
// store semaphore to wait for its first message, so rows already in the
// database leave at once.
TEST(AgentBinary, RowsFoundAtStartReachTheConsoleAndLeaveTheDatabase) {
  std::string made = std::filesystem::temp_directory_path() / "agent_console_XXXXXX";
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  wardix::Settings cs;
  cs.db = made + "/console.db";
  cs.port = 0;
  cs.pin = "guest-pin";
  auto console = wardix::StartConsole(cs);
  ASSERT_TRUE(console.ok()) << console.error;
  const std::string key = UniqueKey();
  httplib::Client c("127.0.0.1", console.value->port);
  auto enrolled = c.Post("/sondas/enroll",
                         httplib::Params{{"agent", "t"}, {"apikey", key}, {"pin", "guest-pin"}, {"so", "x"}});
  ASSERT_TRUE(enrolled && enrolled->status == 201);

  FilledDb db;
  Agent a("apiurl=http://127.0.0.1:" + std::to_string(console.value->port) + "\nname=t\nkey=" + key + "\n",
          db.path);
  auto received = [&](wardix::RecordKind kind) {
    auto store = wardix::ConnectStore(cs.db);
    std::vector<wardix::StoredRecord> rows;
    if (store.ok())
      wardix::ForEachRecord(store.value.get(), kind,
                            [&](const wardix::StoredRecord& r) { rows.push_back(r); });
    return rows;
  };
  auto all = [&] {
    return received(wardix::RecordKind::Incident).size() == 1 &&
           received(wardix::RecordKind::Command).size() == 1 &&
           received(wardix::RecordKind::Connection).size() == 1;
  };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!all() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(all()) << a.Out() << a.Err();
  // Field order of the incident record: agent, time, command, ...
  auto inc = received(wardix::RecordKind::Incident)[0].values;
  EXPECT_EQ(inc[0], "t");
  EXPECT_EQ(inc[1], "1700000001");
  EXPECT_EQ(inc[2], "/tmp/x <y> & z");
  deadline = std::chrono::steady_clock::now() + 20s;
  auto emptied = [&] {
    return LocalRows(a.pid, "incidents") == 0 && LocalRows(a.pid, "commands") == 0 &&
           LocalRows(a.pid, "connections") == 0;
  };
  while (!emptied() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(emptied());
  ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
  EXPECT_EQ(a.Wait(10s), 0);
  EXPECT_EQ(a.Out(), "Tembra Shutdown") << "no connection failure expected";
  console.value.reset();
  std::filesystem::remove_all(made);
}

TEST(AgentBinary, AnUnreachableConsoleIsOneStdoutLinePerTableAndTheRowsStay) {
  FilledDb db;
  Agent a("apiurl=http://127.0.0.1:9\nname=t\nkey=" + UniqueKey() + "\n", db.path);
  ASSERT_TRUE(a.WaitForOut([](const std::string& out) { return Count(out, "\n") >= 3; }, 60s))
      << a.Out() << a.Err();
  EXPECT_EQ(LocalRows(a.pid, "incidents"), 1);
  EXPECT_EQ(LocalRows(a.pid, "commands"), 1);
  EXPECT_EQ(LocalRows(a.pid, "connections"), 1);
  ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
  EXPECT_EQ(a.Wait(10s), 0);
  const std::string out = a.Out();
  // One line per table and cycle. A slow guest may fit further cycles in, and
  // SIGTERM can land in the middle of one, so only the first cycle's three
  // lines are certain.
  EXPECT_GE(Count(out, "Connection FAIL  "), 3u) << out;
  EXPECT_TRUE(out.rfind("Connection FAIL  ", 0) == 0) << out;
  EXPECT_TRUE(out.ends_with("\nTembra Shutdown")) << out;
}

}  // namespace
}  // namespace dorvane
