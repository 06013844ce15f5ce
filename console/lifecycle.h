// An agent's life at the console after its enrolment: the last post it
// signed, its removal, and the re-keying of a host that lost its key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/store.h"

namespace wardix {

// Agents' names are compared without leading and trailing blanks; enrolment
// refuses a name that has any, so "web-01 " cannot stand beside "web-01".
std::string_view TrimName(std::string_view name);
bool HasOuterBlanks(std::string_view name);

// Adds the agents' columns that stores of earlier versions lack.
Status PrepareAgentColumns(StoreConn* db);

// Notes a post whose signature was good: only the agent itself can make one,
// unlike a poll, which anyone may send in its name.
Status RecordSignedPost(StoreConn* db, std::string_view name, std::int64_t now);

// Forgets the agent and its key; its records stay. value: whether it existed.
Result<bool> RemoveAgent(StoreConn* db, std::string_view name);

// Lets the next enrolment under this name, with a valid PIN, until the given
// moment, replace the agent's key (and system text) instead of being refused
// as a taken name. Its arming state and records stay. value: whether it existed.
Result<bool> AllowRekey(StoreConn* db, std::string_view name, std::int64_t until);

constexpr std::int64_t kRekeySeconds = 24 * 3600;

// Makes the SQLite file, and its WAL and shared-memory files when present,
// readable and writable by its owner only: they hold every agent's key, and
// a file made by an older version or copied in may be readable by all.
// value: whether any mode had to change.
Result<bool> ForceOwnerOnly(const std::string& path);

}  // namespace wardix
