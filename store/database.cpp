/*
 * Opens a SQLite connection and applies its settings in turn, giving up with SQLite's error text
 * at the first step that fails.
 */
#include "store/database.h"

namespace dorvane {

OpenedDb OpenStoreDb(const StoreTarget& target) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(target.path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_PRIVATECACHE, nullptr);
  // Takes ownership before rc is checked, because SQLite can hand back a handle even from a failed
  // open and that one must be closed too.
  Db db(raw);
  if (rc != SQLITE_OK) return {nullptr, raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
  if ((rc = sqlite3_busy_timeout(raw, target.busyTimeoutMs)) != SQLITE_OK)
    return {nullptr, sqlite3_errmsg(raw)};
  if (sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK)
    return {nullptr, sqlite3_errmsg(raw)};
  return {std::move(db), {}};
}

}  // namespace dorvane
