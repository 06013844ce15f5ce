#include "store/mensajero.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <type_traits>
#include <variant>

#include "common/counters.h"
#include "common/log.h"
#include "store/record_sql.h"
#include "store/stop.h"

namespace dorvane {
namespace {

static_assert(std::is_same_v<std::variant_alternative_t<kIncidentKind, Message>, MessageIncident> &&
              std::is_same_v<std::variant_alternative_t<kCommandKind, Message>, MessageCMD> &&
              std::is_same_v<std::variant_alternative_t<kConnectionKind, Message>, MessageNet>);

[[noreturn]] void DbFatal(sqlite3* db, int rc) {
  Fatal(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

void Exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) DbFatal(db, rc);
}

// Binds m to the prepared insert of its kind and runs it; SQLite's code.
template <typename M>
int BindAndStep(sqlite3_stmt* raw, const M& m, int64_t unixSeconds) {
  int rc = sqlite3_bind_int64(raw, 1, unixSeconds);
  if (rc != SQLITE_OK) return rc;
  int param = 2;
  for (const auto& f : RecordSpec<M>::fields) {
    if (f.field == nullptr) continue;
    const std::string& text = m.*f.field;
    // The explicit length keeps NUL bytes inside a field.
    rc = sqlite3_bind_text64(raw, param++, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) return rc;
  }
  rc = sqlite3_step(raw);
  if (rc != SQLITE_DONE) return rc;
  return sqlite3_reset(raw);
}

// Prepares, binds and runs the insert for m inside the open transaction. The
// returned statement is finalized by the caller after the commit.
template <typename M>
Stmt Insert(sqlite3* db, const M& m, int64_t unixSeconds) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, kInsertText<M>.c_str(), -1, &raw, nullptr);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) DbFatal(db, rc);
  if ((rc = BindAndStep(raw, m, unixSeconds)) != SQLITE_OK) DbFatal(db, rc);
  return stmt;
}

using Clock = std::chrono::steady_clock;

int PastDeadline(void* p) { return Clock::now() >= *static_cast<const Clock::time_point*>(p) ? 1 : 0; }

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, kBusyTimeoutMs));
}

// One connection and one prepared insert per kind for the whole drain.
struct Drainer {
  Db db;
  Stmt insert[3];
};

std::string DrainError(sqlite3* db, const char* what) {
  return std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

std::atomic<MessageQueues*>& StopQueues() {
  static std::atomic<MessageQueues*> q{nullptr};
  return q;
}

}  // namespace

void StoreMessage(const StoreTarget& target, const Message& m, int64_t unixSeconds) {
  OpenedDb opened = OpenStoreDb(target);
  if (!opened.value) Fatal(opened.error);
  Db db = std::move(opened.value);
  sqlite3* raw = db.get();
  int rc = SQLITE_OK;
  Exec(raw, "BEGIN");
  Stmt stmt = std::visit([&](const auto& msg) { return Insert(raw, msg, unixSeconds); }, m);
  Exec(raw, "COMMIT");
  CountStored(static_cast<RecordKind>(m.index()));
  stmt.reset();
  if ((rc = sqlite3_close(db.release())) != SQLITE_OK) DbFatal(nullptr, rc);
}

void StoreCycle(MessageQueues& q, const StoreTarget& db, const std::function<size_t(size_t)>& pick) {
  Message m = TakeAny(q, pick);
  // The storing time, read only once the message is in hand: a message that
  // waited in its queue is stamped with the moment it left it.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  StoreMessage(db, m, now);
}

void StoreBatch(StoreWriter& w, const std::vector<Message>& batch, int64_t unixSeconds) {
  if (batch.empty()) return;
  if (!w.db) {
    // Opened here rather than at start, so a missing database still ends
    // the agent at its first message, as with a connection per message.
    OpenedDb opened = OpenStoreDb(w.target);
    if (!opened.value) Fatal(opened.error);
    w.db = std::move(opened.value);
  }
  sqlite3* db = w.db.get();
  Exec(db, "BEGIN");
  for (const Message& m : batch) {
    Stmt& insert = w.insert[m.index()];
    if (!insert) {
      // Prepared at a kind's first use: a missing table is reported by the
      // message that needs it, as before.
      sqlite3_stmt* raw = nullptr;
      const char* sql[3] = {kInsertIncident, kInsertCommand, kInsertConnection};
      const int rc = sqlite3_prepare_v2(db, sql[m.index()], -1, &raw, nullptr);
      insert.reset(raw);
      if (rc != SQLITE_OK) DbFatal(db, rc);
    }
    const int rc = std::visit([&](const auto& msg) { return BindAndStep(insert.get(), msg, unixSeconds); }, m);
    if (rc != SQLITE_OK) DbFatal(db, rc);
  }
  Exec(db, "COMMIT");
  for (const Message& m : batch) CountStored(static_cast<RecordKind>(m.index()));
}

size_t MensajeroTurn(MessageQueues& q, StoreSemaphore& sem, StoreWriter& w) {
  // The turn is asked for only once a message is there: holding it while
  // waiting would keep the uplink from forwarding what is already stored,
  // for as long as the host stays quiet. The writer is the queues' only
  // receiver, so the message is still there once the turn comes.
  if (w.db && !WaitForAnyFor(q, w.idleClose)) {
    // A quiet host's writer lets its connection go. Kept open, it would
    // write a later burst through a handle taken before whatever happened
    // to the file meanwhile (a file system turned read-only, a restored
    // copy put in its place), and the fault would go unseen.
    Acquire(sem);
    for (Stmt& st : w.insert) st.reset();
    w.db.reset();
    Release(sem);
  }
  WaitForAny(q);
  Acquire(sem);
  // Everything that queued up while the uplink had its turn goes in this
  // one transaction: a commit per message is what could not keep up.
  const std::vector<Message> batch = TakeBatch(q, RandomPick, w.maxBatch, w.maxBatchBytes);
  // The storing time, read only once the messages are in hand: a message
  // that waited in its queue is stamped with the moment it left it.
  StoreBatch(w, batch, static_cast<int64_t>(std::time(nullptr)));
  Release(sem);
  return batch.size();
}

size_t RandomPick(size_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

sqlite3* KeepWalIndexOpen(const std::string& path) {
  sqlite3* keeper = nullptr;
  if (sqlite3_open_v2(path.c_str(), &keeper, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(keeper, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // A missing or broken database is the store cycle's to report.
    sqlite3_close_v2(keeper);
    return nullptr;
  }
  return keeper;
}

void Mensajero(MessageQueues& q) {
  static sqlite3* keeper = KeepWalIndexOpen(kDatabasePath);
  (void)keeper;
  StoreWriter w{.target = {kDatabasePath, kBusyTimeoutMs}};
  for (;;) {
    MensajeroTurn(q, TheStoreSemaphore(), w);
    AnnounceStored(TheStoreNews());
  }
}


DrainReport DrainQueues(MessageQueues& q, StoreSemaphore& sem, const StoreTarget& target,
                        Clock::time_point deadline) {
  DrainReport report;
  // An uplink cycle told to stop lets go within moments; one stuck on the
  // database still must not keep the process from ending.
  if (!AcquireUntil(sem, deadline)) {
    report.error = "the database was not free in time";
    const auto left = Waiting(q);
    for (size_t k = 0; k < 3; ++k) report.lost[k] += left[k];
    return report;
  }
  Drainer d;
  {
    OpenedDb opened = OpenStoreDb({target.path, RemainingMs(deadline)});
    if (!opened.value) report.error = "open: " + opened.error;
    d.db = std::move(opened.value);
  }
  sqlite3* db = d.db.get();
  if (db != nullptr) {
    // A statement that runs past the deadline is interrupted; a lock held
    // elsewhere is waited for only until the deadline.
    sqlite3_progress_handler(db, 1000, PastDeadline, &deadline);
    const char* sql[3] = {kInsertIncident, kInsertCommand, kInsertConnection};
    for (size_t k = 0; k < 3 && report.error.empty(); ++k) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(db, sql[k], -1, &raw, nullptr) != SQLITE_OK)
        report.error = DrainError(db, "prepare");
      d.insert[k].reset(raw);
    }
  }
  std::vector<Message> batch;
  batch.reserve(kDrainBatch);
  while (report.error.empty() && Clock::now() < deadline) {
    batch.clear();
    for (size_t i = 0; i < kDrainBatch; ++i) {
      std::optional<Message> m = TryTakeAny(q, RandomPick);
      if (!m) break;
      batch.push_back(std::move(*m));
    }
    if (batch.empty()) break;
    sqlite3_busy_timeout(db, RemainingMs(deadline));
    bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) report.error = DrainError(db, "begin");
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (const Message& m : batch) {
      if (!ok) break;
      sqlite3_stmt* st = d.insert[m.index()].get();
      const int rc = std::visit([&](const auto& msg) { return BindAndStep(st, msg, now); }, m);
      if (rc != SQLITE_OK) {
        sqlite3_reset(st);
        report.error = DrainError(db, "insert");
        ok = false;
      }
    }
    if (ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      report.error = DrainError(db, "commit");
      ok = false;
    }
    if (!ok) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      for (const Message& m : batch) ++report.lost[m.index()];
      break;
    }
    for (const Message& m : batch) {
      ++report.stored[m.index()];
      CountStored(static_cast<RecordKind>(m.index()));
    }
  }
  if (report.error.empty() && Clock::now() >= deadline && Waiting(q) != std::array<size_t, 3>{})
    report.error = "out of time";
  const auto left = Waiting(q);
  for (size_t k = 0; k < 3; ++k) report.lost[k] += left[k];
  for (auto& st : d.insert) st.reset();
  d.db.reset();
  Release(sem);
  return report;
}

void SetStopQueues(MessageQueues& q) { StopQueues().store(&q); }

DrainReport DrainAtStop() {
  static std::atomic<bool> draining{false};
  if (draining.exchange(true)) {
    // The other stop path drains and ends the process.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  StoreStopping().store(true);
  MessageQueues* q = StopQueues().load();
  if (q == nullptr) return {};  // stopped before the queues existed: nothing can be queued
  const auto deadline = Clock::now() + kStopDrainLimit;
  const DrainReport r = DrainQueues(*q, TheStoreSemaphore(), {kDatabasePath, kBusyTimeoutMs}, deadline);
  if (!r.error.empty()) Logf("stop: storing the queued messages ended early: %s", r.error.c_str());
  // The uplink's posts break off at the stop, but the rows the console
  // already accepted are deleted only once the drain has let go of the
  // database.
  if (!WaitUplinkOutOfCycle(TheUplinkActivity(), deadline))
    Log("stop: the uplink did not end its cycle in time; rows the console accepted in it are sent again");
  return r;
}

std::string LostAtStop(const DrainReport& r) {
  return Sprintf("; lost at stop incidents=%llu commands=%llu connections=%llu",
                 static_cast<unsigned long long>(r.lost[kIncidentKind]),
                 static_cast<unsigned long long>(r.lost[kCommandKind]),
                 static_cast<unsigned long long>(r.lost[kConnectionKind]));
}

}  // namespace dorvane
