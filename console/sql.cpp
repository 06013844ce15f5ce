#include "console/sql.h"

#include <libpq-fe.h>

#include <pqxx/pqxx>

#include "common/hex.h"

namespace wardix {

struct PgConn {
  pqxx::connection conn;
  // Set when a statement met a dropped connection, so the thread opens a
  // new one instead of failing every later request.
  bool broken = false;
  // Kept statements' texts (Sql::kept) and the names they were prepared as.
  std::unordered_map<std::string, std::string> kept;
  explicit PgConn(const std::string& conninfo) : conn(conninfo) {}
};

void PgClose::operator()(PgConn* c) const { delete c; }

namespace {

// Requests of many threads meet in one SQLite file; a writer waits this long
// for another to finish instead of failing the request.
constexpr int kBusyTimeoutMs = 10000;

// PostgreSQL's type numbers of the integer and bytea columns.
constexpr pqxx::oid kInt2 = 21, kInt4 = 23, kInt8 = 20, kBytea = 17;

std::string SqliteError(sqlite3* db, std::string_view what) {
  return std::string(what) + ": " + sqlite3_errmsg(db);
}

std::string SqliteText(sqlite3_stmt* st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

using Stmt = SqliteStmt;

Result<Outcome> RunPrepared(sqlite3* db, sqlite3_stmt* raw, const std::vector<Param>& params);

Result<Outcome> RunSqlite(StoreConn& conn, const char* sql, bool kept, const std::vector<Param>& params) {
  sqlite3* db = conn.sqlite.get();
  if (kept) {
    auto it = conn.keptSqlite.find(sql);
    if (it == conn.keptSqlite.end()) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return {{}, SqliteError(db, "prepare")};
      }
      it = conn.keptSqlite.emplace(sql, Stmt(raw)).first;
    }
    sqlite3_stmt* raw = it->second.get();
    auto out = RunPrepared(db, raw, params);
    // Reset at once: a kept statement left mid-way would hold its read
    // snapshot, and its bindings copies of the last values, until reused.
    sqlite3_reset(raw);
    sqlite3_clear_bindings(raw);
    return out;
  }
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return {{}, SqliteError(db, "prepare")};
  }
  Stmt st(raw);
  return RunPrepared(db, raw, params);
}

Result<Outcome> RunPrepared(sqlite3* db, sqlite3_stmt* raw, const std::vector<Param>& params) {
  int index = 1;
  for (const Param& p : params) {
    // Text with an explicit length keeps NUL bytes inside a value.
    int rc = p.type == Param::Int
                 ? sqlite3_bind_int64(raw, index, p.i)
                 : sqlite3_bind_text64(raw, index, p.s.data(), p.s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return {{}, SqliteError(db, "bind")};
    ++index;
  }
  Outcome out;
  const int n = sqlite3_column_count(raw);
  for (int c = 0; c < n; ++c) out.table.columns.push_back(sqlite3_column_name(raw, c));
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    std::vector<Cell> row(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) {
      Cell& cell = row[static_cast<std::size_t>(c)];
      switch (sqlite3_column_type(raw, c)) {
        case SQLITE_NULL: cell.null = true; break;
        case SQLITE_INTEGER:
          cell.isInt = true;
          cell.i = sqlite3_column_int64(raw, c);
          break;
        default: cell.text = SqliteText(raw, c);
      }
    }
    out.table.rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return {{}, SqliteError(db, "step")};
  if (!sqlite3_stmt_readonly(raw)) out.changed = sqlite3_changes(db);
  return {std::move(out), {}};
}

// The statement's `?` placeholders as `$1`, `$2`...; the texts are the
// store's own, with no `?` inside a literal.
std::string Numbered(const char* sql) {
  std::string out;
  int n = 0;
  for (const char* p = sql; *p; ++p) {
    if (*p == '?') {
      out += "$" + std::to_string(++n);
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

std::string HexBytea(std::string_view bytes) { return "\\x" + dorvane::HexOf(bytes); }

std::string PgErrorText(const std::exception& e) {
  std::string what = e.what();
  while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
  return what;
}

Result<Outcome> RunPostgres(PgConn& pg, const Sql& sql, const std::vector<Param>& params) {
  std::vector<std::string> values;
  values.reserve(params.size());
  for (const Param& p : params) {
    switch (p.type) {
      case Param::Int: values.push_back(std::to_string(p.i)); break;
      case Param::Text:
        // PostgreSQL's text cannot hold NUL; values that may carry one are
        // bound as bytes into bytea columns.
        if (p.s.find('\0') != std::string::npos) return {{}, "text value holds a NUL byte"};
        values.push_back(p.s);
        break;
      case Param::Bytes: values.push_back(HexBytea(p.s)); break;
    }
  }
  try {
    const char* text = sql.pg ? sql.pg : sql.sqlite;
    std::string keptName;
    if (sql.kept) {
      auto it = pg.kept.find(text);
      if (it == pg.kept.end()) {
        keptName = "kept" + std::to_string(pg.kept.size());
        pg.conn.prepare(keptName, Numbered(text));
        pg.kept.emplace(text, keptName);
      } else {
        keptName = it->second;
      }
    }
    pqxx::nontransaction tx(pg.conn);
    pqxx::result r = sql.kept ? tx.exec_prepared(keptName, pqxx::prepare::make_dynamic_params(values))
                              : tx.exec_params(Numbered(text), pqxx::prepare::make_dynamic_params(values));
    Outcome out;
    const auto n = r.columns();
    std::vector<pqxx::oid> types;
    for (pqxx::row::size_type c = 0; c < n; ++c) {
      out.table.columns.push_back(r.column_name(c));
      types.push_back(r.column_type(c));
    }
    for (const auto& row : r) {
      std::vector<Cell> cells(n);
      for (pqxx::row::size_type c = 0; c < n; ++c) {
        const pqxx::field f = row[c];
        Cell& cell = cells[c];
        if (f.is_null()) {
          cell.null = true;
        } else if (types[c] == kInt2 || types[c] == kInt4 || types[c] == kInt8) {
          cell.isInt = true;
          cell.i = f.as<std::int64_t>();
        } else if (types[c] == kBytea) {
          cell.text = pqxx::binarystring(f).str();
        } else {
          cell.text.assign(f.c_str(), f.size());
        }
      }
      out.table.rows.push_back(std::move(cells));
    }
    out.changed = static_cast<std::int64_t>(r.affected_rows());
    return {std::move(out), {}};
  } catch (const pqxx::broken_connection& e) {
    pg.broken = true;
    return {{}, "PostgreSQL connection lost: " + PgErrorText(e)};
  } catch (const std::exception& e) {
    return {{}, PgErrorText(e)};
  }
}

// Replaces every occurrence of secret in text, so that a message of the
// client library that echoes part of the connection string shows no password.
std::string Redacted(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
  return text;
}

}  // namespace

Result<Outcome> Run(StoreConn* db, const Sql& sql, const std::vector<Param>& params) {
  if (db->kind == StoreKind::Sqlite) return RunSqlite(*db, sql.sqlite, sql.kept, params);
  return RunPostgres(*db->pg, sql, params);
}

Status RunScript(StoreConn* db, const char* sqliteScript, const char* pgScript) {
  if (db->kind == StoreKind::Postgres) {
    try {
      pqxx::work tx(db->pg->conn);
      // One schema change at a time across every console on the server:
      // concurrent CREATE ... IF NOT EXISTS can still collide.
      tx.exec("SELECT pg_advisory_xact_lock(7295001)");
      tx.exec(pgScript);
      tx.commit();
      return {};
    } catch (const std::exception& e) {
      return {PgErrorText(e)};
    }
  }
  sqlite3* s = db->sqlite.get();
  const char* next = sqliteScript;
  while (next != nullptr && *next != '\0') {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(s, next, -1, &raw, &tail) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return {SqliteError(s, "prepare")};
    }
    Stmt st(raw);
    next = tail;
    if (!st) continue;  // only blanks or comments were left
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return {SqliteError(s, "step")};
  }
  return {};
}

Result<Db> ConnectSqlite(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  auto db = std::make_unique<StoreConn>();
  db->kind = StoreKind::Sqlite;
  db->sqlite.reset(raw);
  if (rc != SQLITE_OK) {
    return {{}, "open " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc))};
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (Status s = RunScript(db.get(), "PRAGMA synchronous=NORMAL;", nullptr); !s.ok()) return {{}, s.error};
  return {std::move(db), {}};
}

Result<Db> ConnectPostgres(const std::string& conninfo) {
  // Parsed here first: the client library's complaint about a malformed
  // string quotes the string, and with it perhaps the password.
  char* parseError = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &parseError);
  if (options == nullptr) {
    PQfreemem(parseError);
    return {{}, "the postgres connection string is malformed"};
  }
  std::string password;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val != nullptr) password = o->val;
  }
  PQconninfoFree(options);
  auto db = std::make_unique<StoreConn>();
  db->kind = StoreKind::Postgres;
  try {
    db->pg.reset(new PgConn(conninfo));
    // Notices (a table that already exists, say) are not the console's log.
    pqxx::nontransaction tx(db->pg->conn);
    tx.exec("SET client_min_messages TO warning");
  } catch (const std::exception& e) {
    return {{}, "connect to PostgreSQL: " + Redacted(PgErrorText(e), password)};
  }
  return {std::move(db), {}};
}

bool PostgresOpen(StoreConn* db) {
  return db->pg && !db->pg->broken && db->pg->conn.is_open();
}

}  // namespace wardix
