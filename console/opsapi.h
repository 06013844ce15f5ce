// The operator's day beyond the lists: triage, the audit trail, exports of
// any filtered list, and one agent's page.
#pragma once

#include <httplib.h>

#include "console/audit.h"
#include "console/http_server.h"
#include "console/store.h"

namespace wardix {

struct Settings;

void RegisterOpsRoutes(HttpRouter& http, const Settings* settings);

// For other route files and the command line: an audit entry made outside a
// request (address "command line"), e.g. an agent removed.
Status AuditCommandLine(StoreConn* db, const std::string& action, const std::string& target,
                        const std::string& detail);

}  // namespace wardix
