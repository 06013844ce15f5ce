// What the operator API's route files share: the session check, JSON
// answers, the list filters' parsing and the audit and role checks.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "console/operators.h"
#include "console/store.h"

namespace wardix {

struct Settings;

namespace api {

struct Call {
  StoreConn* db = nullptr;
  Session session;
};

std::int64_t Now();
void ReplyJson(httplib::Response& res, int status, const nlohmann::json& body);
void ReplyError(httplib::Response& res, int status, const std::string& why);
// The session behind the request, or nothing with the answer already set;
// changes: the request must carry the session's CSRF token.
std::optional<Call> Authorise(const Settings& s, const httplib::Request& req, httplib::Response& res,
                              bool changes);
std::optional<nlohmann::json> JsonBody(const httplib::Request& req, httplib::Response& res);
std::optional<std::string> StringField(const nlohmann::json& body, const char* name);
std::optional<std::int64_t> ParseInt(const std::string& s);
// The bounds every list takes from its query string: limit (1 to 500) and
// the integers before, from and to. False, with 400 answered, when one
// does not make sense; members not asked for keep their values.
bool ParsePaging(const httplib::Request& req, httplib::Response& res, std::int64_t& limit,
                 std::optional<std::int64_t>& before, std::optional<std::int64_t>& from,
                 std::optional<std::int64_t>& to);
nlohmann::json RowsJson(const Table& t);
// Answers one page of a list read with one row more than the page holds:
// that row, when it came, only says that another page follows, from the
// last shown row's id ("next"; null on the last page).
void ReplyPage(httplib::Response& res, const Table& t, std::int64_t pageRows);
nlohmann::json AgentJson(const Agent& a, std::int64_t now);
std::optional<RecordFilter> ParseRecordFilter(RecordKind kind, const httplib::Request& req,
                                              httplib::Response& res);

// The operator's role ("admin" or "viewer"; "viewer" when it cannot be read,
// so a store error never grants more).
std::string RoleOf(StoreConn* db, const std::string& operatorName);
// false, with 403 answered, unless the caller is an admin.
bool RequireAdmin(const Call& call, httplib::Response& res);
// Stores an audit entry for the caller; a store error is logged, since the
// action itself has already happened.
void Audit(const Call& call, const httplib::Request& req, const std::string& action, const std::string& target,
           const std::string& detail);
void AuditAs(StoreConn* db, const std::string& operatorName, const httplib::Request& req,
             const std::string& action, const std::string& target, const std::string& detail);

}  // namespace api
}  // namespace wardix
