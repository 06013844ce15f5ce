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

#include "agent/agent.h"
#include "agent/counters.h"
#include "agent/log.h"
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

template <typename M>
struct NamedField {
  std::string_view name;
  std::string M::*field;
};

constexpr NamedField<MessageIncident> kIncidentFields[] = {
    {"command", &MessageIncident::command},
    {"parcommand", &MessageIncident::parcommand},
    {"pid", &MessageIncident::pid},
    {"parpid", &MessageIncident::parpid},
    {"username", &MessageIncident::username},
    {"integrity", &MessageIncident::integrity},
    {"itext", &MessageIncident::itext},
    {"audit", &MessageIncident::audit},
    {"preload", &MessageIncident::preload},
    {"modulepath", &MessageIncident::modulepath},
    {"modulestring", &MessageIncident::modulestring},
    {"dirfile", &MessageIncident::dirfile},
    {"filetouched", &MessageIncident::filetouched},
    {"libloaded", &MessageIncident::libloaded},
    {"binstring", &MessageIncident::binstring},
};

constexpr NamedField<MessageCMD> kCommandFields[] = {
    {"command", &MessageCMD::command},
    {"parcommand", &MessageCMD::parcommand},
    {"pid", &MessageCMD::pid},
    {"parpid", &MessageCMD::parpid},
    {"username", &MessageCMD::username},
};

constexpr NamedField<MessageNet> kConnectionFields[] = {
    {"remoteaddr", &MessageNet::remoteaddr},
    {"protocol", &MessageNet::protocol},
    {"command", &MessageNet::command},
    {"remoteport", &MessageNet::remoteport},
};

// For one kind of message: its statement and, for parameters 2.., the field
// that the statement's column at that place names.
template <typename M>
struct BindPlan {
  const char* sql;
  std::vector<std::string M::*> fields;
};

template <typename M, size_t N>
BindPlan<M> MakePlan(const char* sql, const NamedField<M> (&named)[N]) {
  BindPlan<M> plan{sql, {}};
  std::vector<std::string_view> cols = InsertColumns(sql);
  if (cols.empty() || cols.front() != "time") Fatalf("%s: time is not the first column", sql);
  for (size_t i = 1; i < cols.size(); ++i) {
    std::string M::*field = nullptr;
    for (const auto& nf : named)
      if (nf.name == cols[i]) field = nf.field;
    if (field == nullptr)
      Fatalf("%s: column %.*s has no message field", sql, static_cast<int>(cols[i].size()), cols[i].data());
    plan.fields.push_back(field);
  }
  return plan;
}

const BindPlan<MessageIncident>& PlanFor(const MessageIncident&) {
  static const BindPlan<MessageIncident> plan = MakePlan(kInsertIncident, kIncidentFields);
  return plan;
}
const BindPlan<MessageCMD>& PlanFor(const MessageCMD&) {
  static const BindPlan<MessageCMD> plan = MakePlan(kInsertCommand, kCommandFields);
  return plan;
}
const BindPlan<MessageNet>& PlanFor(const MessageNet&) {
  static const BindPlan<MessageNet> plan = MakePlan(kInsertConnection, kConnectionFields);
  return plan;
}

// Binds m to the prepared insert of its kind and runs it; SQLite's code.
template <typename M>
int BindAndStep(sqlite3_stmt* raw, const M& m, int64_t unixSeconds) {
  const BindPlan<M>& plan = PlanFor(m);
  int rc = sqlite3_bind_int64(raw, 1, unixSeconds);
  if (rc != SQLITE_OK) return rc;
  int param = 2;
  for (std::string M::*field : plan.fields) {
    const std::string& text = m.*field;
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
  const BindPlan<M>& plan = PlanFor(m);
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, plan.sql, -1, &raw, nullptr);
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

std::vector<std::string_view> InsertColumns(std::string_view statement) {
  std::vector<std::string_view> cols;
  size_t open = statement.find('(');
  size_t close = statement.find(')', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return cols;
  std::string_view list = statement.substr(open + 1, close - open - 1);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view col = list.substr(0, comma);
    while (!col.empty() && col.front() == ' ') col.remove_prefix(1);
    while (!col.empty() && col.back() == ' ') col.remove_suffix(1);
    cols.push_back(col);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
  return cols;
}

void StoreMessage(const StoreTarget& target, const Message& m, int64_t unixSeconds) {
  OpenedDb opened = OpenStoreDb(target);
  if (!opened.db) Fatal(opened.error);
  Db db = std::move(opened.db);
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

void MensajeroTurn(MessageQueues& q, StoreSemaphore& sem, const StoreTarget& db) {
  // The turn is asked for only once a message is there: holding it while
  // waiting would keep the uplink from forwarding what is already stored,
  // for as long as the host stays quiet (an incident could sit unreported
  // for hours). The writer is the queues' only receiver, so the message is
  // still there when the cycle takes it.
  WaitForAny(q);
  Acquire(sem);
  std::thread cycle([&] {
    StoreCycle(q, db, RandomPick);
    Release(sem);
  });
  cycle.join();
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
  const StoreTarget target{kDatabasePath, kBusyTimeoutMs};
  static sqlite3* keeper = KeepWalIndexOpen(target.path);
  (void)keeper;
  for (;;) MensajeroTurn(q, TheStoreSemaphore(), target);
}

void RunMensajero(AgentState& state) { Mensajero(*state.queues); }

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
    if (!opened.db) report.error = "open: " + opened.error;
    d.db = std::move(opened.db);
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
  const DrainReport r = DrainQueues(*q, TheStoreSemaphore(), {kDatabasePath, kBusyTimeoutMs},
                                    Clock::now() + kStopDrainLimit);
  if (!r.error.empty()) Logf("stop: storing the queued messages ended early: %s", r.error.c_str());
  return r;
}

std::string LostAtStop(const DrainReport& r) {
  return Sprintf("; lost at stop incidents=%llu commands=%llu connections=%llu",
                 static_cast<unsigned long long>(r.lost[kIncidentKind]),
                 static_cast<unsigned long long>(r.lost[kCommandKind]),
                 static_cast<unsigned long long>(r.lost[kConnectionKind]));
}

}  // namespace dorvane
