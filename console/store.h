// The console's store: enrolled agents with their shared keys and arming
// state, the incident, command and connection records they post, and the
// operators' accounts, sessions and PINs. One embedded SQLite file by
// default; a PostgreSQL server for a fleet that outgrows one machine. Every
// query the console makes goes through the free functions here, which pick
// the engine's statement from the connection they are given.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace wardix {

using dorvane::Result;
using dorvane::Status;

enum class StoreKind { Sqlite, Postgres };

// Where the store lives: a file for SQLite, a libpq connection string for
// PostgreSQL. The connection string may hold a password, so it never goes
// into an error text or a log line.
struct StoreConfig {
  StoreKind kind = StoreKind::Sqlite;
  std::string path;
  std::string conninfo;
};

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;
struct SqliteFinalize {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

// The PostgreSQL connection, kept opaque so that users of the store do not
// compile against the client library.
struct PgConn;
struct PgClose {
  void operator()(PgConn* c) const;
};

// How many agents a connection remembers something of (the maps below);
// past it the map starts afresh, at the cost of a few extra store reads or
// writes.
constexpr std::size_t kRememberedAgents = 100000;

// One open connection to either engine; exactly one of the handles is set.
// Not for concurrent use: each thread has its own (ThreadStore).
struct StoreConn {
  StoreKind kind = StoreKind::Sqlite;
  SqliteDb sqlite;
  std::unique_ptr<PgConn, PgClose> pg;
  // SQLite's kept statements by text (Sql::kept); PostgreSQL keeps its own
  // in PgConn. Declared after the handle, so they are finalized first.
  std::unordered_map<std::string, SqliteStmt> keptSqlite;
  // The second of the last signed post this connection wrote, per agent
  // (RecordSignedPost): a second write in the same second would change
  // nothing, and skipping it saves a store round trip on nearly every post.
  std::unordered_map<std::string, std::int64_t> lastPostWritten;
  // Each agent's key as this connection last read it (AgentSigningKey).
  // Only a hint: a record is stored under a key only while the store still
  // holds that key (InsertSignedRecord), whichever instance changed it.
  std::unordered_map<std::string, std::string> agentKeys;
};
using Db = std::unique_ptr<StoreConn>;

// Opens the store for administration and for the server's start, creating
// the schema where it is missing (on either engine, so a second start is a
// no-op). A SQLite file is created readable by its owner only, since it
// holds every agent's key, and switched to WAL.
Result<Db> OpenStore(const StoreConfig& where);
// A SQLite store at path.
Result<Db> OpenStore(const std::string& path);

// Connects to an existing, prepared store. A SQLite file that vanished is an
// error here rather than a new empty file.
Result<Db> ConnectStore(const StoreConfig& where);
Result<Db> ConnectStore(const std::string& path);

// This thread's connection to the store, opened on first use and kept for
// the thread's life: opening one per request cost more than the request
// itself. A PostgreSQL connection the server dropped is opened again. Null
// with error set when it cannot be opened.
Result<StoreConn*> ThreadStore(const StoreConfig& where);

// "sqlite" or "postgresql", as the settings name them.
std::string_view StoreKindName(StoreKind kind);

// One value of a result row: an integer column, or text (which may hold
// NUL bytes), or SQL NULL.
struct Cell {
  bool null = false;
  bool isInt = false;
  std::int64_t i = 0;
  std::string text;
};

// Rows as the engine returned them, with the columns' names.
struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
};

// ------------------------------------------------------------------ agents

struct Agent {
  std::string name;
  std::string os;
  std::string key;
  std::int64_t enrolled = 0;  // Unix seconds
  bool armed = false;
  // Unix seconds of the last post with a good signature; none before it.
  // Polls are not counted: anyone may send one in the agent's name.
  std::optional<std::int64_t> lastPost;
  // Until then an enrolment under this name may replace the key (re-key).
  std::optional<std::int64_t> rekeyUntil;
};

enum class EnrollOutcome { Enrolled, NameTaken };

// Registers a new agent, disarmed. A name that is already enrolled keeps its
// key: re-enrolment under a taken name is refused, never an overwrite, unless
// an operator allowed its re-keying (AllowRekey) and that has not expired.
// Names are compared without outer blanks (TrimName).
Result<EnrollOutcome> EnrollAgent(StoreConn* db, std::string_view name, std::string_view os,
                                  std::string_view key, std::int64_t now);

Result<std::optional<Agent>> FindAgent(StoreConn* db, std::string_view name);

// value: whether an agent of that name exists (and was therefore changed).
Result<bool> SetArmed(StoreConn* db, std::string_view name, bool armed);
// Every agent at once, for an incident.
Status SetAllArmed(StoreConn* db, bool armed);

Result<std::vector<Agent>> ListAgents(StoreConn* db);

// ----------------------------------------------------------------- records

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
// value: false when the record was stored before (same "uuid", or an
// incident or command resent under a new uuid), so a replayed post is taken
// without being stored twice.
Result<bool> InsertRecord(StoreConn* db, RecordKind kind, const std::vector<std::string>& values,
                          std::int64_t received);

// The key that checks an agent's signatures; none for an unknown name.
// Served from this connection's memory unless fresh: a signature that fails
// against a remembered key is checked again with a fresh one, since the agent
// may have been re-keyed meanwhile.
struct SigningKey {
  std::optional<std::string> key;
  bool remembered = false;  // from memory, not read from the store just now
};
Result<SigningKey> AgentSigningKey(StoreConn* db, std::string_view name, bool fresh);

enum class SignedInsert { Stored, AlreadyStored, KeyNotCurrent };

// InsertRecord for a post that `key` signed: stored only if `key` is still
// the key of the agent `agent` names, in one statement, so a key remembered
// by one connection never outlives its agent's removal or re-keying on any
// instance. KeyNotCurrent: nothing stored, and the post's signature is not
// valid for the agent as it stands.
Result<SignedInsert> InsertSignedRecord(StoreConn* db, RecordKind kind, const std::vector<std::string>& values,
                                        std::int64_t received, std::string_view agent, std::string_view key);

struct StoredRecord {
  std::int64_t id = 0;
  std::vector<std::string> values;  // as in SchemaOf(kind).fields
  std::int64_t received = 0;
};

// Calls visit for every stored record of kind, oldest first.
Status ForEachRecord(StoreConn* db, RecordKind kind,
                     const std::function<void(const StoredRecord&)>& visit);

// What the operator's tables filter by; empty or unset members do not filter.
struct RecordFilter {
  std::string agent;
  std::string title;  // incidents only (their "name")
  std::string text;   // a plain substring of the searched columns, no wildcards
  std::optional<std::int64_t> from;    // received >= from
  std::optional<std::int64_t> to;      // received < to
  std::string state;  // incidents only: "new", "acknowledged" or "resolved"
  std::optional<std::int64_t> before;  // id < before: the page after the one ending there
  std::int64_t limit = 50;
};

// Whether the kind's table can be filtered by title.
bool HasTitle(RecordKind kind);

// Newest first, at most filter.limit rows, with the columns a table row
// shows (large evidence left out). Each page is an index range scan however
// deep the operator goes: pages are keyed by id, never by offset.
Result<Table> ListRecords(StoreConn* db, RecordKind kind, const RecordFilter& filter);

// Every column of one record; no rows when there is none with that id.
Result<Table> RecordById(StoreConn* db, RecordKind kind, std::int64_t id);

// The incident evidence fields that can be downloaded.
bool IsEvidenceField(std::string_view field);
// The stored (base64) text of one evidence field of an incident; nothing
// when there is no such incident or field.
Result<std::optional<std::string>> IncidentEvidence(StoreConn* db, std::int64_t id,
                                                    std::string_view field);

// Incidents received since a moment, counted per title and per agent.
struct Overview {
  Table byTitle;  // title, count
  Table byAgent;  // agent, count
};
Result<Overview> IncidentOverview(StoreConn* db, std::int64_t since);

}  // namespace wardix
