// How many command rows one uplink cycle forwards per second: every post on
// the one kept-alive connection of the cycle, against a console that closes
// the connection after each answer so that every row pays for a new
// connection. Both are measured in every iteration, side by side. The
// console is the stand-in (console:0), which verifies and stores every
// record, or a minimal console that answers 201 at once (console:1), which
// leaves the uplink's own cost.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "console/server.h"
#include "store/uplink.h"
#include "tests/store/raw_console.h"

namespace {

using namespace dorvane;
using Clock = std::chrono::steady_clock;

constexpr const char* kAgent = "bench-01";
const std::string kKey(100, 'k');
constexpr int kRowsPerCycle = 1000;

std::string MakeDir(const std::string& parent, const char* stem) {
  std::string t = parent + "/" + stem + "_XXXXXX";
  if (::mkdtemp(t.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return t;
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// n command rows as the store writer would have left them.
void Fill(const std::string& path, int n) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  Exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "insert into commands(time, command, parcommand, pid, parpid, username) "
                     "values(1700000000, '/usr/bin/curl', '/usr/bin/bash', ?, '48200', 'www-data')",
                     -1, &st, nullptr);
  for (int i = 0; i < n; ++i) {
    sqlite3_bind_text(st, 1, std::to_string(48213 + i).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  Exec(db, "COMMIT");
  sqlite3_close(db);
}

int64_t Remaining(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "select count(*) from commands", -1, &st, nullptr);
  sqlite3_step(st);
  const int64_t n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

std::unique_ptr<wardix::Console> EnrolledConsole(const std::string& dir) {
  wardix::Settings s;
  s.db = dir + "/console.db";
  s.port = 0;
  s.pin = "bench";
  auto c = wardix::StartConsole(s);
  if (!c.ok()) {
    std::fprintf(stderr, "console: %s\n", c.error.c_str());
    std::exit(1);
  }
  httplib::Client client("127.0.0.1", c.value->port);
  auto res = client.Post("/sondas/enroll",
                         httplib::Params{{"agent", kAgent}, {"apikey", kKey}, {"pin", "bench"}, {"so", "x"}});
  if (!res || res->status != 201) {
    std::fprintf(stderr, "enrolment failed\n");
    std::exit(1);
  }
  return std::move(c.value);
}

// Seconds one cycle takes to forward kRowsPerCycle rows, all of them
// accepted; 0 when any row stayed.
double TimedCycle(const UplinkSettings& settings, int port) {
  Fill(settings.db.path, kRowsPerCycle);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const auto start = Clock::now();
  UplinkCycle(settings, url, kAgent, kKey);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return Remaining(settings.db.path) == 0 ? secs : 0;
}

// A console that answers 201 at once, keeping the connection or closing it.
std::unique_ptr<rawconsole::RawConsole> MinimalConsole(bool keepAlive) {
  return std::make_unique<rawconsole::RawConsole>([keepAlive](const rawconsole::Request&, int) {
    if (keepAlive) return rawconsole::Status(201, "Created");
    return rawconsole::Answer{"HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true};
  });
}

void BM_UplinkCommandRows(benchmark::State& state) {
  const bool standIn = state.range(0) == 0;
  // The agent's database on disk, like the real one; the stand-in's stores
  // in memory, since their disk is not what is measured here.
  const std::string agentDir = MakeDir(std::filesystem::temp_directory_path().string(), "uplinkbench");
  const std::string keptDir = MakeDir("/dev/shm", "uplinkbench_console");
  const std::string freshDir = MakeDir("/dev/shm", "uplinkbench_console");
  const UplinkSettings settings{
      {agentDir + "/dorvane.db", kBusyTimeoutMs}, kIncidentPostLimit, kOtherPostLimit};
  std::filesystem::copy_file(DORVANE_DB_FILE, settings.db.path);
  std::unique_ptr<wardix::Console> kept, fresh;
  std::unique_ptr<rawconsole::RawConsole> keptRaw, freshRaw;
  int keptPort, freshPort;
  if (standIn) {
    kept = EnrolledConsole(keptDir);
    fresh = EnrolledConsole(freshDir);
    // This one answers every post with "Connection: close". Set before the
    // first post reaches it.
    fresh->http->set_keep_alive_max_count(1);
    keptPort = kept->port;
    freshPort = fresh->port;
  } else {
    keptRaw = MinimalConsole(true);
    freshRaw = MinimalConsole(false);
    keptPort = keptRaw->port;
    freshPort = freshRaw->port;
  }

  double keptSecs = 0, freshSecs = 0;
  for (auto _ : state) {
    const double k = TimedCycle(settings, keptPort);
    const double f = TimedCycle(settings, freshPort);
    if (k == 0 || f == 0) {
      state.SkipWithError("rows were left behind");
      break;
    }
    state.SetIterationTime(k);
    keptSecs += k;
    freshSecs += f;
  }
  const double rows = static_cast<double>(state.iterations()) * kRowsPerCycle;
  state.counters["keepalive_rows_s"] = rows / keptSecs;
  state.counters["newconn_rows_s"] = rows / freshSecs;
  state.counters["keepalive_vs_newconn"] = freshSecs / keptSecs;
  if (!standIn) {
    state.counters["connections_keepalive"] = keptRaw->Connections();
    state.counters["connections_newconn"] = freshRaw->Connections();
  }
  state.SetItemsProcessed(static_cast<int64_t>(rows));

  kept.reset();
  fresh.reset();
  keptRaw.reset();
  freshRaw.reset();
  std::filesystem::remove_all(agentDir);
  std::filesystem::remove_all(keptDir);
  std::filesystem::remove_all(freshDir);
}
BENCHMARK(BM_UplinkCommandRows)
    ->ArgName("console")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
