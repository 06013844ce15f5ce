// A copy of the prepared database in a directory of its own, and plain
// SQLite reads that keep every byte of a column.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/queues.h"
#include "store/uplink.h"

namespace dorvane::storetest {

// Messages told apart by one field.
inline MessageIncident IncidentPid(std::string pid) {
  MessageIncident m;
  m.pid = std::move(pid);
  return m;
}
inline MessageCMD CommandPid(std::string pid) {
  MessageCMD m;
  m.pid = std::move(pid);
  return m;
}
inline MessageNet ConnectionPort(std::string port) {
  MessageNet m;
  m.remoteport = std::move(port);
  return m;
}

using Row = std::map<std::string, std::string>;  // column name -> bytes

// Owns its directory from construction to destruction, so tests neither share a database nor alter
// the prepared one.
struct TempDb {
  std::string dir;
  std::string path;

  // fromTemplate: start from the prepared database; else leave no file.
  explicit TempDb(bool fromTemplate = true) {
    // mkdtemp replaces the six X in place, which is why it gets the string's own buffer.
    std::string t = std::filesystem::temp_directory_path() / "storedb_XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = t;
    path = dir + "/dorvane.db";
    if (fromTemplate) std::filesystem::copy_file(DORVANE_DB_FILE, path);
  }
  ~TempDb() { std::filesystem::remove_all(dir); }
  // A copy would remove the same directory a second time, possibly while the other is still in
  // use.
  TempDb(const TempDb&) = delete;
  TempDb& operator=(const TempDb&) = delete;
};

struct Conn {
  sqlite3* db = nullptr;
  explicit Conn(const std::string& path) {
    // Without the create flag a missing file is an error here rather than a new, empty database.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("open " + path + ": " + sqlite3_errmsg(db));
  }
  ~Conn() { sqlite3_close_v2(db); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message belongs to SQLite and is copied before it is freed.
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(sql + ": " + msg);
    }
  }

  // Every row; each column as its bytes, NUL bytes included.
  std::vector<Row> Rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
    std::vector<Row> rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Row r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // Read as a blob so that no text conversion takes place. The pointer is null for NULL and
        // for zero-length values, so both come out as an empty string.
        const void* p = sqlite3_column_blob(st, i);
        int n = sqlite3_column_bytes(st, i);
        r[sqlite3_column_name(st, i)] = p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : "";
      }
      rows.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    // The loop also ends on errors such as a locked database; only SQLITE_DONE means that the rows
    // are complete.
    if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
    return rows;
  }

  // Throws unless the result is exactly one row with one column, so a query that matches nothing
  // cannot pass for an empty value.
  std::string One(const std::string& sql) {
    auto rows = Rows(sql);
    if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error(sql + ": not one value");
    return rows[0].begin()->second;
  }
};

}  // namespace dorvane::storetest
