// The store writer against copies of the prepared database: what lands in
// which column, what a store cycle waits for, and how a database error ends
// the process.
#include "store/mensajero.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <set>
#include <vector>

#include "common/counters.h"
#include "tests/store/store_test_util.h"

extern char** environ;

namespace dorvane {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using storetest::Conn;
using storetest::Row;
using storetest::TempDb;

TEST(PreparedDatabase, TheKeeperKeepsTheWriteAheadLogBetweenCycles) {
  TempDb db;
  EXPECT_EQ(Conn(db.path).One("PRAGMA journal_mode"), "wal");
  const StoreTarget target{db.path, 1000};
  const std::string wal = db.path + "-wal";
  // Alone, each cycle's close checkpoints and removes the log ...
  StoreMessage(target, MessageCMD{"a", "b", "1", "2", "root"}, 1700000000);
  EXPECT_FALSE(std::filesystem::exists(wal));
  // ... with the keeper open the log stays, and rows are still visible to
  // another connection.
  sqlite3* keeper = KeepWalIndexOpen(db.path);
  ASSERT_NE(keeper, nullptr);
  StoreMessage(target, MessageCMD{"c", "d", "3", "4", "root"}, 1700000001);
  EXPECT_TRUE(std::filesystem::exists(wal));
  EXPECT_EQ(Conn(db.path).One("select count(*) from commands"), "2");
  sqlite3_close(keeper);
  EXPECT_EQ(KeepWalIndexOpen("/nonexistent/dir/dorvane.db"), nullptr);
}

// The prepared database is made from schema.sql, the statements from the
// records' field lists: a column added to one and not the other shows here.
TEST(PreparedDatabase, TablesHoldExactlyTheRecordsStoredFields) {
  TempDb db;
  Conn c(db.path);
  auto check = [&](auto spec) {
    using Spec = decltype(spec);
    std::set<std::string> want = {"id", "time"};
    for (const auto& f : Spec::fields)
      if (f.field != nullptr) want.insert(std::string(f.column));
    std::set<std::string> got;
    for (const Row& r : c.Rows("select name from pragma_table_info('" + std::string(Spec::table) + "')"))
      got.insert(r.at("name"));
    EXPECT_EQ(got, want) << Spec::table;
  };
  check(RecordSpec<MessageIncident>{});
  check(RecordSpec<MessageCMD>{});
  check(RecordSpec<MessageNet>{});
}

TEST(StoreMessage, EveryColumnHoldsTheFieldOfItsName) {
  TempDb db;
  const StoreTarget target{db.path, 1000};
  MessageIncident inc{"command-v", "parcommand-v", "pid-v",        "parpid-v",  "username-v",
                      "integrity-v", "itext-v",    "audit-v",      "preload-v", "modulepath-v",
                      "modulestring-v", "dirfile-v", "filetouched-v", "libloaded-v", "binstring-v"};
  StoreMessage(target, inc, 1700000123);
  StoreMessage(target, MessageCMD{"command-v", "parcommand-v", "pid-v", "parpid-v", "username-v"}, 1700000124);
  StoreMessage(target, MessageNet{"remoteaddr-v", "protocol-v", "command-v", "remoteport-v"}, 1700000125);

  Conn c(db.path);
  auto expect = [](std::vector<std::string> cols, std::string time) {
    Row r{{"id", "1"}, {"time", time}};
    for (const auto& col : cols) r[col] = col + "-v";
    return std::vector<Row>{r};
  };
  EXPECT_EQ(c.Rows(kSelectIncidentRows),
            expect({"command", "parcommand", "pid", "parpid", "username", "integrity", "itext", "audit",
                    "preload", "modulepath", "modulestring", "filetouched", "dirfile", "libloaded",
                    "binstring"},
                   "1700000123"));
  EXPECT_EQ(c.Rows(kSelectCommandRows),
            expect({"command", "parcommand", "pid", "parpid", "username"}, "1700000124"));
  EXPECT_EQ(c.Rows(kSelectConnectionRows),
            expect({"remoteaddr", "protocol", "command", "remoteport"}, "1700000125"));
  // The uplink sends the digits; the column holds the integer.
  for (const char* table : {"incidents", "commands", "connections"})
    EXPECT_EQ(c.One("select typeof(time) || typeof(id) from "s + table), "integerinteger") << table;
}

TEST(StoreMessage, FieldsAreStoredByteForByte) {
  TempDb db;
  const StoreTarget target{db.path, 1000};
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);  // NULs and bytes that are not UTF-8
  MessageIncident inc;
  inc.command = "ba\0sh"s;
  inc.filetouched = "\0\0x"s;
  inc.binstring = big;
  StoreMessage(target, inc, 1);
  StoreMessage(target, MessageNet{"10.0.0.1", "", "curl\0\0\0\0\0\0\0\0\0\0\0\0"s, "443"}, 2);

  Conn c(db.path);
  Row i = c.Rows(kSelectIncidentRows).at(0);
  EXPECT_EQ(i["command"], "ba\0sh"s);
  EXPECT_EQ(i["filetouched"], "\0\0x"s);
  EXPECT_EQ(i["binstring"].size(), big.size());
  EXPECT_TRUE(i["binstring"] == big);
  EXPECT_EQ(i["parcommand"], "");
  Row n = c.Rows(kSelectConnectionRows).at(0);
  EXPECT_EQ(n["command"], "curl\0\0\0\0\0\0\0\0\0\0\0\0"s);
  EXPECT_EQ(c.One("select typeof(protocol) from connections"), "text") << "an empty field is text, not NULL";
}

TEST(StoreCycle, EachQueueKeepsItsOrderInTheDatabase) {
  TempDb db;
  const StoreTarget target{db.path, 1000};
  MessageQueues q;
  for (int i = 0; i < 20; ++i) {
    Send(q, storetest::IncidentPid(std::to_string(i)));
    Send(q, storetest::CommandPid(std::to_string(i)));
    Send(q, storetest::ConnectionPort(std::to_string(i)));
  }
  for (int i = 0; i < 60; ++i) StoreCycle(q, target, RandomPick);

  Conn c(db.path);
  std::string want;
  for (int i = 0; i < 20; ++i) want += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(c.One("select group_concat(pid) from (select pid from incidents order by id)"), want);
  EXPECT_EQ(c.One("select group_concat(pid) from (select pid from commands order by id)"), want);
  EXPECT_EQ(c.One("select group_concat(remoteport) from (select remoteport from connections order by id)"), want);
}

TEST(StoreCycle, FullQueueHoldsTheSenderUntilThereIsRoom) {
  TempDb db;
  const StoreTarget target{db.path, 1000};
  MessageQueues q(2);
  Send(q, storetest::CommandPid("1"));
  Send(q, storetest::CommandPid("2"));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    Send(q, storetest::CommandPid("3"));
    sent = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(sent) << "a send into a full queue returned";
  StoreCycle(q, target, RandomPick);
  sender.join();
  StoreCycle(q, target, RandomPick);
  StoreCycle(q, target, RandomPick);
  EXPECT_EQ(Conn(db.path).One("select group_concat(pid) from (select pid from commands order by id)"), "1,2,3");
}

TEST(StoreCycle, TimeIsTakenWhenTheMessageLeavesTheQueue) {
  TempDb db;
  const StoreTarget target{db.path, 1000};
  MessageQueues q;
  std::thread cycle([&] { StoreCycle(q, target, RandomPick); });
  // The cycle waits for a message; let the clock pass a second boundary.
  std::this_thread::sleep_for(50ms);
  const time_t started = std::time(nullptr);
  while (std::time(nullptr) == started) std::this_thread::sleep_for(5ms);
  const time_t sent = std::time(nullptr);
  Send(q, storetest::CommandPid("1"));
  cycle.join();
  const long long stored = std::stoll(Conn(db.path).One("select time from commands"));
  EXPECT_GE(stored, sent);
  EXPECT_LE(stored, std::time(nullptr));
}

// Stored rows must not wait for the next event to be forwarded: while no
// message comes the writer leaves the store to the uplink.
TEST(MensajeroTurn, AQuietWriterLeavesTheStoreToTheUplink) {
  TempDb db;
  const StoreTarget target{db.path, 1000};
  MessageQueues q;
  StoreSemaphore sem;
  StoreWriter w{.target = target};
  std::thread writer([&] {
    MensajeroTurn(q, sem, w);
    MensajeroTurn(q, sem, w);
  });
  // A read may meet the writer's commit (busy); it then reads as "busy".
  auto count = [&]() -> std::string {
    try {
      return Conn(db.path).One("select count(*) from commands");
    } catch (const std::exception&) {
      return "busy";
    }
  };
  auto uplinkSees = [&] {
    std::string seen;
    std::thread uplink([&] {
      Acquire(sem);
      seen = count();
      Release(sem);
    });
    uplink.join();  // hangs (test timeout) if the writer held the turn
    return seen;
  };
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Pending(sem), 0u);
  EXPECT_EQ(uplinkSees(), "0");
  Send(q, storetest::CommandPid("1"));
  while (count() != "1") std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(uplinkSees(), "1") << "the stored row waited for the next message";
  Send(q, storetest::CommandPid("2"));
  writer.join();
  EXPECT_EQ(Pending(sem), 0u);
}

TEST(MensajeroTurn, UplinkWaitingForTheSemaphoreGoesBeforeTheNextCycle) {
  TempDb db;
  MessageQueues q;
  StoreSemaphore sem;
  StoreWriter w{.target = {db.path, 1000}};
  Acquire(sem);  // someone else's turn while two messages arrive
  Send(q, storetest::CommandPid("1"));
  Send(q, storetest::CommandPid("2"));
  std::thread writer([&] {
    MensajeroTurn(q, sem, w);
    MensajeroTurn(q, sem, w);
  });
  while (Pending(sem) != 2) std::this_thread::sleep_for(1ms);  // the writer waits its turn

  std::string seenByUplink;
  std::thread uplink([&] {
    Acquire(sem);
    seenByUplink = Conn(db.path).One("select group_concat(pid) from commands");
    Release(sem);
  });
  while (Pending(sem) != 3) std::this_thread::sleep_for(1ms);
  Release(sem);
  uplink.join();
  // What waited went in the writer's one turn; the uplink came next.
  EXPECT_EQ(seenByUplink, "1,2");
  Send(q, storetest::CommandPid("3"));
  writer.join();
  EXPECT_EQ(Conn(db.path).One("select group_concat(pid) from (select pid from commands order by id)"), "1,2,3");
  EXPECT_EQ(Pending(sem), 0u);
}

// Waits until the clock has passed a second boundary; the new second.
time_t NextSecond() {
  const time_t started = std::time(nullptr);
  while (std::time(nullptr) == started) std::this_thread::sleep_for(5ms);
  return std::time(nullptr);
}

TEST(MensajeroTurn, ABurstIsStoredInFewTransactionsEachRowWithTheTimeItLeftTheQueue) {
  TempDb db;
  MessageQueues q;
  StoreSemaphore sem;
  StoreWriter w{.target = {db.path, 1000}};
  w.maxBatch = 100;
  for (int i = 0; i < 250; ++i) {
    Send(q, storetest::CommandPid(std::to_string(i)));
    Send(q, storetest::ConnectionPort(std::to_string(i)));
  }
  // Queued before the first second boundary, taken after it.
  const time_t first = NextSecond();
  std::vector<size_t> turns;
  for (int i = 0; i < 3; ++i) turns.push_back(MensajeroTurn(q, sem, w));
  const time_t second = NextSecond();
  turns.push_back(MensajeroTurn(q, sem, w));
  turns.push_back(MensajeroTurn(q, sem, w));
  const time_t end = std::time(nullptr);
  EXPECT_EQ(turns, (std::vector<size_t>{100, 100, 100, 100, 100}));
  EXPECT_EQ(Waiting(q), (std::array<size_t, 3>{0, 0, 0}));

  Conn c(db.path);
  // Each kind keeps its order, one row per message.
  std::string want;
  for (int i = 0; i < 250; ++i) want += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(c.One("select group_concat(pid) from (select pid from commands order by id)"), want);
  EXPECT_EQ(c.One("select group_concat(remoteport) from (select remoteport from connections order by id)"), want);
  // The first 300 rows (by when they were taken) have the first turns'
  // time, the last 200 a later one.
  auto times = [&](const char* table) {
    std::vector<long long> t;
    for (const Row& r : c.Rows("select time from "s + table + " order by id")) t.push_back(std::stoll(r.at("time")));
    return t;
  };
  size_t early = 0, late = 0;
  for (const char* table : {"commands", "connections"})
    for (long long t : times(table)) {
      if (t >= first && t < second) ++early;
      if (t >= second && t <= end) ++late;
    }
  EXPECT_EQ(early, 300u);
  EXPECT_EQ(late, 200u);
}

TEST(MensajeroTurn, LargeIncidentsEndABatchAtItsByteBound) {
  TempDb db;
  MessageQueues q;
  StoreSemaphore sem;
  StoreWriter w{.target = {db.path, 1000}};
  w.maxBatchBytes = 3 << 20;
  for (int i = 0; i < 5; ++i) {
    MessageIncident m = storetest::IncidentPid(std::to_string(i));
    m.binstring.assign(1 << 20, 'Q');
    Send(q, std::move(m));
  }
  MessageIncident huge = storetest::IncidentPid("huge");
  huge.binstring.assign(5 << 20, 'Q');
  Send(q, std::move(huge));
  std::vector<size_t> turns;
  while (Waiting(q)[kIncidentKind] > 0) turns.push_back(MensajeroTurn(q, sem, w));
  // The bound is looked at before each message: three megabytes end a
  // batch, and a message above the bound that comes first goes alone.
  EXPECT_EQ(turns, (std::vector<size_t>{3, 3}));
  EXPECT_EQ(Conn(db.path).One("select count(*) from incidents"), "6");
  MessageIncident alone = storetest::IncidentPid("alone");
  alone.binstring.assign(5 << 20, 'Q');
  Send(q, std::move(alone));
  Send(q, storetest::IncidentPid("after"));
  EXPECT_EQ(MensajeroTurn(q, sem, w), 1u);
  EXPECT_EQ(MensajeroTurn(q, sem, w), 1u);
}

// ------------------------------------------------- errors end the process

struct ProcessRun {
  int status = -1;
  std::string err;
  std::chrono::milliseconds took{};
};

// One store cycle in a process of its own (store_one), with its stderr.
ProcessRun StoreOneProcess(const std::string& db, int busyMs, const char* kind, const std::string& value) {
  int errPipe[2];
  if (::pipe(errPipe) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, errPipe[0]);
  std::string busy = std::to_string(busyMs);
  const char* argv[] = {STORE_ONE_BIN, db.c_str(), busy.c_str(), kind, value.c_str(), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = ::posix_spawn(&pid, STORE_ONE_BIN, &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(errPipe[1]);
  ProcessRun r;
  if (rc != 0) {
    ::close(errPipe[0]);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(errPipe[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  ::close(errPipe[0]);
  ::waitpid(pid, &r.status, 0);
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return r;
}

// Exit status 1 and exactly one log line: "YYYY/MM/DD HH:MM:SS " and the
// SQLite error text.
void ExpectFatal(const ProcessRun& r, const std::string& text) {
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << "status " << r.status << ", stderr: " << r.err;
  const std::string layout = "dddd/dd/dd dd:dd:dd ";
  bool prefixOk = r.err.size() > layout.size();
  for (size_t i = 0; prefixOk && i < layout.size(); ++i)
    prefixOk = layout[i] == 'd' ? std::isdigit(static_cast<unsigned char>(r.err[i])) != 0 : layout[i] == r.err[i];
  EXPECT_TRUE(prefixOk) << r.err;
  if (prefixOk) {
    EXPECT_EQ(r.err.substr(layout.size()), text + "\n");
  }
}

// Two rows committed before the failing cycle, to be found intact after it.
void StoreTwoCommands(const std::string& path) {
  for (const char* pid : {"1", "2"}) StoreMessage({path, 1000}, storetest::CommandPid(pid), 1);
}

void ExpectTwoCommandsIntact(const std::string& path) {
  Conn c(path);
  EXPECT_EQ(c.One("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(c.One("select group_concat(pid) from (select pid from commands order by id)"), "1,2");
}

TEST(StoreFatal, DatabaseErrorsEndTheProcessAndKeepEarlierRows) {
  struct Case {
    const char* name;
    std::function<std::string(TempDb&)> prepare;  // returns the database path to store into
    const char* kind;
    std::string error;
    bool earlierRows;  // the database holds two committed commands
    bool fileAfter;    // the database file exists afterwards
  } cases[] = {
      {"missing table",
       [](TempDb& db) {
         StoreTwoCommands(db.path);
         Conn(db.path).Exec("DROP TABLE connections");
         return db.path;
       },
       "connection", "no such table: connections", true, true},
      {"missing database file", [](TempDb& db) { return db.dir + "/absent.db"; }, "incident",
       "no such table: incidents", false, true},  // the open creates it
      {"directory missing", [](TempDb& db) { return db.dir + "/no/such/dir/dorvane.db"; }, "command",
       "unable to open database file", false, false},
      {"insert refused inside the transaction",
       [](TempDb& db) {
         StoreTwoCommands(db.path);
         Conn(db.path).Exec(
             "CREATE TRIGGER refuse BEFORE INSERT ON incidents WHEN NEW.itext = 'boom' "
             "BEGIN SELECT RAISE(ABORT, 'refused by the trigger'); END");
         return db.path;
       },
       "incident", "refused by the trigger", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDb db;
    std::string path = c.prepare(db);
    ProcessRun r = StoreOneProcess(path, 200, c.kind, "boom");
    ExpectFatal(r, c.error);
    EXPECT_EQ(std::filesystem::exists(path), c.fileAfter);
    if (c.earlierRows) ExpectTwoCommandsIntact(path);
  }
}

TEST(StoreFatal, LockHeldPastTheBusyTimeoutIsFatal) {
  TempDb db;
  StoreTwoCommands(db.path);
  Conn holder(db.path);
  holder.Exec("BEGIN EXCLUSIVE");
  ProcessRun r = StoreOneProcess(db.path, 300, "command", "late");
  holder.Exec("ROLLBACK");
  ExpectFatal(r, "database is locked");
  EXPECT_GE(r.took, 300ms) << "gave up before the busy timeout";
  ExpectTwoCommandsIntact(db.path);
}

TEST(StoreFatal, LockReleasedWithinTheBusyTimeoutIsWaitedFor) {
  TempDb db;
  Conn holder(db.path);
  holder.Exec("BEGIN EXCLUSIVE");
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    holder.Exec("COMMIT");
  });
  ProcessRun r = StoreOneProcess(db.path, 10000, "command", "patient");
  release.join();
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  EXPECT_GE(r.took, 250ms);
  EXPECT_EQ(Conn(db.path).One("select command from commands"), "patient");
}

}  // namespace
}  // namespace dorvane
