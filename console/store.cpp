#include "console/store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console/operators.h"
#include "console/sql.h"

namespace wardix {
namespace {

// Records that failed their signature or shape never reach these tables, so
// every column can be NOT NULL. Columns carry the JSON keys' names.
constexpr const char* kSqliteSchema = R"sql(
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
constexpr const char* kSqliteIndexes = R"sql(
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

// The same store in PostgreSQL. What agents post may hold NUL bytes, which
// its text type refuses, so the records' fields are bytea; the agents' own
// columns were checked at enrolment and stay text.
constexpr const char* kPgSchema = R"sql(
CREATE TABLE IF NOT EXISTS agents(
  name      TEXT PRIMARY KEY NOT NULL,
  os        TEXT NOT NULL,
  apikey    TEXT NOT NULL,
  enrolled  BIGINT NOT NULL,
  armed     SMALLINT NOT NULL DEFAULT 0 CHECK (armed IN (0, 1)),
  last_poll BIGINT
);
CREATE TABLE IF NOT EXISTS incidents(
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  agent BYTEA NOT NULL, time BYTEA NOT NULL, command BYTEA NOT NULL,
  parcommand BYTEA NOT NULL, preload BYTEA NOT NULL, audit BYTEA NOT NULL,
  pid BYTEA NOT NULL, parpid BYTEA NOT NULL, username BYTEA NOT NULL,
  preloadstring BYTEA NOT NULL, modulestring BYTEA NOT NULL, auditstring BYTEA NOT NULL,
  binstring BYTEA NOT NULL, integrity BYTEA NOT NULL, modulepath BYTEA NOT NULL,
  filetouched BYTEA NOT NULL, dirfile BYTEA NOT NULL, libloaded BYTEA NOT NULL,
  name BYTEA NOT NULL, uuid BYTEA NOT NULL UNIQUE,
  received BIGINT NOT NULL,
  digest TEXT UNIQUE
);
CREATE TABLE IF NOT EXISTS commands(
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  agent BYTEA NOT NULL, time BYTEA NOT NULL, command BYTEA NOT NULL,
  parcommand BYTEA NOT NULL, pid BYTEA NOT NULL, parpid BYTEA NOT NULL,
  username BYTEA NOT NULL, uuid BYTEA NOT NULL UNIQUE,
  received BIGINT NOT NULL,
  digest TEXT UNIQUE
);
CREATE TABLE IF NOT EXISTS connections(
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  agent BYTEA NOT NULL, time BYTEA NOT NULL, remoteaddr BYTEA NOT NULL,
  protocol BYTEA NOT NULL, remoteport BYTEA NOT NULL, command BYTEA NOT NULL,
  uuid BYTEA NOT NULL UNIQUE,
  received BIGINT NOT NULL
);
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
  const char* insert;  // fields in schema order, then received (and digest)
  const char* select;  // id, fields in schema order, received
  // The operator's views.
  const char* listColumns;  // what a table row shows; large evidence left out
  std::vector<const char*> searchColumns;
  const char* titleColumn;  // nullptr: no title filter
};

// The statements name their columns literally; the round-trip tests store a
// distinct value in every field, so a column out of step with `fields` shows.
// Both engines run them as they are.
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
      "dirfile, libloaded, name, uuid, received FROM incidents ORDER BY id",
      "id, agent, time, name, command, parcommand, pid, parpid, username, integrity, received",
      {"command", "parcommand", "username", "filetouched", "dirfile", "libloaded", "modulepath"},
      "name"};
  static const KindSql kCommand{
      {RecordKind::Command, "commands", "/sondas/insertcommands",
       {"agent", "time", "command", "parcommand", "pid", "parpid", "username", "uuid"}},
      "INSERT INTO commands(agent, time, command, parcommand, pid, parpid, username, uuid, "
      "received, digest) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
      "SELECT id, agent, time, command, parcommand, pid, parpid, username, uuid, received "
      "FROM commands ORDER BY id",
      "id, agent, time, command, parcommand, pid, parpid, username, received",
      {"command", "parcommand", "username"},
      nullptr};
  static const KindSql kConnection{
      {RecordKind::Connection, "connections", "/sondas/tcpudp",
       {"agent", "time", "remoteaddr", "protocol", "remoteport", "command", "uuid"}},
      "INSERT INTO connections(agent, time, remoteaddr, protocol, remoteport, command, uuid, "
      "received) VALUES(?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(uuid) DO NOTHING",
      "SELECT id, agent, time, remoteaddr, protocol, remoteport, command, uuid, received "
      "FROM connections ORDER BY id",
      "id, agent, time, remoteaddr, protocol, remoteport, command, received",
      {"remoteaddr", "command"},
      nullptr};
  switch (kind) {
    case RecordKind::Incident: return kIncident;
    case RecordKind::Command: return kCommand;
    case RecordKind::Connection: break;
  }
  return kConnection;
}

// Agent names, OS texts and keys are checked at enrolment and hold no
// control characters, so a name with a NUL names no agent. PostgreSQL's text
// could not even be asked.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Agent ReadAgent(const std::vector<Cell>& row) {
  Agent a;
  a.name = row[0].text;
  a.os = row[1].text;
  a.key = row[2].text;
  a.enrolled = row[3].i;
  a.armed = row[4].i != 0;
  if (!row[5].null) a.lastPoll = row[5].i;
  return a;
}

constexpr const char* kAgentColumns = "SELECT name, os, apikey, enrolled, armed, last_poll FROM agents";

// SQLite stores made before resent rows were recognised lack the column.
Status AddDigestColumn(StoreConn* db, const char* table) {
  std::string sql = std::string("SELECT count(*) FROM pragma_table_info('") + table + "') WHERE name = 'digest'";
  auto r = Run(db, {sql.c_str()}, {});
  if (!r.ok()) return {r.error};
  if (FirstInt(r.value).value_or(0) > 0) return {};
  return RunScript(db, (std::string("ALTER TABLE ") + table + " ADD COLUMN digest TEXT").c_str(), nullptr);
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

Status PrepareSchema(StoreConn* db) {
  if (db->kind == StoreKind::Postgres) {
    if (Status s = RunScript(db, nullptr, kPgSchema); !s.ok()) return s;
    return PrepareOperatorTables(db);
  }
  if (Status s = RunScript(db, "PRAGMA journal_mode=WAL;", nullptr); !s.ok()) return s;
  if (Status s = RunScript(db, kSqliteSchema, nullptr); !s.ok()) return s;
  if (Status s = PrepareOperatorTables(db); !s.ok()) return s;
  for (const char* table : {"incidents", "commands"}) {
    if (Status s = AddDigestColumn(db, table); !s.ok()) return s;
  }
  return RunScript(db, kSqliteIndexes, nullptr);
}

}  // namespace

std::string_view StoreKindName(StoreKind kind) {
  return kind == StoreKind::Postgres ? "postgresql" : "sqlite";
}

Result<Db> OpenStore(const StoreConfig& where) {
  if (where.kind == StoreKind::Sqlite) {
    // SQLite would create the file world-readable; the keys in it must not
    // be. The WAL and shared-memory files inherit this file's mode.
    int fd = ::open(where.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      return {{}, "create " + where.path + ": " + std::strerror(errno)};
    }
  }
  auto r = ConnectStore(where);
  if (!r.ok()) return r;
  if (Status s = PrepareSchema(r.value.get()); !s.ok()) return {{}, "schema: " + s.error};
  return r;
}

Result<Db> OpenStore(const std::string& path) { return OpenStore(StoreConfig{StoreKind::Sqlite, path, {}}); }

Result<Db> ConnectStore(const StoreConfig& where) {
  if (where.kind == StoreKind::Postgres) return ConnectPostgres(where.conninfo);
  return ConnectSqlite(where.path);
}

Result<Db> ConnectStore(const std::string& path) { return ConnectSqlite(path); }

StoreConn* ThreadStore(const StoreConfig& where, std::string& error) {
  thread_local StoreKind cachedKind = StoreKind::Sqlite;
  thread_local std::string cachedAt;
  thread_local Db cached;
  const std::string& at = where.kind == StoreKind::Postgres ? where.conninfo : where.path;
  bool stale = !cached || cachedKind != where.kind || cachedAt != at ||
               (where.kind == StoreKind::Postgres && !PostgresOpen(cached.get()));
  if (stale) {
    cached.reset();
    auto db = ConnectStore(where);
    if (!db.ok()) {
      error = db.error;
      return nullptr;
    }
    cached = std::move(db.value);
    cachedKind = where.kind;
    cachedAt = at;
  }
  return cached.get();
}

Result<EnrollOutcome> EnrollAgent(StoreConn* db, std::string_view name, std::string_view os,
                                  std::string_view key, std::int64_t now) {
  // The primary key decides, so two enrolments racing for one name cannot
  // both succeed.
  auto r = Run(db,
               {"INSERT INTO agents(name, os, apikey, enrolled, armed) VALUES(?, ?, ?, ?, 0) "
                "ON CONFLICT(name) DO NOTHING"},
               {TextParam(name), TextParam(os), TextParam(key), IntParam(now)});
  if (!r.ok()) return {{}, "enrol: " + r.error};
  return {r.value.changed > 0 ? EnrollOutcome::Enrolled : EnrollOutcome::NameTaken, {}};
}

Result<std::optional<Agent>> FindAgent(StoreConn* db, std::string_view name) {
  if (HasNul(name)) return {std::nullopt, {}};
  static const std::string sql = std::string(kAgentColumns) + " WHERE name = ?";
  auto r = Run(db, {sql.c_str()}, {TextParam(name)});
  if (!r.ok()) return {{}, "find agent: " + r.error};
  if (r.value.table.rows.empty()) return {std::nullopt, {}};
  return {ReadAgent(r.value.table.rows[0]), {}};
}

Result<bool> SetArmed(StoreConn* db, std::string_view name, bool armed) {
  if (HasNul(name)) return {false, {}};
  auto r = Run(db, {"UPDATE agents SET armed = ? WHERE name = ?"}, {IntParam(armed ? 1 : 0), TextParam(name)});
  if (!r.ok()) return {false, "set armed: " + r.error};
  return {r.value.changed > 0, {}};
}

Status SetAllArmed(StoreConn* db, bool armed) {
  auto r = Run(db, {"UPDATE agents SET armed = ?"}, {IntParam(armed ? 1 : 0)});
  if (!r.ok()) return {"arm all: " + r.error};
  return {};
}

Result<bool> RecordPoll(StoreConn* db, std::string_view name, std::int64_t now) {
  if (HasNul(name)) return {false, {}};
  auto r = Run(db, {"UPDATE agents SET last_poll = ? WHERE name = ?"}, {IntParam(now), TextParam(name)});
  if (!r.ok()) return {false, "record poll: " + r.error};
  return {r.value.changed > 0, {}};
}

Result<std::vector<Agent>> ListAgents(StoreConn* db) {
  // COLLATE "C" in PostgreSQL: byte order, as SQLite sorts, whatever the
  // database's locale.
  static const std::string sqlite = std::string(kAgentColumns) + " ORDER BY name";
  static const std::string pg = std::string(kAgentColumns) + " ORDER BY name COLLATE \"C\"";
  auto r = Run(db, {sqlite.c_str(), pg.c_str()}, {});
  if (!r.ok()) return {{}, "list agents: " + r.error};
  std::vector<Agent> out;
  for (const auto& row : r.value.table.rows) out.push_back(ReadAgent(row));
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

Result<bool> InsertRecord(StoreConn* db, RecordKind kind, const std::vector<std::string>& values,
                          std::int64_t received) {
  const KindSql& sql = SqlOf(kind);
  if (values.size() != sql.schema.fields.size()) {
    return {false, "insert " + std::string(sql.schema.table) + ": wrong number of values"};
  }
  std::vector<Param> params;
  params.reserve(values.size() + 2);
  for (const std::string& v : values) params.push_back(BytesParam(v));
  params.push_back(IntParam(received));
  if (kind != RecordKind::Connection) params.push_back(TextParam(RecordDigest(sql.schema.fields, values)));
  auto r = Run(db, {sql.insert}, params);
  if (!r.ok()) return {false, "insert: " + r.error};
  return {r.value.changed > 0, {}};
}

Status ForEachRecord(StoreConn* db, RecordKind kind,
                     const std::function<void(const StoredRecord&)>& visit) {
  const KindSql& sql = SqlOf(kind);
  auto r = Run(db, {sql.select}, {});
  if (!r.ok()) return {"read " + std::string(sql.schema.table) + ": " + r.error};
  const std::size_t n = sql.schema.fields.size();
  for (const auto& row : r.value.table.rows) {
    StoredRecord rec;
    rec.id = row[0].i;
    for (std::size_t c = 1; c <= n; ++c) rec.values.push_back(row[c].text);
    rec.received = row[n + 1].i;
    visit(rec);
  }
  return {};
}

bool HasTitle(RecordKind kind) { return SqlOf(kind).titleColumn != nullptr; }

Result<Table> ListRecords(StoreConn* db, RecordKind kind, const RecordFilter& f) {
  const KindSql& k = SqlOf(kind);
  // Only fixed fragments enter the statement; every value is bound. The two
  // engines' texts differ in the substring search only.
  std::string sqlite = std::string("SELECT ") + k.listColumns + " FROM " + std::string(k.schema.table) + " WHERE 1 = 1";
  std::string pg = sqlite;
  std::vector<Param> params;
  auto both = [&](const std::string& fragment, Param p) {
    sqlite += fragment;
    pg += fragment;
    params.push_back(std::move(p));
  };
  if (f.before) both(" AND id < ?", IntParam(*f.before));
  if (f.from) both(" AND received >= ?", IntParam(*f.from));
  if (f.to) both(" AND received < ?", IntParam(*f.to));
  if (!f.agent.empty()) both(" AND agent = ?", BytesParam(f.agent));
  if (!f.title.empty()) {
    if (!k.titleColumn) return {{}, "no title filter for " + std::string(k.schema.table)};
    both(std::string(" AND ") + k.titleColumn + " = ?", BytesParam(f.title));
  }
  if (!f.text.empty()) {
    // Neither LIKE: the operator's % and _ are plain characters.
    sqlite += " AND (";
    pg += " AND (";
    for (std::size_t i = 0; i < k.searchColumns.size(); ++i) {
      if (i) {
        sqlite += " OR ";
        pg += " OR ";
      }
      sqlite += std::string("instr(") + k.searchColumns[i] + ", ?) > 0";
      pg += std::string("position(?::bytea in ") + k.searchColumns[i] + ") > 0";
      params.push_back(BytesParam(f.text));
    }
    sqlite += ")";
    pg += ")";
  }
  both(" ORDER BY id DESC LIMIT ?", IntParam(f.limit));
  auto r = Run(db, {sqlite.c_str(), pg.c_str()}, params);
  if (!r.ok()) return {{}, "list: " + r.error};
  return {std::move(r.value.table), {}};
}

Result<Table> RecordById(StoreConn* db, RecordKind kind, std::int64_t id) {
  static const std::string sql[] = {"SELECT * FROM incidents WHERE id = ?", "SELECT * FROM commands WHERE id = ?",
                                    "SELECT * FROM connections WHERE id = ?"};
  auto r = Run(db, {sql[static_cast<int>(kind)].c_str()}, {IntParam(id)});
  if (!r.ok()) return {{}, "record: " + r.error};
  return {std::move(r.value.table), {}};
}

bool IsEvidenceField(std::string_view f) {
  return f == "binstring" || f == "modulestring" || f == "preloadstring" || f == "auditstring";
}

Result<std::optional<std::string>> IncidentEvidence(StoreConn* db, std::int64_t id, std::string_view field) {
  // The column comes from this fixed list, never from the request's text.
  static const std::pair<std::string_view, const char*> kSql[] = {
      {"binstring", "SELECT binstring FROM incidents WHERE id = ?"},
      {"modulestring", "SELECT modulestring FROM incidents WHERE id = ?"},
      {"preloadstring", "SELECT preloadstring FROM incidents WHERE id = ?"},
      {"auditstring", "SELECT auditstring FROM incidents WHERE id = ?"},
  };
  for (const auto& [name, sql] : kSql) {
    if (name != field) continue;
    auto r = Run(db, {sql}, {IntParam(id)});
    if (!r.ok()) return {std::nullopt, "evidence: " + r.error};
    if (r.value.table.rows.empty()) return {std::nullopt, {}};
    return {std::move(r.value.table.rows[0][0].text), {}};
  }
  return {std::nullopt, {}};
}

Result<Overview> IncidentOverview(StoreConn* db, std::int64_t since) {
  Overview o;
  struct Query {
    Table* into;
    const char* sql;
  } queries[] = {
      {&o.byTitle, "SELECT name AS title, count(*) AS count FROM incidents WHERE received >= ? "
                   "GROUP BY name ORDER BY count DESC"},
      {&o.byAgent, "SELECT agent, count(*) AS count FROM incidents WHERE received >= ? "
                   "GROUP BY agent ORDER BY count DESC"},
      {&o.byDay, "SELECT received / 86400 * 86400 AS day, name AS title, count(*) AS count FROM incidents "
                 "WHERE received >= ? GROUP BY day, name ORDER BY day"},
  };
  for (const Query& q : queries) {
    auto r = Run(db, {q.sql}, {IntParam(since)});
    if (!r.ok()) return {{}, "overview: " + r.error};
    *q.into = std::move(r.value.table);
  }
  return {std::move(o), {}};
}

}  // namespace wardix
