// Small SQLite helpers shared by the console's stores.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "console/store.h"

namespace wardix {

inline std::string DbError(sqlite3* db, std::string_view what) {
  return std::string(what) + ": " + sqlite3_errmsg(db);
}

inline Result<Stmt> Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return {{}, DbError(db, "prepare")};
  }
  return {Stmt(raw), {}};
}

// Binding as text with an explicit length keeps NUL bytes inside a value.
inline bool BindText(sqlite3_stmt* st, int index, std::string_view text) {
  return sqlite3_bind_text64(st, index, text.data(), text.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8) == SQLITE_OK;
}

inline std::string ColumnText(sqlite3_stmt* st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

// Runs constant statements (schema, pragmas) one after the other; nothing
// from outside ever reaches this text.
inline Status ExecConstant(sqlite3* db, const char* sql) {
  const char* next = sql;
  while (next != nullptr && *next != '\0') {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, next, -1, &raw, &tail) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return {DbError(db, "prepare")};
    }
    Stmt st(raw);
    next = tail;
    if (!st) continue;  // only blanks or comments were left
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return {DbError(db, "step")};
  }
  return {};
}

inline Result<bool> StepChange(sqlite3* db, sqlite3_stmt* st, std::string_view what) {
  if (sqlite3_step(st) != SQLITE_DONE) return {false, DbError(db, what)};
  return {sqlite3_changes(db) > 0, {}};
}

}  // namespace wardix
