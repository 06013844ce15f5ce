// The store writer: each message from the queues becomes one row of the
// local database. The agent's writer keeps one connection for its life and
// stores every message already waiting, up to a bound, in one transaction.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.h"
#include "store/queues.h"
#include "store/record_sql.h"
#include "store/semaphore.h"

namespace dorvane {

// Opens a new connection, inserts m as one row stored at unixSeconds in its
// own transaction, closes. Every database error ends the process with the
// SQLite error text.
void StoreMessage(const StoreTarget& db, const Message& m, int64_t unixSeconds);

// One store cycle without the semaphore: waits for a message, takes exactly
// one (queue chosen by pick), reads the clock, stores it on a connection of
// its own.
void StoreCycle(MessageQueues& q, const StoreTarget& db, const std::function<size_t(size_t)>& pick);

// What one writer turn takes at most: a burst is stored in transactions of
// this many messages, and incidents, which carry whole executables in
// base64, end a batch once its fields reach the byte bound. Either bound
// also limits how long the uplink may wait for its turn.
inline constexpr size_t kStoreBatch = 1000;
inline constexpr size_t kStoreBatchBytes = 8 * 1024 * 1024;
// How long the writer keeps its connection once no message waits.
inline constexpr std::chrono::milliseconds kStoreIdleClose{1000};

// The agent's writer: one connection opened at the first message and kept,
// and one prepared insert per kind, made when that kind is first stored.
struct StoreWriter {
  StoreTarget target;
  size_t maxBatch = kStoreBatch;
  size_t maxBatchBytes = kStoreBatchBytes;
  std::chrono::milliseconds idleClose = kStoreIdleClose;
  Db db{};
  Stmt insert[3]{};  // indexed like the alternatives of Message
};

// Stores batch in one transaction, every row at unixSeconds, on w's
// connection (opened if it is not yet). Every database error ends the
// process with the SQLite error text.
void StoreBatch(StoreWriter& w, const std::vector<Message>& batch, int64_t unixSeconds);

// One turn of the writer's loop: waits for a message without the semaphore,
// acquires it, takes every message already waiting up to w's bounds (queues
// chosen by even random picks), reads the clock, stores them in one
// transaction and releases. Returns how many were stored.
size_t MensajeroTurn(MessageQueues& q, StoreSemaphore& sem, StoreWriter& w);

// A number in [0, n), each with equal chance.
size_t RandomPick(size_t n);

// Opens one connection that stays idle for the life of the process, or
// returns null. In WAL mode the last connection to close checkpoints the log
// and deletes it, and the next open rebuilds the log index; the writer's
// connection opens only at the first message, and until then every uplink
// cycle would pay for that. The keeper reads nothing after opening and holds
// no lock but the log index's shared one.
sqlite3* KeepWalIndexOpen(const std::string& path);

// The store writer on the fixed database and the process's store semaphore;
// after every turn it tells the uplink that rows were stored (TheStoreNews).
// Never returns.
[[noreturn]] void Mensajero(MessageQueues& q);

// How long a stopping agent spends storing what is queued before it exits.
inline constexpr std::chrono::seconds kStopDrainLimit{10};
// Messages per transaction while draining: one commit per message is what
// makes the normal path slow, and at a stop only the time bound counts.
inline constexpr size_t kDrainBatch = 512;

struct DrainReport {
  // Indexed like the alternatives of Message: incident, command, connection.
  std::array<uint64_t, 3> stored{};
  std::array<uint64_t, 3> lost{};  // taken but not committed, or still queued at the end
  std::string error;               // why draining ended early, if it did
};

// Stores every queued message, in transactions of kDrainBatch, until the
// queues are empty or deadline passes, once it holds sem (it waits for sem
// until deadline too). Errors end the drain without ending the process; what
// was not stored is counted in lost. Releases sem at its end.
DrainReport DrainQueues(MessageQueues& q, StoreSemaphore& sem, const StoreTarget& db,
                        std::chrono::steady_clock::time_point deadline);

// The queues the agent's stop paths drain.
void SetStopQueues(MessageQueues& q);

// The agent's stop: tells the uplink to let go of the database and drains
// the queues given to SetStopQueues into the fixed database within
// kStopDrainLimit. Only the first caller drains; any later one waits here
// for the process to end.
DrainReport DrainAtStop();

// "; lost at stop incidents=N commands=N connections=N", for the last
// counters line.
std::string LostAtStop(const DrainReport& r);


}  // namespace dorvane
