// What an operator may do: `admin` everything; `viewer` reads and triages
// incidents, but arms nothing, makes or revokes no PIN and removes no agent.
#pragma once

#include <string>
#include <string_view>

#include "console/store.h"

namespace wardix {

// Adds the role column; accounts made before roles existed stay admins,
// since they could do everything until now.
Status PrepareRoleColumn(StoreConn* db);

bool IsRole(std::string_view role);

// value: the account's role; empty when there is no such operator.
Result<std::string> OperatorRole(StoreConn* db, std::string_view name);
// value: whether the operator exists (and was therefore changed).
Result<bool> SetOperatorRole(StoreConn* db, std::string_view name, std::string_view role);

}  // namespace wardix
