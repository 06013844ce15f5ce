// The store writer's rate: the agent's writer (one kept connection, every
// waiting message in one transaction) side by side with the writer as it was
// (one new connection and one transaction per message), and the latter
// against the most a single open connection can do with one transaction per
// insert, in both journal modes. And what 100000 waiting messages cost in
// memory.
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
  std::visit(
      [&](const auto& msg) {
        using M = std::decay_t<decltype(msg)>;
        for (const auto& f : RecordSpec<M>::fields)
          if (f.field != nullptr) text(msg.*f.field);
      },
      m);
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
// (DELETE); range(2): 1 to keep the idle keeper connection open (as the agent
// does), which keeps the WAL and its index from being torn down at every
// close. The writer as it was: one message per turn, each on a new
// connection in its own transaction.
void BM_StoreWriterPerMessage(benchmark::State& state) {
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
      Acquire(sem);
      StoreCycle(q, target, RandomPick);
      Release(sem);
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

void PerMessageArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "wal", "keeper"});
  for (int shape = kSmallIncident; shape <= kIncident1MiB; ++shape) {
    b->Args({shape, 1, 0});
    b->Args({shape, 0, 0});
    b->Args({shape, 1, 1});
  }
}
BENCHMARK(BM_StoreWriterPerMessage)->Apply(PerMessageArgs)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

// The agent's writer (kept connection, every waiting message in one
// transaction) against the per-message writer above, side by side in one
// run, on the WAL database with the keeper open. range(0): shape; range(1):
// messages queued before each turn (1 is a trickle, one message per turn;
// larger is a burst that waited while the uplink had its turn).
void BM_StoreWriter(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const auto perTurn = static_cast<size_t>(state.range(1));
  const Message m = MakeMessage(shape);
  double batchedSecs = 0, perMessageSecs = 0;
  uint64_t messages = 0;
  {
    BenchDb db(true);
    sqlite3* idle = KeepWalIndexOpen(db.path);
    MessageQueues q;
    StoreSemaphore sem;
    StoreWriter w{.target = {db.path, kBusyTimeoutMs}};
    for (auto _ : state) {
      state.PauseTiming();
      for (size_t i = 0; i < perTurn; ++i) SendCopy(q, m);
      state.ResumeTiming();
      const auto start = Clock::now();
      while (Waiting(q) != std::array<size_t, 3>{}) MensajeroTurn(q, sem, w);
      const auto mid = Clock::now();
      batchedSecs += std::chrono::duration<double>(mid - start).count();
      messages += perTurn;
    }
    // The same number of messages through the writer as it was.
    const StoreTarget target{db.path, kBusyTimeoutMs};
    const auto start = Clock::now();
    for (uint64_t i = 0; i < messages; ++i) {
      SendCopy(q, m);
      Acquire(sem);
      StoreCycle(q, target, RandomPick);
      Release(sem);
    }
    perMessageSecs = std::chrono::duration<double>(Clock::now() - start).count();
    sqlite3_close(idle);
  }
  state.SetItemsProcessed(static_cast<int64_t>(messages));
  state.counters["batched_msg_s"] = static_cast<double>(messages) / batchedSecs;
  state.counters["per_message_msg_s"] = static_cast<double>(messages) / perMessageSecs;
  state.counters["batched_vs_per_message"] = perMessageSecs / batchedSecs;
}
BENCHMARK(BM_StoreWriter)
    ->ArgNames({"shape", "queued"})
    ->Args({kSmallConnection, 1})
    ->Args({kSmallConnection, 100})
    ->Args({kSmallConnection, 2000})
    ->Args({kSmallIncident, 100})
    ->Args({kIncident1MiB, 20})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0)
    ->UseRealTime();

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
