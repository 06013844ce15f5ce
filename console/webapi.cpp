/*
 * Serves the operators' browser: the page itself, login and logout, and JSON routes over the
 * store. RegisterOperatorRoutes binds the paths; apart from the page files and login, the handlers
 * here begin with Authorise, which turns the session cookie into a Call holding the thread's store
 * connection and the session. Helpers that take the response and come back with null, false or
 * nothing have already written the answer, so their caller must return at once. Store tables
 * become JSON cell by cell, keyed by column name. No state is kept here between requests;
 * sessions, attempt counts and records are in the store.
 */
#include "console/webapi.h"

#include <openssl/evp.h>

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/hmac.h"
#include "console/apicommon.h"
#include "console/audit.h"
#include "console/lifecycle.h"
#include "console/limits.h"
#include "console/opsapi.h"
#include "console/server.h"
#include "console/triage.h"
#include "console/ui.h"

namespace wardix {
// Shared with the other route files through console/apicommon.h.
namespace api {

using nlohmann::json;

// Both the reader (CookieValue in Authorise) and the writer (SessionCookie) use this name;
// changing it logs out every browser that holds the old cookie.
constexpr const char* kCookie = "wardix_session";

// Whole Unix seconds, the unit in which expiries, windows and day edges below are added and
// compared.
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

void ReplyJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Stored texts come from agents: replace what is not UTF-8 rather than fail.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// Clients find the reason under "error". Where a store call fails, the detail goes to the log and
// only a fixed text such as "store error" is sent.
void ReplyError(httplib::Response& res, int status, const std::string& why) {
  ReplyJson(res, status, {{"error", why}});
}

// Null means the 500 answer is already in res, so the caller only returns.
StoreConn* OperatorStore(const Settings& s, httplib::Response& res) {
  auto db = ThreadStore(StoreOf(s));
  if (!db.ok()) {
    Log("store: " + db.error);
    ReplyError(res, 500, "store unavailable");
    return nullptr;
  }
  return db.value;
}

// Walks the header item by item: in "a=1; wardix_session=abc" it skips "a=1", strips the space and
// returns "abc". The first match wins. A missing cookie and one with no value both come back as an
// empty string.
std::string CookieValue(const httplib::Request& req, std::string_view name) {
  std::string header = req.get_header_value("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    std::size_t semi = rest.find(';');
    // At the last item semi is npos, and substr then takes all that is left; the break below ends
    // the walk.
    std::string_view item = rest.substr(0, semi);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    // The strict size test keeps item[name.size()] in range, and the '=' test stops a longer name
    // such as "wardix_session2" from matching as a prefix.
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=') {
      return std::string(item.substr(name.size() + 1));
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return {};
}

// The session behind the request, or nothing with the answer already set.
std::optional<Call> Authorise(const Settings& s, const httplib::Request& req, httplib::Response& res,
                              bool changes) {
  StoreConn* db = OperatorStore(s, res);
  if (!db) return std::nullopt;
  auto found = FindSession(db, CookieValue(req, kCookie), Now());
  if (!found.ok()) {
    Log("session: " + found.error);
    ReplyError(res, 500, "store error");
    return std::nullopt;
  }
  // No error but no session either: the browser must log in, which is a 401 and not a store
  // failure.
  if (!found.value) {
    ReplyError(res, 401, "login required");
    return std::nullopt;
  }
  // A browser can be made to send the cookie with a request started by another site, but that site
  // cannot read the session's token, so a changing route asks for it in a header too. The
  // comparison takes constant time so that its duration does not tell how much of a guess matched.
  if (changes && !dorvane::EqualConstantTime(req.get_header_value("X-CSRF-Token"), found.value->csrf)) {
    ReplyError(res, 403, "missing or wrong X-CSRF-Token");
    return std::nullopt;
  }
  // The session is moved into the Call, so handlers use call->session and call->db without a
  // second lookup.
  return Call{db, std::move(*found.value)};
}

std::optional<json> JsonBody(const httplib::Request& req, httplib::Response& res) {
  std::string type = req.get_header_value("Content-Type");
  // Only the start is compared, so "application/json; charset=utf-8" passes as well.
  if (type.rfind("application/json", 0) != 0) {
    ReplyError(res, 415, "send application/json");
    return std::nullopt;
  }
  // With exceptions turned off, malformed text yields a discarded value instead of a throw. Arrays
  // and bare values parse but are refused next, since handlers look fields up by name.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    ReplyError(res, 400, "body is not a JSON object");
    return std::nullopt;
  }
  return body;
}

// A missing field and one of another type look the same to the caller: {"name": 5} is answered as
// if name were absent. An empty string still counts as present.
std::optional<std::string> StringField(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The whole text must be one decimal number: "-12" gives -12, while "", " 12", "+12" and "12a"
// give nothing, as does a value too large for 64 bits.
std::optional<std::int64_t> ParseInt(const std::string& s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A maxAge of 0 makes the browser drop the cookie at once, which is how logout uses it. HttpOnly
// hides the token from the page's script; the script gets the separate CSRF token from JSON
// answers.
std::string SessionCookie(const Settings& s, const std::string& token, std::int64_t maxAge) {
  std::string c = std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                  std::to_string(maxAge);
  // Added only when a certificate is configured: over plain HTTP a browser may refuse to keep a
  // Secure cookie, and the login would not last.
  if (!s.tlsCert.empty()) c += "; Secure";
  return c;
}

// Every attempt is counted before the password is checked, in one step with
// the check of the count, so concurrent tries get no more than the limit. A
// pair (address, account) that reaches it is locked, not the account: a
// stranger's guesses do not lock the operator out from her own address.
void HandleLogin(const Settings& s, const httplib::Request& req, httplib::Response& res) {
  auto body = JsonBody(req, res);
  if (!body) return;
  auto name = StringField(*body, "name");
  auto password = StringField(*body, "password");
  if (!name || !password) {
    ReplyError(res, 400, "name and password are required");
    return;
  }
  // One reading of the clock serves both attempt counters and the new session.
  std::int64_t now = Now();
  StoreConn* db = OperatorStore(s, res);
  if (!db) return;
  const Limits& l = s.limits;
  const std::string client = RequestClient(s, req);
  const std::string byPair = LimitKey("login", client, *name);
  const std::string byAddress = LimitKey("login", client);
  auto pairOk = TakeAttempt(db, byPair, l.loginFailures, l.windowSeconds, now);
  // The address counter is touched only after the pair passed, so repeated tries on a locked pair
  // do not use up the allowance of the whole address. The stand-by result has no error and a false
  // value, so a refused pair skips the 500 branch and ends in the 429 below.
  auto addressOk = pairOk.ok() && pairOk.value ? TakeAttempt(db, byAddress, l.addressFailures, l.windowSeconds, now)
                                               : Result<bool>{false, {}};
  if (!pairOk.ok() || !addressOk.ok()) {
    Log("login: " + pairOk.error + addressOk.error);
    ReplyError(res, 500, "store error");
    return;
  }
  if (!pairOk.value || !addressOk.value) {
    ReplyError(res, 429, "too many failed logins; try again later");
    return;
  }
  auto ok = CheckLogin(db, *name, *password);
  if (!ok.ok()) {
    Log("login: " + ok.error);
    ReplyError(res, 500, "store error");
    return;
  }
  // One text covers every refusal by CheckLogin, so the answer does not say whether the name
  // exists. The attempt stays counted.
  if (!ok.value) {
    AuditAs(db, *name, req, "login failed", "", "");
    ReplyError(res, 401, "wrong name or password");
    return;
  }
  // A correct password must not count as a failure, so both counters are corrected. If that fails
  // it is only logged, and the login still goes on.
  Status cleared = ClearAttempts(db, byPair);
  Status returned = ReturnAttempt(db, byAddress);
  if (!cleared.ok() || !returned.ok()) Log("login: " + cleared.error + returned.error);
  auto session = CreateSession(db, *name, now);
  if (!session.ok()) {
    Log("login: " + session.error);
    ReplyError(res, 500, "store error");
    return;
  }
  AuditAs(db, *name, req, "login", "", "");
  res.set_header("Set-Cookie", SessionCookie(s, session.value.token, kSessionSeconds));
  // The page keeps csrf and sends it back as X-CSRF-Token on each changing request; the session
  // token itself travels only in the cookie.
  ReplyJson(res, 200, {{"operator", *name}, {"csrf", session.value.csrf}, {"role", RoleOf(db, *name)}});
}

// A re-key time that has passed is sent as null, the same as none at all, so a client sees a time
// only while it still lies ahead.
json AgentJson(const Agent& a, std::int64_t now) {
  json j = {{"name", a.name},         {"os", a.os},
            {"enrolled", a.enrolled}, {"armed", a.armed},
            {"lastPost", a.lastPost ? json(*a.lastPost) : json(nullptr)},
            {"rekeyUntil", a.rekeyUntil && *a.rekeyUntil > now ? json(*a.rekeyUntil) : json(nullptr)}};
  // Polls prove nothing (anyone may send one in the agent's name), so only
  // a signed post counts. A working host records connections and commands
  // all the time; an hour without one means it is not talking.
  j["silent"] = !a.lastPost || now - *a.lastPost > 3600;
  return j;
}

// ------------------------------------------------------------ record views

json CellJson(const Cell& c) {
  // The null flag is tested first, since a null cell has no number or text worth reading.
  if (c.null) return nullptr;
  if (c.isInt) return c.i;
  return c.text;
}

// Column names become the keys, so an alias in SQL is part of the API: "day", "title" and "count"
// in IncidentsByEventDay are what the page reads. The loop stops at the shorter of the two lists.
json RowJson(const Table& t, const std::vector<Cell>& row) {
  json out = json::object();
  for (std::size_t i = 0; i < t.columns.size() && i < row.size(); ++i) out[t.columns[i]] = CellJson(row[i]);
  return out;
}

// An empty table gives [], not null.
json RowsJson(const Table& t) {
  json rows = json::array();
  for (const auto& row : t.rows) rows.push_back(RowJson(t, row));
  return rows;
}

// Expects up to one row more than the page. With pageRows 50 and 51 rows, the last is dropped and
// next is the id of the 50th, which the client sends as "before" to go on; with 50 or fewer, next
// is null and the list ends.
void ReplyPage(httplib::Response& res, const Table& t, std::int64_t pageRows) {
  json rows = RowsJson(t);
  json next = nullptr;
  if (static_cast<std::int64_t>(rows.size()) > pageRows) {
    rows.erase(rows.begin() + pageRows, rows.end());
    // Read after the erase, so it names the last row shown and not the dropped one. pageRows is at
    // least 1, so a row remains.
    next = rows.back()["id"];
  }
  ReplyJson(res, 200, {{"rows", rows}, {"next", next}});
}

// Outputs are written only for parameters that are present and not empty, so the caller's defaults
// stay in place otherwise. False means the 400 is already set.
bool ParsePaging(const httplib::Request& req, httplib::Response& res, std::int64_t& limit,
                 std::optional<std::int64_t>& before, std::optional<std::int64_t>& from,
                 std::optional<std::int64_t>& to) {
  auto param = [&](const char* name) { return req.has_param(name) ? req.get_param_value(name) : ""; };
  if (auto l = param("limit"); !l.empty()) {
    auto n = ParseInt(l);
    if (!n || *n < 1 || *n > 500) {
      ReplyError(res, 400, "limit must be 1 to 500");
      return false;
    }
    limit = *n;
  }
  // Each name is paired with the output it fills, so the three optional integers share one check
  // and one error text.
  for (auto [name, into] : {std::pair{"before", &before}, std::pair{"from", &from}, std::pair{"to", &to}}) {
    std::string p = param(name);
    if (p.empty()) continue;
    auto n = ParseInt(p);
    if (!n) {
      ReplyError(res, 400, std::string(name) + " must be an integer");
      return false;
    }
    *into = *n;
  }
  return true;
}

// What a list's query string asks for; nothing, with the answer set, when
// it does not make sense.
std::optional<RecordFilter> ParseRecordFilter(RecordKind kind, const httplib::Request& req,
                                              httplib::Response& res) {
  auto param = [&](const char* name) { return req.has_param(name) ? req.get_param_value(name) : ""; };
  RecordFilter f;
  if (!ParsePaging(req, res, f.limit, f.before, f.from, f.to)) return std::nullopt;
  f.agent = param("agent");
  f.title = param("title");
  f.text = param("q");
  f.state = param("state");
  // A filter the kind cannot apply is refused rather than ignored; otherwise the operator would
  // take an unfiltered list for a filtered one.
  if (!f.title.empty() && !HasTitle(kind)) {
    ReplyError(res, 400, "no title filter here");
    return std::nullopt;
  }
  if (!f.state.empty() && (kind != RecordKind::Incident || !IsTriageState(f.state))) {
    ReplyError(res, 400, "state must be new, acknowledged or resolved, for incidents");
    return std::nullopt;
  }
  return f;
}

// Pages go backwards by id ("before"), so each page is an index range scan
// however deep the operator goes.
void HandleList(const Settings& s, RecordKind kind, const httplib::Request& req, httplib::Response& res) {
  auto call = Authorise(s, req, res, false);
  if (!call) return;
  auto parsed = ParseRecordFilter(kind, req, res);
  if (!parsed) return;
  RecordFilter f = *parsed;
  // One row more than the page tells whether another page follows.
  f.limit += 1;
  auto r = ListRecords(call->db, kind, f);
  if (!r.ok()) {
    Log("list: " + r.error);
    ReplyError(res, 500, "store error");
    return;
  }
  // Takes back the extra row added above: a request for 500 asks the store for 501 and shows at
  // most 500.
  ReplyPage(res, r.value, f.limit - 1);
}

void HandleDetail(const Settings& s, RecordKind kind, const httplib::Request& req, httplib::Response& res) {
  auto call = Authorise(s, req, res, false);
  if (!call) return;
  // The route lets only digits through, so this fails only for a number beyond 64 bits, which no
  // record can have; hence 404.
  auto id = ParseInt(req.matches[1]);
  if (!id) {
    ReplyError(res, 404, "no such record");
    return;
  }
  auto r = RecordById(call->db, kind, *id);
  if (!r.ok()) {
    Log("record: " + r.error);
    ReplyError(res, 500, "store error");
  } else if (r.value.rows.empty()) {
    ReplyError(res, 404, "no such record");
  } else {
    ReplyJson(res, 200, RowJson(r.value, r.value.rows[0]));
  }
}

void HandleEvidence(const Settings& s, const httplib::Request& req, httplib::Response& res) {
  auto call = Authorise(s, req, res, false);
  if (!call) return;
  auto id = ParseInt(req.matches[1]);
  std::string field = req.matches[2];
  // The field name comes from the URL and is checked before it reaches the store query and the
  // download's file name.
  if (!id || !IsEvidenceField(field)) {
    ReplyError(res, 404, "no such evidence");
    return;
  }
  auto found = IncidentEvidence(call->db, *id, field);
  if (!found.ok()) {
    Log("evidence: " + found.error);
    ReplyError(res, 500, "store error");
    return;
  }
  // Evidence that was never stored and evidence stored empty get the same 404, so the decoding
  // below has at least one character.
  if (!found.value || found.value->empty()) {
    ReplyError(res, 404, "no such evidence");
    return;
  }
  const std::string& b64 = *found.value;
  // Four characters decode to three bytes, and three bytes are spare: 8 characters reserve 9 and
  // fill 6.
  std::string bytes(b64.size() / 4 * 3 + 3, '\0');
  // EVP_DecodeBlock works on whole groups of four, so any other length is turned down without
  // calling it.
  int n = b64.size() % 4 == 0
              ? EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()))
              : -1;
  if (n < 0) {
    ReplyError(res, 422, "stored evidence is not base64");
    return;
  }
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" returns 3, and taking off 2 leaves the
  // single byte "A".
  std::size_t pad = (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0);
  bytes.resize(static_cast<std::size_t>(n) - pad);
  res.status = 200;
  res.set_header("Content-Disposition",
                 "attachment; filename=\"incident-" + std::to_string(*id) + "-" + field + ".bin\"");
  // Sent as a plain byte stream and, by the header above, as an attachment, so the browser saves
  // it instead of displaying it.
  res.set_content(std::move(bytes), "application/octet-stream");
}

// The chart's start is worked out in local time and shifted back. With now 1700000000 and offset
// 3600, the local day number is 19675; 13 days earlier is 19662, whose local midnight is
// 1698793200 in UTC. That is a multiple of 900, so IncidentsByEventDay can answer from its tally.
void HandleOverview(const Settings& s, const httplib::Request& req, httplib::Response& res) {
  auto call = Authorise(s, req, res, false);
  if (!call) return;
  std::int64_t now = Now();
  // The page's offset from UTC, so the chart's days are the operator's.
  std::int64_t offset = 0;
  if (req.has_param("tzoffset")) {
    auto n = ParseInt(req.get_param_value("tzoffset"));
    if (!n || *n < -14 * 3600 || *n > 14 * 3600) {
      ReplyError(res, 400, "tzoffset must be seconds from UTC");
      return;
    }
    offset = *n;
  }
  // Fourteen local days including today, starting at a local midnight.
  const std::int64_t firstDay = ((now + offset) / 86400 - 13) * 86400 - offset;
  // These counts use a rolling 14 days up to this second, while the chart starts at a local
  // midnight, so the two totals need not agree.
  auto counts = IncidentOverview(call->db, now - 14 * 86400);
  auto events = IncidentsByEventDay(call->db, firstDay, offset);
  auto agents = ListAgents(call->db);
  if (!counts.ok() || !agents.ok() || !events.ok()) {
    // Whichever of the three calls succeeded is expected to add no text here; one failure fails
    // the whole overview.
    Log("overview: " + counts.error + agents.error + events.error);
    ReplyError(res, 500, "store error");
    return;
  }
  json out = json::object();
  out["byTitle"] = RowsJson(counts.value.byTitle);
  out["byAgent"] = RowsJson(counts.value.byAgent);
  out["byDay"] = RowsJson(events.value.byDay);
  // byDay need not hold a row for each day, so the start of the chart is sent separately.
  out["firstDay"] = firstDay;
  out["newByAgent"] = RowsJson(events.value.newByAgent);
  json silent = json::array();
  for (const Agent& a : agents.value) {
    json j = AgentJson(a, now);
    // Silent agents are listed in full; of the others only the total goes out, in "agents".
    if (j["silent"].get<bool>()) silent.push_back(j);
  }
  out["silentAgents"] = silent;
  out["agents"] = agents.value.size();
  ReplyJson(res, 200, out);
}

// Removing an agent and allowing its re-keying, each by name in a JSON body.
void RegisterLifecycleRoutes(HttpRouter& http, const Settings* s) {
  for (bool remove : {true, false}) {
    http.Post(remove ? "/api/agents/remove" : "/api/agents/rekey",
              [s, remove](const httplib::Request& req, httplib::Response& res) {
                auto call = Authorise(*s, req, res, true);
                if (!call) return;
                auto body = JsonBody(req, res);
                if (!body) return;
                auto name = StringField(*body, "name");
                if (!name) {
                  ReplyError(res, 400, "name is required");
                  return;
                }
                const std::int64_t until = Now() + kRekeySeconds;
                auto r = remove ? RemoveAgent(call->db, *name) : AllowRekey(call->db, *name, until);
                if (!r.ok()) {
                  Log("agents: " + r.error);
                  ReplyError(res, 500, "store error");
                } else if (!r.value) {
                  ReplyError(res, 404, "no such agent");
                } else if (remove) {
                  Log("removed agent " + std::string(TrimName(*name)) + " by " + call->session.operatorName);
                  ReplyJson(res, 200, {{"name", TrimName(*name)}, {"removed", true}});
                } else {
                  Log("re-key of agent " + std::string(TrimName(*name)) + " allowed by " + call->session.operatorName);
                  ReplyJson(res, 200, {{"name", TrimName(*name)}, {"rekeyUntil", until}});
                }
              });
  }
}

}  // namespace api

// The handlers keep the pointer s and read it on each request, so the settings must outlive the
// router.
void RegisterOperatorRoutes(HttpRouter& http, const Settings* s) {
  using namespace api;
  RegisterLifecycleRoutes(http, s);
  // The page, script and style are served without Authorise, since they must load before there is
  // a session.
  http.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kUiHtml), "text/html; charset=utf-8");
  });
  http.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kUiScript), "text/javascript; charset=utf-8");
  });
  http.Get("/app.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kUiStyle), "text/css; charset=utf-8");
  });
  http.Post("/api/login", [s](const httplib::Request& req, httplib::Response& res) {
    HandleLogin(*s, req, res);
  });
  http.Post("/api/logout", [s](const httplib::Request& req, httplib::Response& res) {
    auto call = Authorise(*s, req, res, true);
    if (!call) return;
    (void)EndSession(call->db, call->session.token);
    // Call holds its own copy of the session, so the operator's name is still at hand after the
    // session has ended.
    Audit(*call, req, "logout", "", "");
    res.set_header("Set-Cookie", SessionCookie(*s, "", 0));
    ReplyJson(res, 200, {{"ok", true}});
  });
  // Lets a reloaded page recover its CSRF token and role, as its script cannot read the session
  // cookie.
  http.Get("/api/session", [s](const httplib::Request& req, httplib::Response& res) {
    auto call = Authorise(*s, req, res, false);
    if (!call) return;
    ReplyJson(res, 200, {{"operator", call->session.operatorName}, {"csrf", call->session.csrf},
                         {"role", RoleOf(call->db, call->session.operatorName)}});
  });
  http.Get("/api/agents", [s](const httplib::Request& req, httplib::Response& res) {
    auto call = Authorise(*s, req, res, false);
    if (!call) return;
    auto agents = ListAgents(call->db);
    if (!agents.ok()) {
      ReplyError(res, 500, "store error");
      return;
    }
    json list = json::array();
    std::int64_t now = Now();
    for (const Agent& a : agents.value) list.push_back(AgentJson(a, now));
    ReplyJson(res, 200, list);
  });
  // Each pass registers two paths, and armed is captured by value because the loop is over long
  // before a request arrives.
  for (bool armed : {true, false}) {
    http.Post(armed ? "/api/agents/arm" : "/api/agents/disarm",
              [s, armed](const httplib::Request& req, httplib::Response& res) {
                auto call = Authorise(*s, req, res, true);
                // The order matters: RequireAdmin reads *call, which holds nothing when Authorise
                // has refused.
                if (!call || !RequireAdmin(*call, res)) return;
                auto body = JsonBody(req, res);
                if (!body) return;
                auto name = StringField(*body, "name");
                if (!name) {
                  ReplyError(res, 400, "name is required");
                  return;
                }
                auto r = SetArmed(call->db, *name, armed);
                if (!r.ok()) {
                  ReplyError(res, 500, "store error");
                } else if (!r.value) {
                  ReplyError(res, 404, "no such agent");
                } else {
                  Log(std::string(armed ? "armed " : "disarmed ") + *name + " by " + call->session.operatorName);
                  // Written only after the change succeeded, so a failed call or an unknown name
                  // leaves no "arm" or "disarm" entry.
                  Audit(*call, req, armed ? "arm" : "disarm", *name, "");
                  ReplyJson(res, 200, {{"name", *name}, {"armed", armed}});
                }
              });
    http.Post(armed ? "/api/agents/arm-all" : "/api/agents/disarm-all",
              [s, armed](const httplib::Request& req, httplib::Response& res) {
                auto call = Authorise(*s, req, res, true);
                if (!call || !RequireAdmin(*call, res)) return;
                if (Status st = SetAllArmed(call->db, armed); !st.ok()) {
                  ReplyError(res, 500, "store error");
                  return;
                }
                Log(std::string(armed ? "armed every agent" : "disarmed every agent") + " by " +
                    call->session.operatorName);
                Audit(*call, req, armed ? "arm all" : "disarm all", "", "");
                ReplyJson(res, 200, {{"armed", armed}});
              });
  }
  http.Get("/api/pins", [s](const httplib::Request& req, httplib::Response& res) {
    auto call = Authorise(*s, req, res, false);
    if (!call || !RequireAdmin(*call, res)) return;
    auto pins = ListPins(call->db);
    if (!pins.ok()) {
      ReplyError(res, 500, "store error");
      return;
    }
    json list = json::array();
    std::int64_t now = Now();
    // "usable" is worked out at the moment of the request: a PIN whose expiry equals now no longer
    // counts.
    for (const PinInfo& p : pins.value) {
      list.push_back({{"id", p.id}, {"label", p.label}, {"createdBy", p.createdBy}, {"created", p.created},
                      {"expires", p.expires}, {"revoked", p.revoked}, {"uses", p.uses},
                      {"usable", !p.revoked && p.expires > now}});
    }
    ReplyJson(res, 200, list);
  });
  http.Post("/api/pins", [s](const httplib::Request& req, httplib::Response& res) {
    auto call = Authorise(*s, req, res, true);
    if (!call || !RequireAdmin(*call, res)) return;
    auto body = JsonBody(req, res);
    if (!body) return;
    std::string label = StringField(*body, "label").value_or("");
    auto hours = body->find("hours");
    // The type is tested before the value is read, so 1.5 and "24" get a 400 and not an exception.
    // The upper bound, 24 * 90 = 2160 hours, also keeps the product with 3600 small, at most
    // 7776000 seconds.
    if (hours == body->end() || !hours->is_number_integer() || hours->get<std::int64_t>() < 1 ||
        hours->get<std::int64_t>() > 24 * 90) {
      ReplyError(res, 400, "hours must be an integer from 1 to 2160");
      return;
    }
    auto pin = CreatePin(call->db, label, hours->get<std::int64_t>() * 3600, call->session.operatorName, Now());
    if (!pin.ok()) {
      ReplyError(res, 400, pin.error);
      return;
    }
    Audit(*call, req, "pin created", std::to_string(pin.value.info.id), label);
    // The PIN itself is sent in this answer; the list route gives only its id and details, so the
    // operator must note it now.
    ReplyJson(res, 201, {{"id", pin.value.info.id}, {"pin", pin.value.pin}, {"expires", pin.value.info.expires}});
  });
  http.Post(R"(/api/pins/(\d+)/revoke)", [s](const httplib::Request& req, httplib::Response& res) {
    auto call = Authorise(*s, req, res, true);
    if (!call || !RequireAdmin(*call, res)) return;
    auto id = ParseInt(req.matches[1]);
    // An id too large to parse becomes "no error, not found" and so takes the 404 branch, which
    // also keeps *id below from being read when empty.
    auto r = id ? RevokePin(call->db, *id) : Result<bool>{false, {}};
    if (!r.ok()) {
      ReplyError(res, 500, "store error");
    } else if (!r.value) {
      ReplyError(res, 404, "no such PIN");
    } else {
      Audit(*call, req, "pin revoked", std::to_string(*id), "");
      ReplyJson(res, 200, {{"id", *id}, {"revoked", true}});
    }
  });
  // Each record kind gets a list and a detail route named after its table, so a new kind in the
  // schema appears here without further code.
  for (RecordKind kind : AllRecordKinds()) {
    const std::string table(SchemaOf(kind).table);
    http.Get("/api/" + table, [s, kind](const httplib::Request& req, httplib::Response& res) {
      HandleList(*s, kind, req, res);
    });
    // The router matches the pattern against the whole path, so an evidence path, which goes on
    // after the id, does not land here.
    http.Get("/api/" + table + R"(/(\d+))",
             [s, kind](const httplib::Request& req, httplib::Response& res) { HandleDetail(*s, kind, req, res); });
  }
  http.Get(R"(/api/incidents/(\d+)/evidence/([a-z]+))",
           [s](const httplib::Request& req, httplib::Response& res) { HandleEvidence(*s, req, res); });
  http.Get("/api/overview", [s](const httplib::Request& req, httplib::Response& res) {
    HandleOverview(*s, req, res);
  });
  RegisterOpsRoutes(http, s);
}

}  // namespace wardix
