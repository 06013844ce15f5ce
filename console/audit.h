// The audit trail: every operator action with who, when and from where, so
// that "who disarmed web-01" has an answer after the log has rotated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "console/store.h"

namespace wardix {

Status PrepareAuditTable(StoreConn* db);

// Actions as stored: "login", "login failed", "logout", "arm", "disarm",
// "arm all", "disarm all", "pin created", "pin revoked", "triage",
// "bulk triage", "role", "agent removed".
struct AuditEntry {
  std::int64_t at = 0;
  std::string operatorName;  // for a failed login, the name that was tried
  std::string action;
  std::string target;  // agent, PIN id, incident id, operator...; may be empty
  std::string detail;  // may be empty
  std::string address;  // client address; "command line" for the CLI
};

// Texts come from requests: control characters are replaced, so an entry
// always reads as one line.
Status RecordAudit(StoreConn* db, const AuditEntry& entry);

struct AuditFilter {
  std::string operatorName;
  std::string action;
  std::string target;
  std::optional<std::int64_t> from;    // at >= from
  std::optional<std::int64_t> to;      // at < to
  std::optional<std::int64_t> before;  // id < before
  std::int64_t limit = 50;
};

// Newest first: id, at, operator, action, target, detail, address.
Result<Table> ListAudit(StoreConn* db, const AuditFilter& filter);

}  // namespace wardix
