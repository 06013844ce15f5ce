#include "console/lifecycle.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "console/sql.h"

namespace wardix {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Status AddSqliteColumn(StoreConn* db, const char* column, const char* type) {
  std::string sql = std::string("SELECT count(*) FROM pragma_table_info('agents') WHERE name = '") + column + "'";
  auto r = Run(db, {sql.c_str()}, {});
  if (!r.ok()) return {r.error};
  if (FirstInt(r.value).value_or(0) > 0) return {};
  return RunScript(db, (std::string("ALTER TABLE agents ADD COLUMN ") + column + " " + type).c_str(), nullptr);
}

}  // namespace

std::string_view TrimName(std::string_view name) {
  while (!name.empty() && Blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && Blank(name.back())) name.remove_suffix(1);
  return name;
}

bool HasOuterBlanks(std::string_view name) { return TrimName(name).size() != name.size(); }

Status PrepareAgentColumns(StoreConn* db) {
  if (db->kind == StoreKind::Postgres) {
    return RunScript(db, nullptr,
                     "ALTER TABLE agents ADD COLUMN IF NOT EXISTS last_post BIGINT;"
                     "ALTER TABLE agents ADD COLUMN IF NOT EXISTS rekey_until BIGINT;");
  }
  if (Status s = AddSqliteColumn(db, "last_post", "INTEGER"); !s.ok()) return s;
  return AddSqliteColumn(db, "rekey_until", "INTEGER");
}

Status RecordSignedPost(StoreConn* db, std::string_view name, std::int64_t now) {
  const std::string key(TrimName(name));
  // At most one write per agent and second, however fast it posts. The
  // statement's own condition keeps that across connections and instances;
  // this connection's memory spares the round trip when it wrote this
  // second already.
  auto seen = db->lastPostWritten.find(key);
  if (seen != db->lastPostWritten.end() && seen->second >= now) return {};
  auto r = Run(db, KeptSql("UPDATE agents SET last_post = ? WHERE name = ? AND (last_post IS NULL OR last_post < ?)"),
               {IntParam(now), TextParam(key), IntParam(now)});
  if (!r.ok()) return {"record post: " + r.error};
  // Bounded by the agents that post to this connection; a fleet larger than
  // this only costs a few extra writes after the reset.
  if (db->lastPostWritten.size() >= kRememberedAgents) db->lastPostWritten.clear();
  db->lastPostWritten[key] = now;
  return {};
}

Result<bool> RemoveAgent(StoreConn* db, std::string_view name) {
  if (HasNul(name)) return {false, {}};
  auto r = Run(db, {"DELETE FROM agents WHERE name = ?"}, {TextParam(TrimName(name))});
  if (!r.ok()) return {false, "remove agent: " + r.error};
  db->lastPostWritten.erase(std::string(TrimName(name)));
  db->agentKeys.erase(std::string(TrimName(name)));
  return {r.value.changed > 0, {}};
}

Result<bool> AllowRekey(StoreConn* db, std::string_view name, std::int64_t until) {
  if (HasNul(name)) return {false, {}};
  auto r = Run(db, {"UPDATE agents SET rekey_until = ? WHERE name = ?"}, {IntParam(until), TextParam(TrimName(name))});
  if (!r.ok()) return {false, "allow re-key: " + r.error};
  return {r.value.changed > 0, {}};
}

Result<bool> ForceOwnerOnly(const std::string& path) {
  bool changed = false;
  for (const std::string& p : {path, path + "-wal", path + "-shm"}) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT && p != path) continue;
      return {false, "stat " + p + ": " + std::strerror(errno)};
    }
    // A link could point the change at another file.
    if (!S_ISREG(st.st_mode)) return {false, p + " is not a regular file"};
    if ((st.st_mode & 07777) == 0600) continue;
    if (::chmod(p.c_str(), 0600) != 0) return {false, "chmod " + p + ": " + std::strerror(errno)};
    changed = true;
  }
  return {changed, {}};
}

}  // namespace wardix
