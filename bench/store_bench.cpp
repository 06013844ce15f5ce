// The store writer's rate, one new connection and one transaction per
// message, against the most a single open connection can do with one
// transaction per insert; in both journal modes. And what 100000 waiting
// messages cost in memory.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/mensajero.h"

namespace {

using namespace dorvane;
using Clock = std::chrono::steady_clock;

enum Shape { kSmallIncident, kSmallCommand, kSmallConnection, kIncident1MiB };

Message MakeMessage(Shape shape) {
  switch (shape) {
    case kSmallCommand:
      return MessageCMD{"/usr/bin/curl", "/usr/bin/bash", "48213", "48200", "www-data"};
    case kSmallConnection:
      return MessageNet{"93.184.216.34", "TCP", "curl", "443"};
    default: {
      MessageIncident m{"/tmp/x", "/usr/sbin/apache2", "48213", "48200", "www-data", "badmd5",
                        "Command Execution", "", "", "", "", "", "", "", ""};
      if (shape == kIncident1MiB) m.binstring.assign(1 << 20, 'Q');
      return m;
    }
  }
}

void Check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// A copy of the prepared database in the given journal mode, on the same
// file system as everything else here (no tmpfs: commits must reach a disk).
struct BenchDb {
  std::string dir, path;
  explicit BenchDb(bool wal) {
    std::string t = std::filesystem::temp_directory_path() / "storebench_XXXXXX";
    dir = ::mkdtemp(t.data());
    path = dir + "/dorvane.db";
    std::filesystem::copy_file(DORVANE_DB_FILE, path);
    sqlite3* db = nullptr;
    Check(db, sqlite3_open(path.c_str(), &db), "open");
    Check(db, sqlite3_exec(db, wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr),
          "journal_mode");
    sqlite3_close(db);
  }
  ~BenchDb() { std::filesystem::remove_all(dir); }
};

void SendCopy(MessageQueues& q, const Message& m) {
  std::visit([&](const auto& msg) { Send(q, msg); }, m);
}

long VmRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// 100000 small messages of one kind waiting in their queue (range(0): Shape).
void BM_QueueResidentMemory(benchmark::State& state) {
  const Message m = MakeMessage(static_cast<Shape>(state.range(0)));
  for (auto _ : state) {
    auto q = std::make_unique<MessageQueues>();
    ::malloc_trim(0);  // what earlier runs freed must not be counted as reused
    const long before = VmRssKiB();
    for (size_t i = 0; i < kQueueCapacity; ++i) SendCopy(*q, m);
    const long after = VmRssKiB();
    state.counters["rss_added_MiB"] = static_cast<double>(after - before) / 1024.0;
    state.counters["bytes_per_msg"] = static_cast<double>(after - before) * 1024.0 / kQueueCapacity;
    state.counters["process_rss_MiB"] = static_cast<double>(after) / 1024.0;
  }
}
BENCHMARK(BM_QueueResidentMemory)
    ->ArgName("shape")
    ->Arg(kSmallIncident)
    ->Arg(kSmallCommand)
    ->Arg(kSmallConnection)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BindAll(sqlite3* db, sqlite3_stmt* st, const Message& m) {
  int i = 1;
  Check(db, sqlite3_bind_int64(st, i++, 1700000000), "bind");
  auto text = [&](const std::string& s) {
    Check(db, sqlite3_bind_text64(st, i++, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8), "bind");
  };
  if (auto* inc = std::get_if<MessageIncident>(&m)) {
    for (const std::string* s : {&inc->command, &inc->parcommand, &inc->pid, &inc->parpid, &inc->username,
                                 &inc->integrity, &inc->itext, &inc->audit, &inc->preload, &inc->modulepath,
                                 &inc->modulestring, &inc->filetouched, &inc->dirfile, &inc->libloaded,
                                 &inc->binstring})
      text(*s);
  } else if (auto* c = std::get_if<MessageCMD>(&m)) {
    for (const std::string* s : {&c->command, &c->parcommand, &c->pid, &c->parpid, &c->username}) text(*s);
  } else {
    const auto& n = std::get<MessageNet>(m);
    for (const std::string* s : {&n.remoteaddr, &n.protocol, &n.command, &n.remoteport}) text(*s);
  }
}

// n inserts, each in its own transaction, on one connection opened once.
double PlainRate(const std::string& path, const Message& m, int64_t n) {
  sqlite3* db = nullptr;
  Check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), "open");
  Check(db, sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr), "pragma");
  const char* sql = m.index() == 0 ? kInsertIncident : m.index() == 1 ? kInsertCommand : kInsertConnection;
  sqlite3_stmt* st = nullptr;
  Check(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr), "prepare");
  auto start = Clock::now();
  for (int64_t k = 0; k < n; ++k) {
    Check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
    BindAll(db, st, m);
    Check(db, sqlite3_step(st), "step");
    Check(db, sqlite3_reset(st), "reset");
    Check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  return static_cast<double>(n) / secs;
}

// Shape in range(0); range(1): 1 for WAL, 0 for the rollback journal
// (DELETE); range(2): 1 to keep the writer's idle keeper connection open
// (as the agent does), which keeps the WAL and its index from being torn
// down at every close.
void BM_StoreWriter(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const bool wal = state.range(1) == 1;
  const bool keeper = state.range(2) == 1;
  const Message m = MakeMessage(shape);
  double writerSecs = 0;
  {
    BenchDb db(wal);
    sqlite3* idle = keeper ? KeepWalIndexOpen(db.path) : nullptr;
    if (keeper && !idle) state.SkipWithError("keeper connection failed");
    MessageQueues q;
    StoreSemaphore sem;
    const StoreTarget target{db.path, kBusyTimeoutMs};
    auto start = Clock::now();
    for (auto _ : state) {
      SendCopy(q, m);
      MensajeroTurn(q, sem, target);
    }
    writerSecs = std::chrono::duration<double>(Clock::now() - start).count();
    sqlite3_close(idle);
  }
  const double writer = static_cast<double>(state.iterations()) / writerSecs;
  BenchDb plainDb(wal);
  const double plain = PlainRate(plainDb.path, m, state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["writer_msg_s"] = writer;
  state.counters["plain_msg_s"] = plain;
  state.counters["writer_vs_plain"] = writer / plain;
}

void StoreWriterArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "wal", "keeper"});
  for (int shape = kSmallIncident; shape <= kIncident1MiB; ++shape) {
    b->Args({shape, 1, 0});
    b->Args({shape, 0, 0});
    b->Args({shape, 1, 1});
  }
}
BENCHMARK(BM_StoreWriter)->Apply(StoreWriterArgs)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

// What a stop costs: the queues hold `perKind` small messages of each kind
// when the agent is told to end, and the drain stores them all (the figure
// is the time from the stop request to the last commit). state.counters
// "lost" stays 0 as long as the drain fits in its bound.
void BM_DrainAtStop(benchmark::State& state) {
  const auto perKind = static_cast<size_t>(state.range(0));
  uint64_t lost = 0, stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BenchDb db(true);
    MessageQueues q;
    StoreSemaphore sem;
    for (size_t i = 0; i < perKind; ++i) {
      SendCopy(q, MakeMessage(kSmallIncident));
      SendCopy(q, MakeMessage(kSmallCommand));
      SendCopy(q, MakeMessage(kSmallConnection));
    }
    state.ResumeTiming();
    const auto start = Clock::now();
    const DrainReport r = DrainQueues(q, sem, {db.path, kBusyTimeoutMs}, start + kStopDrainLimit);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.PauseTiming();
    for (size_t k = 0; k < 3; ++k) {
      lost += r.lost[k];
      stored += r.stored[k];
    }
    state.ResumeTiming();
  }
  state.counters["messages"] = static_cast<double>(3 * perKind);
  state.counters["stored"] = static_cast<double>(stored) / static_cast<double>(state.iterations());
  state.counters["lost"] = static_cast<double>(lost) / static_cast<double>(state.iterations());
}
// 100000 messages in all, and the three queues full (300000).
BENCHMARK(BM_DrainAtStop)->ArgName("perKind")->Arg(33334)->Arg(100000)->Iterations(3)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
