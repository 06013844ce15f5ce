// Operators of the console: their accounts and login sessions, and the
// enrolment PINs they hand out to installers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/store.h"

namespace wardix {

// Creates the operator tables when they are missing.
Status PrepareOperatorTables(StoreConn* db);

// scrypt with a random salt, written as "scrypt$N$r$p$salt$hash" (base64),
// so the cost can be raised later without invalidating stored hashes.
std::string HashPassword(std::string_view password);
bool VerifyPassword(std::string_view password, std::string_view stored);

constexpr std::size_t kMinPasswordBytes = 12;

// Refuses a taken name, a name with control characters, and a password
// shorter than kMinPasswordBytes.
Status AddOperator(StoreConn* db, std::string_view name, std::string_view password, std::int64_t now);
Status SetOperatorPassword(StoreConn* db, std::string_view name, std::string_view password);
// value: whether name and password belong together. An unknown name costs
// the same hashing time as a wrong password.
Result<bool> CheckLogin(StoreConn* db, std::string_view name, std::string_view password);

struct Session {
  std::string token;  // the cookie's value; only its digest is stored
  std::string csrf;   // sent back by the page on every state-changing request
  std::string operatorName;
  std::int64_t expires = 0;
};

constexpr std::int64_t kSessionSeconds = 8 * 3600;

Result<Session> CreateSession(StoreConn* db, std::string_view operatorName, std::int64_t now);
// The live session for a token; expired ones are deleted and give nothing.
Result<std::optional<Session>> FindSession(StoreConn* db, std::string_view token, std::int64_t now);
Status EndSession(StoreConn* db, std::string_view token);

struct PinInfo {
  std::int64_t id = 0;
  std::string label;
  std::string createdBy;
  std::int64_t created = 0;
  std::int64_t expires = 0;
  bool revoked = false;
  std::int64_t uses = 0;
};

struct NewPin {
  PinInfo info;
  std::string pin;  // shown once; the store keeps its digest only
};

Result<NewPin> CreatePin(StoreConn* db, std::string_view label, std::int64_t lifetimeSeconds,
                         std::string_view createdBy, std::int64_t now);
Result<std::vector<PinInfo>> ListPins(StoreConn* db);
// value: whether a PIN of that id existed.
Result<bool> RevokePin(StoreConn* db, std::int64_t id);
// value: whether pin is one that is neither revoked nor expired; counts the use.
Result<bool> UsePin(StoreConn* db, std::string_view pin, std::int64_t now);

}  // namespace wardix
