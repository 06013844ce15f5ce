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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <cstdio>
#include <filesystem>
#include <string>

#include "console/server.h"
#include "store/mensajero.h"
#include "store/uplink.h"
#include "tests/store/raw_console.h"

namespace {

using namespace dorvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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
  s.pin = "bench-pin";
  auto c = wardix::StartConsole(s);
  if (!c.ok()) {
    std::fprintf(stderr, "console: %s\n", c.error.c_str());
    std::exit(1);
  }
  httplib::Client client("127.0.0.1", c.value->port);
  auto res = client.Post("/sondas/enroll",
                         httplib::Params{{"agent", kAgent}, {"apikey", kKey}, {"pin", "bench-pin"}, {"so", "x"}});
  if (!res || res->status != 201) {
    std::fprintf(stderr, "enrolment failed\n");
    std::exit(1);
  }
  return std::move(c.value);
}

// Seconds the uplink takes to forward kRowsPerCycle rows, all of them
// accepted; 0 when any row stayed.
double TimedCycle(const UplinkSettings& settings, int port) {
  Fill(settings.db.path, kRowsPerCycle);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  StoreSemaphore sem;
  UplinkCursor cursor;
  const auto start = Clock::now();
  // Batches follow each other at once until the tables are empty.
  while (UplinkCycle(sem, settings, cursor, url, kAgent, kKey) == CycleEnd::Forwarded) {
  }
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
    keptPort = kept->port;
    // The console's server keeps every connection open; the one that closes
    // after each post is the raw stand-in.
    freshRaw = MinimalConsole(false);
    freshPort = freshRaw->port;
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

// The writer and the uplink of one agent, as Mensajero and queryDB run them
// (the pause after an empty cycle ends at the writer's next store), on the
// agent's database on disk, to the console stand-in.
struct Pipeline {
  std::string agentDir = MakeDir(std::filesystem::temp_directory_path().string(), "pipelinebench");
  std::string consoleDir = MakeDir("/dev/shm", "pipelinebench_console");
  UplinkSettings settings{{agentDir + "/dorvane.db", kBusyTimeoutMs}, kIncidentPostLimit, kOtherPostLimit};
  std::unique_ptr<wardix::Console> console;
  MessageQueues q;
  StoreSemaphore sem;
  StoreNews news;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> stored{0};
  std::atomic<int64_t> longestTurnUs{0};  // a writer's turn with messages already waiting
  sqlite3* keeper = nullptr;
  std::thread writer, uplink;

  Pipeline() {
    std::filesystem::copy_file(DORVANE_DB_FILE, settings.db.path);
    keeper = KeepWalIndexOpen(settings.db.path);
    console = EnrolledConsole(consoleDir);
    const std::string url = "http://127.0.0.1:" + std::to_string(console->port);
    writer = std::thread([this] {
      StoreWriter w{.target = settings.db};
      while (!done) {
        WaitForAny(q);
        const auto start = Clock::now();
        stored += MensajeroTurn(q, sem, w);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        if (us > longestTurnUs) longestTurnUs = us;
        AnnounceStored(news);
      }
    });
    uplink = std::thread([this, url] {
      UplinkCursor cursor;
      while (!done) {
        const uint64_t seen = StoredSoFar(news);
        UplinkTurn(sem, settings, cursor, url, kAgent, kKey, [&](CycleEnd end) {
          const auto until = Clock::now() + kUplinkPause;
          if (end == CycleEnd::Empty) {
            WaitForStored(news, seen, until);
          } else {
            std::this_thread::sleep_until(until);
          }
        });
      }
    });
  }
  ~Pipeline() {
    done = true;
    Send(q, MessageNet{"127.0.0.1", "TCP", "stop", "1"});  // wakes the writer
    writer.join();
    AnnounceStored(news);  // wakes the uplink's pause
    uplink.join();
    sqlite3_close(keeper);
    console.reset();
    std::filesystem::remove_all(agentDir);
    std::filesystem::remove_all(consoleDir);
  }
  int64_t Left() {
    sqlite3* db = nullptr;
    sqlite3_open(settings.db.path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "select count(*) from connections", -1, &st, nullptr);
    int64_t n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }
};

MessageNet Connection(int i) {
  return MessageNet{"10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256), "TCP", "curl",
                    std::to_string(1024 + i)};
}

// range(0) connection messages sent at range(1) per second (0: at once);
// the time from the first send to the last row deleted after the console
// accepted it.
void BM_ConnectionsEndToEnd(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int64_t rate = state.range(1);
  double rowsPerSec = 0, longestMs = 0;
  for (auto _ : state) {
    Pipeline p;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (rate > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
      Send(p.q, Connection(i));
    }
    while (p.stored < static_cast<uint64_t>(n) || p.Left() != 0) std::this_thread::sleep_for(2ms);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    rowsPerSec = n / secs;
    longestMs = static_cast<double>(p.longestTurnUs.load()) / 1000.0;
  }
  state.counters["rows_s"] = rowsPerSec;
  state.counters["writer_longest_turn_ms"] = longestMs;
}
BENCHMARK(BM_ConnectionsEndToEnd)
    ->ArgNames({"messages", "per_s"})
    ->Args({4000, 0})
    ->Args({4000, 4000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One connection message at a time on an idle pipeline: from the send to
// its row deleted after the console's 201 (the uplink was in its pause).
void BM_OneRowToTheConsole(benchmark::State& state) {
  Pipeline p;
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    // Let the uplink find the tables empty and start its pause.
    std::this_thread::sleep_for(300ms);
    const auto start = Clock::now();
    Send(p.q, Connection(i++));
    while (p.stored < static_cast<uint64_t>(i) || p.Left() != 0) std::this_thread::sleep_for(1ms);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    ms.push_back(secs * 1000);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["worst_ms"] = ms.back();
}
BENCHMARK(BM_OneRowToTheConsole)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
