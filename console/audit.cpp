/*
 * Keeps operator actions in the audit table and reads them back newest first. PrepareAuditTable
 * has to succeed before entries are written or listed. Values are bound as parameters, so request
 * text never becomes part of the SQL, and a failure returns to the caller with a prefix naming the
 * step.
 */
#include "console/audit.h"

#include "console/sql.h"

namespace wardix {
namespace {

std::string OneLine(std::string_view s) {
  std::string out(s.substr(0, 1000));
  for (char& c : out) {
    // The cast matters where char is signed: the bytes of a non-ASCII letter would be negative,
    // count as below 0x20 and turn into spaces. With it, 0xC3 is 195 and stays.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

}  // namespace

Status PrepareAuditTable(StoreConn* db) {
  // The two scripts create the same table in two SQL dialects, so change them together. Since both
  // say IF NOT EXISTS, an edit here does not alter a table that already exists.
  Status s = RunScript(db,
                       "CREATE TABLE IF NOT EXISTS audit("
                       "  id INTEGER PRIMARY KEY, at INTEGER NOT NULL, operator TEXT NOT NULL,"
                       "  action TEXT NOT NULL, target TEXT NOT NULL, detail TEXT NOT NULL,"
                       "  address TEXT NOT NULL);"
                       "CREATE INDEX IF NOT EXISTS audit_operator ON audit(operator, id);"
                       "CREATE INDEX IF NOT EXISTS audit_target ON audit(target, id);",
                       "CREATE TABLE IF NOT EXISTS audit("
                       "  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, at BIGINT NOT NULL,"
                       "  operator TEXT NOT NULL, action TEXT NOT NULL, target TEXT NOT NULL,"
                       "  detail TEXT NOT NULL, address TEXT NOT NULL);"
                       "CREATE INDEX IF NOT EXISTS audit_operator ON audit(operator, id);"
                       "CREATE INDEX IF NOT EXISTS audit_target ON audit(target, id);");
  if (!s.ok()) return {"audit table: " + s.error};
  return {};
}

Status RecordAudit(StoreConn* db, const AuditEntry& e) {
  auto r = Run(db, {"INSERT INTO audit(at, operator, action, target, detail, address) VALUES(?, ?, ?, ?, ?, ?)"},
               {IntParam(e.at), TextParam(OneLine(e.operatorName)), TextParam(e.action),
                TextParam(OneLine(e.target)), TextParam(OneLine(e.detail)), TextParam(OneLine(e.address))});
  if (!r.ok()) return {"audit: " + r.error};
  return {};
}

Result<Table> ListAudit(StoreConn* db, const AuditFilter& f) {
  // WHERE 1 = 1 lets each optional filter start with AND. add appends a fragment and its value
  // together, which keeps params in the order of the question marks.
  std::string sql = "SELECT id, at, operator, action, target, detail, address FROM audit WHERE 1 = 1";
  std::vector<Param> params;
  auto add = [&](const char* fragment, Param p) {
    sql += fragment;
    params.push_back(std::move(p));
  };
  if (f.before) add(" AND id < ?", IntParam(*f.before));
  if (f.from) add(" AND at >= ?", IntParam(*f.from));
  if (f.to) add(" AND at < ?", IntParam(*f.to));
  if (!f.operatorName.empty()) add(" AND operator = ?", TextParam(f.operatorName));
  if (!f.action.empty()) add(" AND action = ?", TextParam(f.action));
  if (!f.target.empty()) add(" AND target = ?", TextParam(f.target));
  add(" ORDER BY id DESC LIMIT ?", IntParam(f.limit));
  auto r = Run(db, {sql.c_str()}, params);
  if (!r.ok()) return {{}, "audit list: " + r.error};
  return {std::move(r.value.table), {}};
}

}  // namespace wardix
