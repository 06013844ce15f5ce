// Scenario for the guest kernels: the real agent with exec protection,
// disarmed, while this program execs /bin/true as fast as it can. Reports
// the exec rate, the command records the agent stored for those execs, and
// the agent's lost-sample lines. The console is unreachable, so stored rows
// stay in the agent's database.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every invariant the figures rely on that broke, each once: a run with one
// prints its figures and ends non-zero.
std::vector<std::string> broken;

void Broke(const std::string& what) {
  if (std::find(broken.begin(), broken.end(), what) != broken.end()) return;
  std::fprintf(stderr, "BROKEN: %s\n", what.c_str());
  broken.push_back(what);
}

// A count that cannot be read is a broken run, not a zero.
long long Count(const char* sql) {
  const char* path = "/opt/dorvane/dorvane.db";
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path, &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  if (opened != SQLITE_OK) {
    Broke(std::string(path) + ": open: " + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(opened)));
    return 0;
  }
  sqlite3_busy_timeout(db.get(), 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql, -1, &st, nullptr) != SQLITE_OK) {
    Broke(std::string(path) + ": " + sql + ": " + sqlite3_errmsg(db.get()));
    return 0;
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(st, sqlite3_finalize);
  if (sqlite3_step(st) != SQLITE_ROW) {
    Broke(std::string(path) + ": " + sql + ": " + sqlite3_errmsg(db.get()));
    return 0;
  }
  return sqlite3_column_int64(st, 0);
}

// Ends the loop's child and tells whether /bin/true ended as it should.
void Reaped(pid_t p) {
  int st = 0;
  if (waitpid(p, &st, 0) != p || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
    Broke("/bin/true in the loop did not end with 0 (wait status " + std::to_string(st) + ")");
}

int Verdict() {
  if (broken.empty()) return 0;
  std::fprintf(stderr, "%zu invariant(s) broke; the figures above are not to be trusted\n", broken.size());
  return 1;
}

long long TrueRows() { return Count("select count(*) from commands where command like '/usr/bin/true%'"); }

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  // "baseline": the same loop without the agent, for the side-by-side ratio.
  bool baseline = argc > 2 && std::string(argv[2]) == "baseline";
  if (baseline) {
    char* trueArgv[] = {const_cast<char*>("/bin/true"), nullptr};
    long long execs = 0;
    auto start = Clock::now();
    while (Clock::now() < start + std::chrono::seconds(seconds)) {
      pid_t p = -1;
      if (int rc = posix_spawn(&p, "/bin/true", nullptr, nullptr, trueArgv, environ); rc != 0) {
        Broke(std::string("posix_spawn of /bin/true: ") + std::strerror(rc));
        break;
      }
      Reaped(p);
      ++execs;
    }
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("baseline, no agent: %lld execs of /bin/true in %.2f s (%.0f/s)\n", execs, took, execs / took);
    return Verdict();
  }
  std::filesystem::create_directories("/opt/dorvane");
  std::filesystem::create_directories("/tmp/exec-rate");
  std::ofstream("/opt/dorvane/securitydb") << "apiurl=http://127.0.0.1:9\nname=bench\nkey="
                                           << std::string(100, 'k') << "\nexecprotection=1\n";
  std::filesystem::copy_file(DORVANE_DB_FILE, "/opt/dorvane/dorvane.db",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string log = "/tmp/exec-rate/agent.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  char* agentArgv[] = {const_cast<char*>(DORVANE_BIN), nullptr};
  pid_t agent = -1;
  if (posix_spawn(&agent, DORVANE_BIN, &fa, nullptr, agentArgv, environ) != 0) return 1;
  auto until = Clock::now() + std::chrono::seconds(180);
  while (ReadFile(log).find("Exec protection Running") == std::string::npos) {
    if (Clock::now() > until) {
      std::fprintf(stderr, "agent did not start:\n%s", ReadFile(log).c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  long long before = TrueRows();

  char* trueArgv[] = {const_cast<char*>("/bin/true"), nullptr};
  long long execs = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    pid_t p = -1;
    if (int rc = posix_spawn(&p, "/bin/true", nullptr, nullptr, trueArgv, environ); rc != 0) {
      Broke(std::string("posix_spawn of /bin/true: ") + std::strerror(rc));
      break;
    }
    Reaped(p);
    ++execs;
  }
  double took = std::chrono::duration<double>(Clock::now() - start).count();

  // Let the agent drain its rings and store what it filed.
  long long last = -1, now = TrueRows();
  auto drainStart = Clock::now();
  while (now != last && Clock::now() - drainStart < std::chrono::seconds(120)) {
    last = now;
    std::this_thread::sleep_for(std::chrono::seconds(4));
    now = TrueRows();
  }
  double drained = std::chrono::duration<double>(Clock::now() - drainStart).count();
  kill(agent, SIGTERM);
  int agentStatus = 0;
  if (waitpid(agent, &agentStatus, 0) != agent || !WIFEXITED(agentStatus) || WEXITSTATUS(agentStatus) != 0)
    Broke("the agent did not end with 0 on SIGTERM (wait status " + std::to_string(agentStatus) + ")");

  std::string text = ReadFile(log);
  std::regex lost(R"(perf event ring buffer full \(exe\), dropped (\d+) samples)");
  long long lostLines = 0, lostSamples = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), lost), e; it != e; ++it) {
    ++lostLines;
    lostSamples += std::stoll((*it)[1]);
  }
  long long rows = now - before;
  // A start that ended before its investigation leaves no row, so fewer rows
  // than execs is what the figure measures; none at all, or more, is a fault.
  if (rows <= 0 || rows > execs)
    Broke(std::to_string(rows) + " command rows stored for " + std::to_string(execs) + " execs");
  std::printf("execs of /bin/true: %lld in %.2f s (%.0f/s)\n", execs, took, execs / took);
  std::printf("command records stored for them: %lld (%.1f/s of the loop; %.1f%% of the execs), drained in %.0f s more\n",
              rows, rows / took, 100.0 * static_cast<double>(rows) / static_cast<double>(execs), drained);
  std::printf("lost-sample lines (exe): %lld, samples dropped: %lld\n", lostLines, lostSamples);
  for (std::sregex_iterator it(text.begin(), text.end(), lost), e; it != e && lostLines <= 5; ++it)
    std::printf("  %s\n", it->str().c_str());
  return Verdict();
}
