// The whole product inside a guest: the console stand-in, an enrolled agent
// started from its fixed paths, and the console's arm and disarm commands.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "probe_support.h"

namespace dorvane::test {

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline pid_t SpawnLogged(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

using Row = std::map<std::string, std::string>;

// What a read of one table gave: every row, or the reason there are none.
struct RowsResult {
  std::vector<Row> rows;
  std::string error;  // the database, the step and SQLite's message; empty on success
};

// Rows of a table of a SQLite database (the agent's or the console's), every
// column as text.
inline RowsResult ReadRows(const std::string& db, const std::string& table, const std::string& order = "id") {
  RowsResult out;
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> h(raw, sqlite3_close);
  auto failed = [&](const char* step) {
    out.rows.clear();
    out.error = db + ": " + step + " " + table + ": " + (h ? sqlite3_errmsg(h.get()) : sqlite3_errstr(opened));
    return out;
  };
  if (opened != SQLITE_OK) return failed("open for");
  // A writer holds its lock for one short transaction: wait it out rather
  // than report it.
  sqlite3_busy_timeout(h.get(), 5000);
  sqlite3_stmt* rawSt = nullptr;
  const std::string sql = "select * from " + table + " order by " + order;
  if (sqlite3_prepare_v2(h.get(), sql.c_str(), -1, &rawSt, nullptr) != SQLITE_OK) return failed("select from");
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> st(rawSt, sqlite3_finalize);
  for (;;) {
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return failed("step through");
    Row r;
    for (int i = 0; i < sqlite3_column_count(st.get()); ++i) {
      const char* v = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), i));
      r[sqlite3_column_name(st.get(), i)] = std::string(v ? v : "", static_cast<size_t>(sqlite3_column_bytes(st.get(), i)));
    }
    out.rows.push_back(std::move(r));
  }
  return out;
}

// The rows of a table that must be readable: a database that cannot be
// opened or read fails the test instead of passing for one without rows, so
// a check that nothing was recorded cannot pass on a missing or broken file.
inline std::vector<Row> Rows(const std::string& db, const std::string& table, const std::string& order = "id") {
  RowsResult r = ReadRows(db, table, order);
  if (!r.error.empty()) ADD_FAILURE() << r.error;
  return std::move(r.rows);
}

struct Product {
  std::string dir = "/tmp/product";
  std::string consoleConfig = dir + "/console.ini";
  std::string consoleLog = dir + "/console.log";
  std::string agentLog = dir + "/agent.log";
  std::string db = "/opt/dorvane/dorvane.db";
  std::string name = "guest-host";
  std::string key;
  int port = 18080;
  // A test may run a copy from elsewhere: with exec protection armed, a
  // build tree under /tmp counts as a place for dropped programs.
  std::string consoleBin = WARDIX_CONSOLE_BIN;
  // "host:port" of a console already running outside the guest (see
  // run-in-vm --host-port); empty: Start runs one in the guest at `port`.
  std::string consoleAt;
  pid_t console = -1, agent = -1;

  // Starts the console and returns once it answers, so that an agent started
  // next finds it listening instead of logging a failed first post.
  std::string StartConsole() {
    console = SpawnLogged({consoleBin, "serve", "--config", consoleConfig}, consoleLog);
    httplib::Client c("127.0.0.1", port);
    if (!WaitFor([&] { return static_cast<bool>(c.Get("/")); }, std::chrono::seconds(20)))
      return "console did not start: " + ReadFile(consoleLog);
    return {};
  }

  // Starts the console, enrols, writes the agent's settings (the caller's
  // switches and lists after the console link, and the container switch as
  // delivered unless the caller sets it) and starts the agent.
  // Returns once every line of startLines is in the agent's log.
  std::string Start(const std::string& settings, const std::vector<std::string>& startLines) {
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories("/opt/dorvane");
    std::string host = "127.0.0.1";
    int at = port;
    if (consoleAt.empty()) {
      std::ofstream(consoleConfig) << "listen=127.0.0.1\nport=" << port << "\ndb=" << dir
                                   << "/console.db\npin=guest-pin\n";
      if (auto err = StartConsole(); !err.empty()) return err;
    } else {
      const size_t colon = consoleAt.rfind(':');
      host = consoleAt.substr(0, colon);
      at = colon == std::string::npos ? 0 : std::atoi(consoleAt.c_str() + colon + 1);
      if (at <= 0) return "console address " + consoleAt + ": expected host:port";
    }
    httplib::Client c(host, at);
    key = "k" + std::to_string(getpid()) + "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz";
    int status = 0;
    WaitFor([&] {
      auto r = c.Post("/sondas/enroll", httplib::Params{{"agent", name}, {"apikey", key}, {"pin", "guest-pin"}, {"so", "guest"}});
      if (r) status = r->status;
      return static_cast<bool>(r);
    }, std::chrono::seconds(20));
    if (status != 201) return "enrolment failed (" + std::to_string(status) + "): " + ReadFile(consoleLog);
    std::ofstream("/opt/dorvane/securitydb") << "apiurl=http://" << host << ":" << at << "\nname=" << name
                                             << "\nkey=" << key << "\n"
                                             << (settings.find("docker=") == std::string::npos ? "docker=1\n" : "")
                                             << settings;
    std::filesystem::copy_file(DORVANE_DB_FILE, db, std::filesystem::copy_options::overwrite_existing);
    agent = SpawnLogged({DORVANE_BIN}, agentLog);
    return AwaitStartLines(startLines);
  }

  // Incidents as the console holds them, with the agent's column names.
  std::vector<Row> ConsoleIncidents() {
    std::vector<Row> rows = Rows(dir + "/console.db", "incidents");
    for (auto& r : rows) r["itext"] = r["name"];
    return rows;
  }

  int Console(const std::string& verb) {
    // A console outside the guest is run by whoever started it, who reads
    // the guest's output: this line asks it to run the command.
    if (!consoleAt.empty()) {
      std::printf("console-verb: %s %s\n", verb.c_str(), name.c_str());
      std::fflush(stdout);
      return 0;
    }
    return RunWait({consoleBin, verb, name, "--config", consoleConfig});
  }

  // Arms through the console and waits until the agent says so and every
  // monitor's copy has had its 4-second sync.
  std::string Arm() {
    // The line is logged at every change, so arming again waits for a new one.
    auto armedLines = [&] {
      std::string log = ReadFile(agentLog);
      size_t n = 0;
      for (size_t at = log.find("Agent Armed\n"); at != std::string::npos; at = log.find("Agent Armed\n", at + 1)) ++n;
      return n;
    };
    const size_t before = armedLines();
    if (Console("arm") != 0) return "console arm failed";
    if (!WaitFor([&] { return armedLines() > before; }, std::chrono::seconds(30))) {
      return "agent not armed: " + ReadFile(agentLog);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    return {};
  }

  // Processes the agent protects cannot be killed by the test while it is
  // armed; they are ended after the agent.
  std::vector<pid_t> protectedPids;

  // The production way: the console, then the delivered files installed by
  // the installer from their directory, settings edited as an administrator
  // would (each "key=value" line of `edits` replaces that key's line), and
  // enrolment, which starts the service. The guest's /etc is read-only and
  // runs no systemd: the unit goes to a scratch /etc/systemd/system and a
  // systemctl stand-in on the installer's PATH starts the agent on
  // "start tembra" as the unit would, logging to agentLog and agentOut and
  // leaving the exit status in agentStatus. The shared key is the one the
  // installer made and printed.
  std::string binDir = dir + "/bin";
  std::string agentOut = dir + "/agent.out";
  std::string agentPidFile = dir + "/agent.pid";
  std::string agentStatus = dir + "/agent.status";
  std::string installerOut = dir + "/installer.out";
  bool unitDirMounted = false;

  std::string Install(const std::string& delivered, const std::string& edits,
                      const std::vector<std::string>& startLines) {
    std::filesystem::create_directories(binDir);
    if (::mount("tmpfs", "/etc/systemd/system", "tmpfs", 0, "mode=0755") != 0)
      return std::string("scratch unit directory: ") + std::strerror(errno);
    unitDirMounted = true;
    std::ofstream(binDir + "/systemctl")
        << "#!/bin/sh\necho \"systemctl $*\" >>" << dir << "/systemctl.log\n"
        << "if [ \"$*\" = \"start tembra\" ]; then\n"
        << "  setsid sh -c '/opt/dorvane/Dorvane >" << agentOut << " 2>" << agentLog << " &\n"
        << "    echo $! >" << agentPidFile << "; wait $!; echo $? >" << agentStatus << "' </dev/null >/dev/null 2>&1 &\n"
        << "fi\n";
    ::chmod((binDir + "/systemctl").c_str(), 0755);
    std::filesystem::create_directories(dir);
    std::ofstream(consoleConfig) << "listen=127.0.0.1\nport=" << port << "\ndb=" << dir
                                 << "/console.db\npin=guest-pin\n";
    if (auto err = StartConsole(); !err.empty()) return err;
    auto installer = [&](const std::string& args) {
      return RunWait({"/bin/sh", "-c", "cd '" + delivered + "' && PATH=" + binDir + ":$PATH ./installer " + args +
                                           " >>" + installerOut + " 2>&1"});
    };
    if (int rc = installer("--install"); rc != 0)
      return "installer --install: " + std::to_string(rc) + "\n" + ReadFile(installerOut);
    std::string text = ReadFile("/opt/dorvane/securitydb");
    std::istringstream lines(edits);
    for (std::string line; std::getline(lines, line);) {
      std::string k = line.substr(0, line.find('=')) + "=";
      size_t at = text.starts_with(k) ? 0 : text.find("\n" + k);
      if (at == std::string::npos) return "no setting " + k + " in the delivered file";
      if (at != 0) ++at;
      text.replace(at, text.find('\n', at) - at, line);
    }
    std::ofstream("/opt/dorvane/securitydb") << text;
    if (int rc = installer("--enroll -c http://127.0.0.1:" + std::to_string(port) + " -p guest-pin -a " + name +
                           " -s guest");
        rc != 0)
      return "installer --enroll: " + std::to_string(rc) + "\n" + ReadFile(installerOut);
    const std::string notice = "Execute this command: touch /tmp/";
    std::string out = ReadFile(installerOut);
    size_t at = out.find(notice);
    if (at == std::string::npos) return "no emergency notice: " + out;
    key = out.substr(at + notice.size(), out.find('\n', at) - at - notice.size());
    return AwaitService(startLines);
  }

  // Waits until the agent's log holds its banner and every line of
  // startLines: the monitors a test needs are then attached.
  std::string AwaitStartLines(const std::vector<std::string>& startLines) {
    auto started = [&] {
      std::string log = ReadFile(agentLog);
      for (const auto& l : startLines)
        if (log.find(l) == std::string::npos) return false;
      return log.find("Tembra Wardix v1") != std::string::npos;
    };
    if (!WaitFor(started, std::chrono::seconds(120))) return "agent did not start: " + ReadFile(agentLog);
    return {};
  }

  // The service as the stand-in started it: its pid, once every line of
  // startLines is in its log.
  std::string AwaitService(const std::vector<std::string>& startLines) {
    if (!WaitFor([&] { return !ReadFile(agentPidFile).empty(); }, std::chrono::seconds(20)))
      return "service not started: " + ReadFile(dir + "/systemctl.log");
    agent = std::stoi(ReadFile(agentPidFile));
    return AwaitStartLines(startLines);
  }

  // "systemctl start tembra" again, as an administrator or the unit's
  // restart would.
  std::string StartService(const std::vector<std::string>& startLines) {
    // The old logs go first: the pid file can appear before the new agent's
    // redirections have emptied them.
    for (const auto& f : {agentPidFile, agentStatus, agentLog, agentOut}) std::filesystem::remove(f);
    if (RunWait({binDir + "/systemctl", "start", "tembra"}) != 0) return "systemctl stand-in failed";
    return AwaitService(startLines);
  }

  // Exit status of the service's agent, or -1 while it runs.
  int ServiceStatus() {
    std::string s = ReadFile(agentStatus);
    return s.empty() ? -1 : std::stoi(s);
  }

  ~Product() {
    if (agent > 0) Reap(agent);
    for (pid_t p : protectedPids) Reap(p);
    if (console > 0) Reap(console);
    if (unitDirMounted) ::umount2("/etc/systemd/system", MNT_DETACH);
  }
};

// A deployment's console runs on another machine; in a guest it would take
// the CPUs a timed loop is measured on while it takes the agent's posts. It
// is held still for the loop (the posts wait well inside their time limit)
// and goes on afterwards.
struct ConsoleHeld {
  pid_t pid;
  explicit ConsoleHeld(const Product& p) : pid(p.console) {
    if (pid > 0) ::kill(pid, SIGSTOP);
  }
  ~ConsoleHeld() {
    if (pid > 0) ::kill(pid, SIGCONT);
  }
  ConsoleHeld(const ConsoleHeld&) = delete;
  ConsoleHeld& operator=(const ConsoleHeld&) = delete;
};

// Rows of a table wherever they are: still in the agent's database, or
// already forwarded by the uplink to the console. A row the console accepted
// and the agent has not deleted yet is in both and counts once; equal rows
// within one database each count, so a record filed twice shows twice. The
// console keeps the agent's columns under the same names (an incident's title
// as name) and the uplink drops NULs from texts on the way, so a forwarded
// row is the local one with its NULs dropped, whatever the console adds.
inline std::vector<Row> Everywhere(Product& p, const std::string& table) {
  // The agent's first: the console stores a row before the agent deletes
  // it, so one forwarded between the two reads is in both, never in neither.
  std::vector<Row> local = Rows(p.db, table);
  std::vector<Row> all = Rows(p.dir + "/console.db", table);
  if (table == "incidents")
    for (Row& r : all) r["itext"] = r["name"];
  if (local.empty()) return all;
  std::vector<std::string> columns;
  for (const auto& [col, unused] : local[0])
    if (col != "id") columns.push_back(col);
  auto key = [&](Row& r) {
    std::string k;
    for (const std::string& col : columns) {
      std::string v = r[col];
      std::erase(v, '\0');
      k += v + '\x1f';
    }
    return k;
  };
  std::multiset<std::string> forwarded;
  for (Row& r : all) forwarded.insert(key(r));
  for (Row& r : local) {
    auto it = forwarded.find(key(r));
    if (it != forwarded.end())
      forwarded.erase(it);
    else
      all.push_back(std::move(r));
  }
  return all;
}

inline std::vector<Row> AllIncidents(Product& p) { return Everywhere(p, "incidents"); }

// Waits for the incident titled itext and returns the only one.
inline Row OneIncident(Product& p, const std::string& itext) {
  std::vector<Row> hits;
  auto collect = [&] {
    hits.clear();
    for (auto& r : AllIncidents(p))
      if (r["itext"] == itext) hits.push_back(r);
    return !hits.empty();
  };
  WaitFor(collect, std::chrono::seconds(15));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  collect();
  EXPECT_EQ(hits.size(), 1u) << "incidents titled " << itext << "\n" << ReadFile(p.agentLog);
  return hits.empty() ? Row{} : hits[0];
}

// Every incident column holds what `want` says, or the empty text.
inline void ExpectOnlyThese(Row& r, const std::map<std::string, std::string>& want) {
  for (const char* col : {"command", "parcommand", "pid", "parpid", "username", "integrity", "itext",
                          "audit", "preload", "modulepath", "modulestring", "filetouched", "dirfile",
                          "libloaded", "binstring", "preloadstring", "auditstring"}) {
    auto it = want.find(col);
    EXPECT_EQ(r[col], it == want.end() ? "" : it->second) << col;
  }
  EXPECT_GT(std::stoll(r["time"]), 1700000000LL);
}

}  // namespace dorvane::test
