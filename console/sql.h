// The two engines under the console's store, behind one call: a statement
// with `?` placeholders and its bound values in, typed rows out. Only the
// store's own constant texts are ever statements; outside input is bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/store.h"

namespace wardix {

// A bound value. Bytes are texts that may hold NUL bytes, which PostgreSQL's
// text type refuses: they go into bytea columns there, and into text columns
// in SQLite, so both compare and search them byte for byte.
struct Param {
  enum Type { Int, Text, Bytes } type = Int;
  std::int64_t i = 0;
  std::string s;
};
inline Param IntParam(std::int64_t v) { return {Param::Int, v, {}}; }
inline Param TextParam(std::string_view v) { return {Param::Text, 0, std::string(v)}; }
inline Param BytesParam(std::string_view v) { return {Param::Bytes, 0, std::string(v)}; }

// A statement per engine, both with `?` placeholders (numbered `$1`, `$2`...
// for PostgreSQL). Without a PostgreSQL text the SQLite one serves both.
struct Sql {
  const char* sqlite;
  const char* pg = nullptr;
  // Prepared once per connection and kept: for the few statements every
  // agent request runs, whose parsing and planning would otherwise be paid
  // on each. Only for constant texts, since each kept one lives as long as
  // its connection.
  bool kept = false;
};
inline Sql KeptSql(const char* text) { return {text, nullptr, true}; }

struct Outcome {
  Table table;
  std::int64_t changed = 0;  // rows an INSERT, UPDATE or DELETE touched
};

Result<Outcome> Run(StoreConn* db, const Sql& sql, const std::vector<Param>& params);

// Runs constant statements (schema) one after the other; the PostgreSQL ones
// in one transaction, so two consoles starting together do not race.
Status RunScript(StoreConn* db, const char* sqliteScript, const char* pgScript);

// The first cell of the first row as an integer, when there is one.
inline std::optional<std::int64_t> FirstInt(const Outcome& o) {
  if (o.table.rows.empty() || o.table.rows[0].empty() || !o.table.rows[0][0].isInt) return std::nullopt;
  return o.table.rows[0][0].i;
}

// The WHERE clause a record filter makes, per engine, with its bound values
// (filter.limit is not part of it).
struct RecordWhere {
  std::string sqlite;
  std::string pg;
  std::vector<Param> params;
};
Result<RecordWhere> FilterWhere(RecordKind kind, const RecordFilter& filter);

// Opens a connection to either engine (no schema work).
Result<Db> ConnectSqlite(const std::string& path);
Result<Db> ConnectPostgres(const std::string& conninfo);
// Whether a PostgreSQL connection is still usable.
bool PostgresOpen(StoreConn* db);

}  // namespace wardix
