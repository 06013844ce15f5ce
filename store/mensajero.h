// The store writer: one message from the queues becomes one row of the local
// database, one connection and one transaction per message.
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
#include "store/semaphore.h"

namespace dorvane {

struct AgentState;

// The columns after `time` are bound to the message fields of the same names;
// the statements' own column order decides which parameter gets which field.
inline constexpr const char* kInsertIncident =
    "insert into incidents(time, command, parcommand, pid, parpid, username, integrity, itext, "
    "audit, preload, modulepath, modulestring, filetouched, dirfile, libloaded, binstring) "
    "values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,?, ?)";
inline constexpr const char* kInsertCommand =
    "insert into commands(time, command, parcommand, pid, parpid, username) values(?, ?, ?, ?, ?, ?)";
inline constexpr const char* kInsertConnection =
    "insert into connections(time, remoteaddr, protocol, command, remoteport) values(?, ?, ?, ?, ?)";

// The column names an insert statement lists, in its order.
std::vector<std::string_view> InsertColumns(std::string_view statement);

// Opens a new connection, inserts m as one row stored at unixSeconds in its
// own transaction, closes. Every database error ends the process with the
// SQLite error text.
void StoreMessage(const StoreTarget& db, const Message& m, int64_t unixSeconds);

// One store cycle without the semaphore: waits for a message, takes exactly
// one (queue chosen by pick), reads the clock, stores it.
void StoreCycle(MessageQueues& q, const StoreTarget& db, const std::function<size_t(size_t)>& pick);

// One turn of the writer's loop: acquires the semaphore, runs a store cycle
// with an even random choice between non-empty queues on a task of its own,
// which releases the semaphore at its end, and waits for that task.
void MensajeroTurn(MessageQueues& q, StoreSemaphore& sem, const StoreTarget& db);

// A number in [0, n), each with equal chance.
size_t RandomPick(size_t n);

// The store writer on the fixed database and the process's store semaphore.
// Never returns.
// Opens one connection that stays idle for the life of the process, or
// returns null. In WAL mode the last connection to close checkpoints the log
// and deletes it, and the next open rebuilds the log index: with a new
// connection for every stored message that made a message cost ten times
// more. The keeper reads nothing after opening and holds no lock but the log
// index's shared one; every store and uplink cycle still opens and closes its
// own connection.
sqlite3* KeepWalIndexOpen(const std::string& path);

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

// Start-table entry: the writer on the agent's queues.
void RunMensajero(AgentState& state);

}  // namespace dorvane
