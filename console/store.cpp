#include "console/store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/hex.h"
#include "common/records.h"
#include "console/alerts.h"
#include "console/audit.h"
#include "console/tally.h"
#include "console/lifecycle.h"
#include "console/limits.h"
#include "console/operators.h"
#include "console/roles.h"
#include "console/sql.h"
#include "console/triage.h"

namespace wardix {
namespace {

// The agents' table; the records' tables are made from the agent's field
// lists (RecordTablesSql). Records that failed their signature or shape never
// reach those, so every column can be NOT NULL; columns carry the members'
// names.
constexpr const char* kSqliteAgents = R"sql(
CREATE TABLE IF NOT EXISTS agents(
  name      TEXT PRIMARY KEY NOT NULL,
  os        TEXT NOT NULL,
  apikey    TEXT NOT NULL,
  enrolled  INTEGER NOT NULL,
  armed     INTEGER NOT NULL DEFAULT 0 CHECK (armed IN (0, 1)),
  last_poll INTEGER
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

// The same store in PostgreSQL. The agents' own columns were checked at
// enrolment and stay text.
constexpr const char* kPgAgents = R"sql(
CREATE TABLE IF NOT EXISTS agents(
  name      TEXT PRIMARY KEY NOT NULL,
  os        TEXT NOT NULL,
  apikey    TEXT NOT NULL,
  enrolled  BIGINT NOT NULL,
  armed     SMALLINT NOT NULL DEFAULT 0 CHECK (armed IN (0, 1)),
  last_poll BIGINT
);
)sql";

constexpr const char* kPgIndexes = R"sql(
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
  std::string insert;  // fields in schema order, then received (and digest, event time)
  // The same, then the agent's name and key: it stores nothing unless that
  // key is still the agent's, checked in the same statement.
  std::string signedInsert;
  std::string select;  // id, fields in schema order, received
  // The operator's views.
  const char* listColumns;  // what a table row shows; large evidence left out
  std::vector<const char*> searchColumns;
  const char* titleColumn;  // nullptr: no title filter
};

// The members an agent sends for a record kind, in its order: the columns of
// the kind's table, each named like its member. They come from the agent's
// own field list, so the console stores exactly what the agent sends.
template <typename M>
std::vector<std::string_view> MembersOf() {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < dorvane::kMemberCount<M>; ++at) out.push_back(dorvane::MemberAt<M>(at));
  return out;
}

std::string Joined(const std::vector<std::string_view>& names, std::string_view each = "", std::string_view sep = ", ") {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
    out += each;
  }
  return out;
}

// extra: the columns after the members and received; extraParams their
// placeholders. Both engines run the statements as they are.
template <typename M>
KindSql MakeKindSql(RecordKind kind, std::string_view extra, std::string_view extraParams, std::string_view conflict,
                    const char* listColumns, std::vector<const char*> searchColumns, const char* titleColumn) {
  using Spec = dorvane::RecordSpec<M>;
  KindSql k{{kind, Spec::table, Spec::path, MembersOf<M>()}, {}, {}, {}, listColumns, std::move(searchColumns),
            titleColumn};
  const std::string table(Spec::table);
  std::string params;
  for (std::size_t i = 0; i <= k.schema.fields.size(); ++i) params += i ? ", ?" : "?";
  params += extraParams;
  const std::string into =
      "INSERT INTO " + table + "(" + Joined(k.schema.fields) + ", received" + std::string(extra) + ")";
  k.insert = into + " VALUES(" + params + ") " + std::string(conflict);
  // INSERT ... SELECT without FROM: both engines take the parameters' types
  // from the columns, and SQLite needs the WHERE before an ON CONFLICT.
  k.signedInsert = into + " SELECT " + params + " WHERE EXISTS (SELECT 1 FROM agents WHERE name = ? AND apikey = ?) " +
                   std::string(conflict);
  k.select = "SELECT id, " + Joined(k.schema.fields) + ", received FROM " + table + " ORDER BY id";
  return k;
}

// The CREATE TABLE of a kind on one engine: SQLite keeps the members as
// text, PostgreSQL as bytea (agents' fields may hold NUL bytes, which its
// text refuses). A table made by an earlier version is left as it is.
template <typename M>
std::string RecordTableSql(StoreKind engine, bool digest) {
  const bool pg = engine == StoreKind::Postgres;
  std::string sql = "CREATE TABLE IF NOT EXISTS " + std::string(dorvane::RecordSpec<M>::table) + "(\n  id " +
                    (pg ? "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY" : "INTEGER PRIMARY KEY") + ",\n  ";
  std::vector<std::string_view> members = MembersOf<M>();
  members.pop_back();  // uuid, unique
  sql += Joined(members, pg ? " BYTEA NOT NULL" : " TEXT NOT NULL");
  sql += pg ? ", uuid BYTEA NOT NULL UNIQUE" : ", uuid TEXT NOT NULL UNIQUE";
  sql += pg ? ",\n  received BIGINT NOT NULL" : ",\n  received INTEGER NOT NULL";
  if (digest) sql += pg ? ",\n  digest TEXT UNIQUE" : ",\n  digest TEXT";
  return sql + "\n);\n";
}

std::string RecordTablesSql(StoreKind engine) {
  return RecordTableSql<dorvane::MessageIncident>(engine, true) + RecordTableSql<dorvane::MessageCMD>(engine, true) +
         RecordTableSql<dorvane::MessageNet>(engine, false);
}

const KindSql& SqlOf(RecordKind kind) {
  static const KindSql kIncident = MakeKindSql<dorvane::MessageIncident>(
      RecordKind::Incident, ", digest, event_time", ", ?, NULLIF(?, -1)", "ON CONFLICT DO NOTHING",
      "id, agent, time, name, command, parcommand, pid, parpid, username, integrity, received, state, "
      "state_by, state_at",
      {"command", "parcommand", "username", "filetouched", "dirfile", "libloaded", "modulepath"}, "name");
  static const KindSql kCommand = MakeKindSql<dorvane::MessageCMD>(
      RecordKind::Command, ", digest", ", ?", "ON CONFLICT DO NOTHING",
      "id, agent, time, command, parcommand, pid, parpid, username, received", {"command", "parcommand", "username"},
      nullptr);
  static const KindSql kConnection = MakeKindSql<dorvane::MessageNet>(
      RecordKind::Connection, "", "", "ON CONFLICT(uuid) DO NOTHING",
      "id, agent, time, remoteaddr, protocol, remoteport, command, received", {"remoteaddr", "command"}, nullptr);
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
  if (!row[5].null) a.lastPost = row[5].i;
  if (!row[6].null) a.rekeyUntil = row[6].i;
  return a;
}

constexpr const char* kAgentColumns =
    "SELECT name, os, apikey, enrolled, armed, last_post, rekey_until FROM agents";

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
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> owned(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_MD_CTX* ctx = owned.get();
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
  return dorvane::HexOf(md, n);
}

// Triage and event times on incidents, operators' roles, the audit trail:
// each adds what an earlier store lacks, in place.
Status PrepareOperatorExtras(StoreConn* db) {
  if (Status s = PrepareTriageColumns(db); !s.ok()) return s;
  if (Status s = PrepareIncidentTallies(db); !s.ok()) return s;
  if (Status s = PrepareRoleColumn(db); !s.ok()) return s;
  if (Status s = PrepareAlertTables(db); !s.ok()) return s;
  return PrepareAuditTable(db);
}

Status PrepareSchema(StoreConn* db) {
  if (db->kind == StoreKind::Postgres) {
    if (Status s = RunScript(db, nullptr, kPgAgents); !s.ok()) return s;
    if (Status s = RunScript(db, nullptr, RecordTablesSql(StoreKind::Postgres).c_str()); !s.ok()) return s;
    if (Status s = RunScript(db, nullptr, kPgIndexes); !s.ok()) return s;
    if (Status s = PrepareAgentColumns(db); !s.ok()) return s;
    if (Status s = PrepareLimitTables(db); !s.ok()) return s;
    if (Status s = PrepareOperatorTables(db); !s.ok()) return s;
    return PrepareOperatorExtras(db);
  }
  if (Status s = RunScript(db, "PRAGMA journal_mode=WAL;", nullptr); !s.ok()) return s;
  if (Status s = RunScript(db, kSqliteAgents, nullptr); !s.ok()) return s;
  if (Status s = RunScript(db, RecordTablesSql(StoreKind::Sqlite).c_str(), nullptr); !s.ok()) return s;
  if (Status s = PrepareOperatorTables(db); !s.ok()) return s;
  if (Status s = PrepareAgentColumns(db); !s.ok()) return s;
  if (Status s = PrepareLimitTables(db); !s.ok()) return s;
  for (const char* table : {"incidents", "commands"}) {
    if (Status s = AddDigestColumn(db, table); !s.ok()) return s;
  }
  if (Status s = RunScript(db, kSqliteIndexes, nullptr); !s.ok()) return s;
  return PrepareOperatorExtras(db);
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
    if (auto m = ForceOwnerOnly(where.path); !m.ok()) return {{}, m.error};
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

Result<StoreConn*> ThreadStore(const StoreConfig& where) {
  thread_local StoreKind cachedKind = StoreKind::Sqlite;
  thread_local std::string cachedAt;
  thread_local Db cached;
  const std::string& at = where.kind == StoreKind::Postgres ? where.conninfo : where.path;
  bool stale = !cached || cachedKind != where.kind || cachedAt != at ||
               (where.kind == StoreKind::Postgres && !PostgresOpen(cached.get()));
  if (stale) {
    cached.reset();
    auto db = ConnectStore(where);
    if (!db.ok()) return {nullptr, db.error};
    cached = std::move(db.value);
    cachedKind = where.kind;
    cachedAt = at;
  }
  return {cached.get(), {}};
}

Result<EnrollOutcome> EnrollAgent(StoreConn* db, std::string_view name, std::string_view os,
                                  std::string_view key, std::int64_t now) {
  // The primary key decides, so two enrolments racing for one name cannot
  // both succeed; of two racing re-keyings the first clears the permission.
  auto r = Run(db,
               {"INSERT INTO agents(name, os, apikey, enrolled, armed) VALUES(?, ?, ?, ?, 0) "
                "ON CONFLICT(name) DO UPDATE SET os = excluded.os, apikey = excluded.apikey, "
                "enrolled = excluded.enrolled, rekey_until = NULL "
                "WHERE agents.rekey_until IS NOT NULL AND agents.rekey_until > ?"},
               {TextParam(TrimName(name)), TextParam(os), TextParam(key), IntParam(now), IntParam(now)});
  if (!r.ok()) return {{}, "enrol: " + r.error};
  return {r.value.changed > 0 ? EnrollOutcome::Enrolled : EnrollOutcome::NameTaken, {}};
}

Result<std::optional<Agent>> FindAgent(StoreConn* db, std::string_view name) {
  if (HasNul(name)) return {std::nullopt, {}};
  static const std::string sql = std::string(kAgentColumns) + " WHERE name = ?";
  auto r = Run(db, KeptSql(sql.c_str()), {TextParam(TrimName(name))});
  if (!r.ok()) return {{}, "find agent: " + r.error};
  if (r.value.table.rows.empty()) return {std::nullopt, {}};
  return {ReadAgent(r.value.table.rows[0]), {}};
}

Result<bool> SetArmed(StoreConn* db, std::string_view name, bool armed) {
  if (HasNul(name)) return {false, {}};
  auto r = Run(db, {"UPDATE agents SET armed = ? WHERE name = ?"}, {IntParam(armed ? 1 : 0), TextParam(TrimName(name))});
  if (!r.ok()) return {false, "set armed: " + r.error};
  return {r.value.changed > 0, {}};
}

Status SetAllArmed(StoreConn* db, bool armed) {
  auto r = Run(db, {"UPDATE agents SET armed = ?"}, {IntParam(armed ? 1 : 0)});
  if (!r.ok()) return {"arm all: " + r.error};
  return {};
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

namespace {

Result<std::vector<Param>> InsertParams(const KindSql& sql, const std::vector<std::string>& values,
                                        std::int64_t received) {
  if (values.size() != sql.schema.fields.size()) {
    return {{}, "insert " + std::string(sql.schema.table) + ": wrong number of values"};
  }
  std::vector<Param> params;
  params.reserve(values.size() + 5);
  for (const std::string& v : values) params.push_back(BytesParam(v));
  params.push_back(IntParam(received));
  if (sql.schema.kind != RecordKind::Connection) params.push_back(TextParam(RecordDigest(sql.schema.fields, values)));
  if (sql.schema.kind == RecordKind::Incident) params.push_back(IntParam(EventSeconds(values[1]).value_or(-1)));
  return {std::move(params), {}};
}

}  // namespace

Result<bool> InsertRecord(StoreConn* db, RecordKind kind, const std::vector<std::string>& values,
                          std::int64_t received) {
  const KindSql& sql = SqlOf(kind);
  auto params = InsertParams(sql, values, received);
  if (!params.ok()) return {false, params.error};
  auto r = Run(db, {sql.insert.c_str()}, params.value);
  if (!r.ok()) return {false, "insert: " + r.error};
  return {r.value.changed > 0, {}};
}

Result<SigningKey> AgentSigningKey(StoreConn* db, std::string_view name, bool fresh) {
  const std::string trimmed(TrimName(name));
  if (!fresh) {
    auto known = db->agentKeys.find(trimmed);
    if (known != db->agentKeys.end()) return {{known->second, true}, {}};
  }
  auto found = FindAgent(db, trimmed);
  if (!found.ok()) return {{}, found.error};
  if (!found.value) {
    db->agentKeys.erase(trimmed);
    return {{}, {}};
  }
  // Past the bound a connection reads keys again.
  if (db->agentKeys.size() >= kRememberedAgents) db->agentKeys.clear();
  db->agentKeys[trimmed] = found.value->key;
  return {{found.value->key, false}, {}};
}

Result<SignedInsert> InsertSignedRecord(StoreConn* db, RecordKind kind, const std::vector<std::string>& values,
                                        std::int64_t received, std::string_view agent, std::string_view key) {
  const KindSql& sql = SqlOf(kind);
  auto params = InsertParams(sql, values, received);
  if (!params.ok()) return {SignedInsert::KeyNotCurrent, params.error};
  if (HasNul(agent)) return {SignedInsert::KeyNotCurrent, {}};
  const std::string trimmed(TrimName(agent));
  params.value.push_back(TextParam(trimmed));
  params.value.push_back(TextParam(key));
  auto r = Run(db, KeptSql(sql.signedInsert.c_str()), params.value);
  if (!r.ok()) return {SignedInsert::KeyNotCurrent, "insert: " + r.error};
  if (r.value.changed > 0) return {SignedInsert::Stored, {}};
  // Nothing stored: a record taken before, or a key that is no longer the
  // agent's. Rare enough (resent rows, a removed or re-keyed agent) that a
  // second look costs nothing on the common path.
  auto still = Run(db, {"SELECT count(*) FROM agents WHERE name = ? AND apikey = ?"},
                   {TextParam(trimmed), TextParam(key)});
  if (!still.ok()) return {SignedInsert::KeyNotCurrent, "insert: " + still.error};
  if (FirstInt(still.value).value_or(0) > 0) return {SignedInsert::AlreadyStored, {}};
  db->agentKeys.erase(trimmed);
  return {SignedInsert::KeyNotCurrent, {}};
}

Status ForEachRecord(StoreConn* db, RecordKind kind,
                     const std::function<void(const StoredRecord&)>& visit) {
  const KindSql& sql = SqlOf(kind);
  auto r = Run(db, {sql.select.c_str()}, {});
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

Result<RecordWhere> FilterWhere(RecordKind kind, const RecordFilter& f) {
  const KindSql& k = SqlOf(kind);
  // Only fixed fragments enter the statement; every value is bound. The two
  // engines' texts differ in the substring search only.
  RecordWhere w{" WHERE 1 = 1", " WHERE 1 = 1", {}};
  auto both = [&](const std::string& fragment, Param p) {
    w.sqlite += fragment;
    w.pg += fragment;
    w.params.push_back(std::move(p));
  };
  if (f.before) both(" AND id < ?", IntParam(*f.before));
  if (f.from) both(" AND received >= ?", IntParam(*f.from));
  if (f.to) both(" AND received < ?", IntParam(*f.to));
  if (!f.agent.empty()) both(" AND agent = ?", BytesParam(f.agent));
  if (!f.title.empty()) {
    if (!k.titleColumn) return {{}, "no title filter for " + std::string(k.schema.table)};
    both(std::string(" AND ") + k.titleColumn + " = ?", BytesParam(f.title));
  }
  if (!f.state.empty()) {
    if (kind != RecordKind::Incident) return {{}, "no state filter for " + std::string(k.schema.table)};
    both(" AND state = ?", TextParam(f.state));
  }
  if (!f.text.empty()) {
    // Neither LIKE: the operator's % and _ are plain characters.
    w.sqlite += " AND (";
    w.pg += " AND (";
    for (std::size_t i = 0; i < k.searchColumns.size(); ++i) {
      if (i) {
        w.sqlite += " OR ";
        w.pg += " OR ";
      }
      w.sqlite += std::string("instr(") + k.searchColumns[i] + ", ?) > 0";
      w.pg += std::string("position(?::bytea in ") + k.searchColumns[i] + ") > 0";
      w.params.push_back(BytesParam(f.text));
    }
    w.sqlite += ")";
    w.pg += ")";
  }
  return {std::move(w), {}};
}

Result<Table> ListRecords(StoreConn* db, RecordKind kind, const RecordFilter& f) {
  const KindSql& k = SqlOf(kind);
  auto w = FilterWhere(kind, f);
  if (!w.ok()) return {{}, w.error};
  std::string head = std::string("SELECT ") + k.listColumns + " FROM " + std::string(k.schema.table);
  std::string sqlite = head + w.value.sqlite + " ORDER BY id DESC LIMIT ?";
  std::string pg = head + w.value.pg + " ORDER BY id DESC LIMIT ?";
  w.value.params.push_back(IntParam(f.limit));
  auto r = Run(db, {sqlite.c_str(), pg.c_str()}, w.value.params);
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
  // Whole hours after the one the window starts in come from the tallies;
  // the rest of that hour from the incidents themselves, through the
  // receipt index (an hour's incidents, not a fortnight's).
  const std::int64_t hour = since / kReceiptBucketSeconds;
  const std::int64_t hourEnd = (hour + 1) * kReceiptBucketSeconds;
  struct Query {
    Table* into;
    Sql sql;
  } queries[] = {
      {&o.byTitle,
       {"SELECT title, sum(n) AS count FROM (SELECT name AS title, total AS n FROM tally_received_title "
        "WHERE hour > ? UNION ALL SELECT name, count(*) FROM incidents WHERE received >= ? AND received < ? "
        "GROUP BY name) GROUP BY title ORDER BY count DESC",
        "SELECT title, sum(n)::bigint AS count FROM (SELECT name AS title, total AS n FROM tally_received_title "
        "WHERE hour > ? UNION ALL SELECT name, count(*) FROM incidents WHERE received >= ? AND received < ? "
        "GROUP BY name) AS t GROUP BY title ORDER BY count DESC"}},
      {&o.byAgent,
       {"SELECT agent, sum(n) AS count FROM (SELECT agent, total AS n FROM tally_received_agent "
        "WHERE hour > ? UNION ALL SELECT agent, count(*) FROM incidents WHERE received >= ? AND received < ? "
        "GROUP BY agent) GROUP BY agent ORDER BY count DESC",
        "SELECT agent, sum(n)::bigint AS count FROM (SELECT agent, total AS n FROM tally_received_agent "
        "WHERE hour > ? UNION ALL SELECT agent, count(*) FROM incidents WHERE received >= ? AND received < ? "
        "GROUP BY agent) AS t GROUP BY agent ORDER BY count DESC"}},
  };
  for (const Query& q : queries) {
    auto r = Run(db, q.sql, {IntParam(hour), IntParam(since), IntParam(hourEnd)});
    if (!r.ok()) return {{}, "overview: " + r.error};
    *q.into = std::move(r.value.table);
  }
  return {std::move(o), {}};
}

}  // namespace wardix
