/*
 * Adds a role to the operators table and reads or changes it. PrepareRoleColumn must run after
 * PrepareOperatorTables, since it alters that table, and before the other database functions here.
 */
#include "console/roles.h"

#include "console/sql.h"

namespace wardix {

// Looks for the column first because SQLite has no ADD COLUMN IF NOT EXISTS. The default makes
// existing operators admins, and also new ones, as AddOperator names no role.
Status PrepareRoleColumn(StoreConn* db) {
  auto has = Run(db,
                 {"SELECT count(*) FROM pragma_table_info('operators') WHERE name = 'role'",
                  "SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() "
                  "AND table_name = 'operators' AND column_name = 'role'"},
                 {});
  if (!has.ok()) return {"role column: " + has.error};
  if (FirstInt(has.value).value_or(0) > 0) return {};
  Status s = RunScript(db,
                       "ALTER TABLE operators ADD COLUMN role TEXT NOT NULL DEFAULT 'admin' "
                       "CHECK (role IN ('admin', 'viewer'));",
                       "ALTER TABLE operators ADD COLUMN IF NOT EXISTS role TEXT NOT NULL DEFAULT 'admin' "
                       "CHECK (role IN ('admin', 'viewer'));");
  if (!s.ok()) return {"role column: " + s.error};
  return {};
}

bool IsRole(std::string_view role) { return role == "admin" || role == "viewer"; }

Result<std::string> OperatorRole(StoreConn* db, std::string_view name) {
  auto r = Run(db, {"SELECT role FROM operators WHERE name = ?"}, {TextParam(name)});
  if (!r.ok()) return {{}, "role: " + r.error};
  // An unknown name gives empty text without an error, which RoleOf treats as viewer.
  if (r.value.table.rows.empty()) return {{}, {}};
  return {r.value.table.rows[0][0].text, {}};
}

// False without an error means that no operator has that name.
Result<bool> SetOperatorRole(StoreConn* db, std::string_view name, std::string_view role) {
  if (!IsRole(role)) return {false, "role must be admin or viewer"};
  auto r = Run(db, {"UPDATE operators SET role = ? WHERE name = ?"}, {TextParam(role), TextParam(name)});
  if (!r.ok()) return {false, "set role: " + r.error};
  return {r.value.changed > 0, {}};
}

}  // namespace wardix
