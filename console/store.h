// The console's own SQLite store: enrolled agents with their shared keys and
// arming state, and the incident, command and connection records they post.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wardix {

// A result together with the reason it could not be had. `error` is empty
// exactly when the call succeeded; `value` is meaningful only then.
template <class T>
struct Result {
  T value{};
  std::string error;
  bool ok() const { return error.empty(); }
};

struct Status {
  std::string error;
  bool ok() const { return error.empty(); }
};

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Opens the store at path for administration and for the server's start:
// creates the file (readable by its owner only, since it holds every agent's
// key) and the schema when they are missing, and switches it to WAL.
Result<Db> OpenStore(const std::string& path);

// Opens an existing, prepared store; one such connection serves one request.
// A store that vanished is an error here rather than a new empty file.
Result<Db> ConnectStore(const std::string& path);

// This thread's connection to the store at path, opened on first use and
// kept for the thread's life: opening one per request cost more than the
// request itself. Null with error set when it cannot be opened.
sqlite3* ThreadStore(const std::string& path, std::string& error);

struct Agent {
  std::string name;
  std::string os;
  std::string key;
  std::int64_t enrolled = 0;  // Unix seconds
  bool armed = false;
  std::optional<std::int64_t> lastPoll;  // Unix seconds; none before the first poll
};

enum class EnrollOutcome { Enrolled, NameTaken };

// Registers a new agent, disarmed. A name that is already enrolled keeps its
// key: re-enrolment under a taken name is refused, never an overwrite.
Result<EnrollOutcome> EnrollAgent(sqlite3* db, std::string_view name, std::string_view os,
                                  std::string_view key, std::int64_t now);

Result<std::optional<Agent>> FindAgent(sqlite3* db, std::string_view name);

// value: whether an agent of that name exists (and was therefore changed).
Result<bool> SetArmed(sqlite3* db, std::string_view name, bool armed);
Result<bool> RecordPoll(sqlite3* db, std::string_view name, std::int64_t now);

Result<std::vector<Agent>> ListAgents(sqlite3* db);

// The three kinds of record an agent posts, each with its own table.
enum class RecordKind { Incident, Command, Connection };

struct RecordSchema {
  RecordKind kind;
  std::string_view table;  // also the word the operator uses to dump it
  std::string_view path;   // where agents post it
  // The record's JSON keys in the order agents send them; each is stored in
  // the column of the same name. "agent" and "uuid" are among them.
  std::vector<std::string_view> fields;
};

const RecordSchema& SchemaOf(RecordKind kind);
const std::vector<RecordKind>& AllRecordKinds();
std::optional<RecordKind> KindByTable(std::string_view table);

// values holds one text per field of SchemaOf(kind).fields, in that order.
// value: false when a record with the same "uuid" was stored before, so a
// replayed post is taken without being stored twice.
Result<bool> InsertRecord(sqlite3* db, RecordKind kind, const std::vector<std::string>& values,
                          std::int64_t received);

struct StoredRecord {
  std::int64_t id = 0;
  std::vector<std::string> values;  // as in SchemaOf(kind).fields
  std::int64_t received = 0;
};

// Calls visit for every stored record of kind, oldest first.
Status ForEachRecord(sqlite3* db, RecordKind kind,
                     const std::function<void(const StoredRecord&)>& visit);

}  // namespace wardix
