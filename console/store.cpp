#include "console/store.h"

#include "console/operators.h"
#include "console/sql.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

namespace wardix {
namespace {

// Requests of many threads meet in one file; a writer waits this long for
// another to finish instead of failing the request.
constexpr int kBusyTimeoutMs = 10000;

// Records that failed their signature or shape never reach these tables, so
// every column can be NOT NULL. Columns carry the JSON keys' names.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS agents(
  name      TEXT PRIMARY KEY NOT NULL,
  os        TEXT NOT NULL,
  apikey    TEXT NOT NULL,
  enrolled  INTEGER NOT NULL,
  armed     INTEGER NOT NULL DEFAULT 0 CHECK (armed IN (0, 1)),
  last_poll INTEGER
);
CREATE TABLE IF NOT EXISTS incidents(
  id INTEGER PRIMARY KEY,
  agent TEXT NOT NULL, time TEXT NOT NULL, command TEXT NOT NULL,
  parcommand TEXT NOT NULL, preload TEXT NOT NULL, audit TEXT NOT NULL,
  pid TEXT NOT NULL, parpid TEXT NOT NULL, username TEXT NOT NULL,
  preloadstring TEXT NOT NULL, modulestring TEXT NOT NULL, auditstring TEXT NOT NULL,
  binstring TEXT NOT NULL, integrity TEXT NOT NULL, modulepath TEXT NOT NULL,
  filetouched TEXT NOT NULL, dirfile TEXT NOT NULL, libloaded TEXT NOT NULL,
  name TEXT NOT NULL, uuid TEXT NOT NULL UNIQUE,
  received INTEGER NOT NULL,
  digest TEXT
);
CREATE TABLE IF NOT EXISTS commands(
  id INTEGER PRIMARY KEY,
  agent TEXT NOT NULL, time TEXT NOT NULL, command TEXT NOT NULL,
  parcommand TEXT NOT NULL, pid TEXT NOT NULL, parpid TEXT NOT NULL,
  username TEXT NOT NULL, uuid TEXT NOT NULL UNIQUE,
  received INTEGER NOT NULL,
  digest TEXT
);
CREATE TABLE IF NOT EXISTS connections(
  id INTEGER PRIMARY KEY,
  agent TEXT NOT NULL, time TEXT NOT NULL, remoteaddr TEXT NOT NULL,
  protocol TEXT NOT NULL, remoteport TEXT NOT NULL, command TEXT NOT NULL,
  uuid TEXT NOT NULL UNIQUE,
  received INTEGER NOT NULL
);
)sql";

// Indexes for the operator's views (pages by id within an agent or title,
// time ranges) and the digests that recognise an agent's resent rows. Run
// after the columns a store of an earlier version lacks have been added.
constexpr const char* kIndexes = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS incidents_digest ON incidents(digest);
CREATE UNIQUE INDEX IF NOT EXISTS commands_digest ON commands(digest);
CREATE INDEX IF NOT EXISTS incidents_agent ON incidents(agent, id);
CREATE INDEX IF NOT EXISTS incidents_name ON incidents(name, id);
CREATE INDEX IF NOT EXISTS incidents_received ON incidents(received);
CREATE INDEX IF NOT EXISTS commands_agent ON commands(agent, id);
CREATE INDEX IF NOT EXISTS commands_received ON commands(received);
CREATE INDEX IF NOT EXISTS connections_agent ON connections(agent, id);
CREATE INDEX IF NOT EXISTS connections_received ON connections(received);
)sql";

struct KindSql {
  RecordSchema schema;
  const char* insert;  // fields in schema order, then received
  const char* select;  // id, fields in schema order, received
};

// The statements name their columns literally; the round-trip tests store a
// distinct value in every field, so a column out of step with `fields` shows.
const KindSql& SqlOf(RecordKind kind) {
  static const KindSql kIncident{
      {RecordKind::Incident, "incidents", "/sondas/insertinci",
       {"agent", "time", "command", "parcommand", "preload", "audit", "pid", "parpid", "username",
        "preloadstring", "modulestring", "auditstring", "binstring", "integrity", "modulepath",
        "filetouched", "dirfile", "libloaded", "name", "uuid"}},
      "INSERT INTO incidents(agent, time, command, parcommand, preload, audit, pid, parpid, "
      "username, preloadstring, modulestring, auditstring, binstring, integrity, modulepath, "
      "filetouched, dirfile, libloaded, name, uuid, received, digest) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT DO NOTHING",
      "SELECT id, agent, time, command, parcommand, preload, audit, pid, parpid, username, "
      "preloadstring, modulestring, auditstring, binstring, integrity, modulepath, filetouched, "
      "dirfile, libloaded, name, uuid, received FROM incidents ORDER BY id"};
  static const KindSql kCommand{
      {RecordKind::Command, "commands", "/sondas/insertcommands",
       {"agent", "time", "command", "parcommand", "pid", "parpid", "username", "uuid"}},
      "INSERT INTO commands(agent, time, command, parcommand, pid, parpid, username, uuid, "
      "received, digest) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
      "SELECT id, agent, time, command, parcommand, pid, parpid, username, uuid, received "
      "FROM commands ORDER BY id"};
  static const KindSql kConnection{
      {RecordKind::Connection, "connections", "/sondas/tcpudp",
       {"agent", "time", "remoteaddr", "protocol", "remoteport", "command", "uuid"}},
      "INSERT INTO connections(agent, time, remoteaddr, protocol, remoteport, command, uuid, "
      "received) VALUES(?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(uuid) DO NOTHING",
      "SELECT id, agent, time, remoteaddr, protocol, remoteport, command, uuid, received "
      "FROM connections ORDER BY id"};
  switch (kind) {
    case RecordKind::Incident: return kIncident;
    case RecordKind::Command: return kCommand;
    case RecordKind::Connection: break;
  }
  return kConnection;
}

Result<Db> OpenWith(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    std::string msg = "open " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return {{}, msg};
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (Status s = ExecConstant(raw, "PRAGMA synchronous=NORMAL;"); !s.ok()) return {{}, s.error};
  return {std::move(db), {}};
}

Agent ReadAgent(sqlite3_stmt* st) {
  Agent a;
  a.name = ColumnText(st, 0);
  a.os = ColumnText(st, 1);
  a.key = ColumnText(st, 2);
  a.enrolled = sqlite3_column_int64(st, 3);
  a.armed = sqlite3_column_int(st, 4) != 0;
  if (sqlite3_column_type(st, 5) != SQLITE_NULL) a.lastPoll = sqlite3_column_int64(st, 5);
  return a;
}

// Stores made before resent rows were recognised lack the column.
Status AddDigestColumn(sqlite3* db, const char* table) {
  std::string sql = std::string("SELECT count(*) FROM pragma_table_info('") + table + "') WHERE name = 'digest'";
  auto st = Prepare(db, sql.c_str());
  if (!st.ok()) return {st.error};
  if (sqlite3_step(st.value.get()) != SQLITE_ROW) return {DbError(db, "table info")};
  if (sqlite3_column_int(st.value.get(), 0) > 0) return {};
  return ExecConstant(db, (std::string("ALTER TABLE ") + table + " ADD COLUMN digest TEXT").c_str());
}

// An agent whose post was taken but whose answer was lost sends the same row
// again under a new uuid. Its other fields, time and pid among them, are the
// same, so their digest recognises it. Connection records carry no process
// id: two real connections of one program to one address within a second
// are alike, so they keep the uuid as their only identity.
std::string RecordDigest(const std::vector<std::string_view>& fields, const std::vector<std::string>& values) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == "uuid") continue;
    // Length-prefixed, so no two different rows join into the same bytes.
    std::string len = std::to_string(values[i].size()) + ":";
    EVP_DigestUpdate(ctx, len.data(), len.size());
    EVP_DigestUpdate(ctx, values[i].data(), values[i].size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

}  // namespace

Result<Db> OpenStore(const std::string& path) {
  // SQLite would create the file world-readable; the keys in it must not be.
  // The WAL and shared-memory files inherit this file's mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return {{}, "create " + path + ": " + std::strerror(errno)};
  }
  auto r = OpenWith(path, SQLITE_OPEN_READWRITE);
  if (!r.ok()) return r;
  if (Status s = ExecConstant(r.value.get(), "PRAGMA journal_mode=WAL;"); !s.ok()) {
    return {{}, s.error};
  }
  if (Status s = ExecConstant(r.value.get(), kSchema); !s.ok()) return {{}, "schema: " + s.error};
  if (Status s = PrepareOperatorTables(r.value.get()); !s.ok()) return {{}, "schema: " + s.error};
  for (const char* table : {"incidents", "commands"}) {
    if (Status s = AddDigestColumn(r.value.get(), table); !s.ok()) return {{}, "schema: " + s.error};
  }
  if (Status s = ExecConstant(r.value.get(), kIndexes); !s.ok()) return {{}, "schema: " + s.error};
  return r;
}

Result<Db> ConnectStore(const std::string& path) {
  return OpenWith(path, SQLITE_OPEN_READWRITE);
}

sqlite3* ThreadStore(const std::string& path, std::string& error) {
  thread_local std::string cachedPath;
  thread_local Db cached;
  if (!cached || cachedPath != path) {
    auto db = ConnectStore(path);
    if (!db.ok()) {
      error = db.error;
      return nullptr;
    }
    cached = std::move(db.value);
    cachedPath = path;
  }
  return cached.get();
}

Result<EnrollOutcome> EnrollAgent(sqlite3* db, std::string_view name, std::string_view os,
                                  std::string_view key, std::int64_t now) {
  auto st = Prepare(db, "INSERT INTO agents(name, os, apikey, enrolled, armed) "
                        "VALUES(?, ?, ?, ?, 0)");
  if (!st.ok()) return {{}, st.error};
  sqlite3_stmt* s = st.value.get();
  if (!BindText(s, 1, name) || !BindText(s, 2, os) || !BindText(s, 3, key) ||
      sqlite3_bind_int64(s, 4, now) != SQLITE_OK) {
    return {{}, DbError(db, "bind")};
  }
  // The primary key decides, so two enrolments racing for one name cannot
  // both succeed.
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return {EnrollOutcome::Enrolled, {}};
  if (rc == SQLITE_CONSTRAINT_PRIMARYKEY) return {EnrollOutcome::NameTaken, {}};
  return {{}, DbError(db, "enrol")};
}

Result<std::optional<Agent>> FindAgent(sqlite3* db, std::string_view name) {
  auto st = Prepare(db, "SELECT name, os, apikey, enrolled, armed, last_poll "
                        "FROM agents WHERE name = ?");
  if (!st.ok()) return {{}, st.error};
  if (!BindText(st.value.get(), 1, name)) return {{}, DbError(db, "bind")};
  int rc = sqlite3_step(st.value.get());
  if (rc == SQLITE_DONE) return {std::nullopt, {}};
  if (rc != SQLITE_ROW) return {{}, DbError(db, "find agent")};
  return {ReadAgent(st.value.get()), {}};
}

Result<bool> SetArmed(sqlite3* db, std::string_view name, bool armed) {
  auto st = Prepare(db, "UPDATE agents SET armed = ? WHERE name = ?");
  if (!st.ok()) return {false, st.error};
  if (sqlite3_bind_int(st.value.get(), 1, armed ? 1 : 0) != SQLITE_OK ||
      !BindText(st.value.get(), 2, name)) {
    return {false, DbError(db, "bind")};
  }
  return StepChange(db, st.value.get(), "set armed");
}

Result<bool> RecordPoll(sqlite3* db, std::string_view name, std::int64_t now) {
  auto st = Prepare(db, "UPDATE agents SET last_poll = ? WHERE name = ?");
  if (!st.ok()) return {false, st.error};
  if (sqlite3_bind_int64(st.value.get(), 1, now) != SQLITE_OK ||
      !BindText(st.value.get(), 2, name)) {
    return {false, DbError(db, "bind")};
  }
  return StepChange(db, st.value.get(), "record poll");
}

Result<std::vector<Agent>> ListAgents(sqlite3* db) {
  auto st = Prepare(db, "SELECT name, os, apikey, enrolled, armed, last_poll "
                        "FROM agents ORDER BY name");
  if (!st.ok()) return {{}, st.error};
  std::vector<Agent> out;
  int rc;
  while ((rc = sqlite3_step(st.value.get())) == SQLITE_ROW) out.push_back(ReadAgent(st.value.get()));
  if (rc != SQLITE_DONE) return {{}, DbError(db, "list agents")};
  return {std::move(out), {}};
}

const RecordSchema& SchemaOf(RecordKind kind) { return SqlOf(kind).schema; }

const std::vector<RecordKind>& AllRecordKinds() {
  static const std::vector<RecordKind> kAll{RecordKind::Incident, RecordKind::Command,
                                            RecordKind::Connection};
  return kAll;
}

std::optional<RecordKind> KindByTable(std::string_view table) {
  for (RecordKind k : AllRecordKinds()) {
    if (SchemaOf(k).table == table) return k;
  }
  return std::nullopt;
}

Result<bool> InsertRecord(sqlite3* db, RecordKind kind, const std::vector<std::string>& values,
                          std::int64_t received) {
  const KindSql& sql = SqlOf(kind);
  if (values.size() != sql.schema.fields.size()) {
    return {false, "insert " + std::string(sql.schema.table) + ": wrong number of values"};
  }
  auto st = Prepare(db, sql.insert);
  if (!st.ok()) return {false, st.error};
  int i = 1;
  for (const std::string& v : values) {
    if (!BindText(st.value.get(), i++, v)) return {false, DbError(db, "bind")};
  }
  if (sqlite3_bind_int64(st.value.get(), i, received) != SQLITE_OK) {
    return {false, DbError(db, "bind")};
  }
  if (kind != RecordKind::Connection &&
      !BindText(st.value.get(), i + 1, RecordDigest(sql.schema.fields, values))) {
    return {false, DbError(db, "bind")};
  }
  return StepChange(db, st.value.get(), "insert");
}

Status ForEachRecord(sqlite3* db, RecordKind kind,
                     const std::function<void(const StoredRecord&)>& visit) {
  const KindSql& sql = SqlOf(kind);
  auto st = Prepare(db, sql.select);
  if (!st.ok()) return {st.error};
  sqlite3_stmt* s = st.value.get();
  const int n = static_cast<int>(sql.schema.fields.size());
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    StoredRecord r;
    r.id = sqlite3_column_int64(s, 0);
    for (int c = 1; c <= n; ++c) r.values.push_back(ColumnText(s, c));
    r.received = sqlite3_column_int64(s, n + 1);
    visit(r);
  }
  if (rc != SQLITE_DONE) return {DbError(db, "read " + std::string(sql.schema.table))};
  return {};
}

}  // namespace wardix
