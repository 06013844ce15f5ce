// Connections to the local event database, opened alike by the store writer
// and the uplink.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "common/result.h"

namespace dorvane {

inline constexpr const char* kDatabasePath = "/opt/dorvane/dorvane.db";
inline constexpr int kBusyTimeoutMs = 60000;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Where and how patiently a connection is opened.
struct StoreTarget {
  std::string path;
  int busyTimeoutMs;
};

// The connection (null exactly when error is set), or SQLite's text.
using OpenedDb = Result<Db>;

// A new read-write connection (the file is created when missing) with the
// target's busy timeout, synchronous=NORMAL and a private cache.
OpenedDb OpenStoreDb(const StoreTarget& target);

}  // namespace dorvane
