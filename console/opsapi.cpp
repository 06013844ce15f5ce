/*
 * Serves the routes for triage, the audit trail, exports and the page of one agent. Handlers share
 * one pattern: Authorise gives the call with its store connection and session, the input is
 * parsed, the store is asked, and a failed step ends the handler. Store errors are logged in full,
 * while the client gets a plain "store error". Triage changes are audited after they have
 * succeeded. Exports differ in that their rows are fetched after the handler has returned, so
 * their callbacks own copies of what they need.
 */
#include "console/opsapi.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "console/apicommon.h"
#include "console/roles.h"
#include "console/server.h"
#include "console/sql.h"
#include "console/triage.h"

namespace wardix {
namespace api {

using nlohmann::json;

// Falls back to the lesser role: a store error, an unknown operator or any value other than
// "admin" counts as viewer. The role is read from the store on each call, so a change takes effect
// without a new login.
std::string RoleOf(StoreConn* db, const std::string& operatorName) {
  auto r = OperatorRole(db, operatorName);
  if (!r.ok()) Log("role: " + r.error);
  return r.ok() && r.value == "admin" ? "admin" : "viewer";
}

// On false the 403 reply is already written, so the caller must return without replying again.
bool RequireAdmin(const Call& call, httplib::Response& res) {
  if (RoleOf(call.db, call.session.operatorName) == "admin") return true;
  ReplyError(res, 403, "this needs the admin role");
  return false;
}

// Takes the name separately from a Call, for use where no session is at hand. A failed audit write
// is logged and not returned, so callers go on as if it had been recorded.
void AuditAs(StoreConn* db, const std::string& operatorName, const httplib::Request& req,
             const std::string& action, const std::string& target, const std::string& detail) {
  Status s = RecordAudit(db, {Now(), operatorName, action, target, detail, req.remote_addr});
  if (!s.ok()) Log(s.error + " (" + action + " by " + operatorName + ")");
}

void Audit(const Call& call, const httplib::Request& req, const std::string& action, const std::string& target,
           const std::string& detail) {
  AuditAs(call.db, call.session.operatorName, req, action, target, detail);
}

}  // namespace api

namespace {

using namespace api;
using nlohmann::json;

// ------------------------------------------------------------------ triage

std::optional<TriageChange> TriageBody(const Call& call, const httplib::Request& req, httplib::Response& res) {
  auto body = JsonBody(req, res);
  if (!body) return std::nullopt;
  // The operator comes from the session and the time from the server, so a request body cannot set
  // either. A missing state becomes empty text and is left for CheckTriage to judge.
  TriageChange c{StringField(*body, "state").value_or(""), call.session.operatorName,
                 StringField(*body, "note").value_or(""), Now()};
  if (Status s = CheckTriage(c); !s.ok()) {
    ReplyError(res, 400, s.error);
    return std::nullopt;
  }
  return c;
}

void HandleTriage(const Settings& s, const httplib::Request& req, httplib::Response& res) {
  auto call = Authorise(s, req, res, true);
  if (!call) return;
  auto id = ParseInt(req.matches[1]);
  auto change = TriageBody(*call, req, res);
  if (!change) return;
  // The route admits digits alone, but a number can still be too large to parse. That case is
  // treated as an incident that was not found and ends in the 404 below, so *id is read only when
  // it holds a value.
  auto r = id ? SetIncidentState(call->db, *id, *change) : Result<bool>{false, {}};
  if (!r.ok()) {
    Log(r.error);
    ReplyError(res, 500, "store error");
  } else if (!r.value) {
    ReplyError(res, 404, "no such incident");
  } else {
    Audit(*call, req, "triage", "incident " + std::to_string(*id), change->state + (change->note.empty() ? "" : ": " + change->note));
    ReplyJson(res, 200, {{"id", *id}, {"state", change->state}, {"by", change->by}, {"at", change->at}});
  }
}

// The filter comes in the query string, as the list it was read from.
void HandleBulkTriage(const Settings& s, const httplib::Request& req, httplib::Response& res) {
  auto call = Authorise(s, req, res, true);
  if (!call) return;
  auto filter = ParseRecordFilter(RecordKind::Incident, req, res);
  if (!filter) return;
  auto change = TriageBody(*call, req, res);
  if (!change) return;
  // Reopening is possible for single incidents through HandleTriage, but not for a whole filtered
  // set.
  if (change->state == "new") {
    ReplyError(res, 400, "a filtered set is acknowledged or resolved, not reopened");
    return;
  }
  auto r = SetFilteredState(call->db, *filter, *change);
  if (!r.ok()) {
    Log(r.error);
    ReplyError(res, 500, "store error");
    return;
  }
  // The query string is kept in the audit entry because it is the record of which incidents were
  // meant. An entry is written even when nothing changed, with "0 changed" in its detail.
  Audit(*call, req, "bulk triage", req.params.empty() ? "every incident" : "filter " + httplib::detail::params_to_query_str(req.params),
        change->state + ", " + std::to_string(r.value) + " changed" + (change->note.empty() ? "" : ": " + change->note));
  ReplyJson(res, 200, {{"changed", r.value}, {"state", change->state}});
}

// ------------------------------------------------------------------- audit

std::optional<AuditFilter> ParseAuditFilter(const httplib::Request& req, httplib::Response& res) {
  auto param = [&](const char* name) { return req.has_param(name) ? req.get_param_value(name) : ""; };
  AuditFilter f;
  if (!ParsePaging(req, res, f.limit, f.before, f.from, f.to)) return std::nullopt;
  f.operatorName = param("operator");
  f.action = param("action");
  f.target = param("target");
  return f;
}

void HandleAudit(const Settings& s, const httplib::Request& req, httplib::Response& res) {
  auto call = Authorise(s, req, res, false);
  if (!call) return;
  auto f = ParseAuditFilter(req, res);
  if (!f) return;
  // Asks for one row beyond the page, so that ReplyPage, which gets the original size, can tell
  // whether more follow. A limit of 50 asks for 51.
  f->limit += 1;
  auto r = ListAudit(call->db, *f);
  if (!r.ok()) {
    Log(r.error);
    ReplyError(res, 500, "store error");
    return;
  }
  ReplyPage(res, r.value, f->limit - 1);
}

// ------------------------------------------------------------------ export

// A spreadsheet runs a cell that starts like a formula; such texts get a
// leading apostrophe in CSV (the JSON lines keep every byte).
void CsvCell(std::string& out, const Cell& c) {
  // A null becomes an empty cell. Integers leave before the formula test, so -5 stays a number,
  // while the text "-5" is written as "'-5" inside double quotes.
  if (c.null) return;
  if (c.isInt) {
    out += std::to_string(c.i);
    return;
  }
  const std::string& t = c.text;
  bool formula = !t.empty() && (t[0] == '=' || t[0] == '+' || t[0] == '-' || t[0] == '@' || t[0] == '\t' || t[0] == '\r');
  bool quote = formula || t.find_first_of(",\"\r\n") != std::string::npos;
  if (!quote) {
    out += t;
    return;
  }
  out += '"';
  if (formula) out += '\'';
  // CSV doubles a quote inside a quoted cell: a"b is written as "a""b".
  for (char ch : t) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

using PageFetch = std::function<Result<Table>(StoreConn*, std::optional<std::int64_t> before)>;

// Carries the position from one page to the next: before is the id of the last row sent, and is
// empty until the first page has been written.
struct ExportState {
  bool csv = true;
  bool headerDone = false;
  std::optional<std::int64_t> before;
};

// Streams every row the fetch gives, page by page newest first, keyed by id
// like the lists, so a million rows never sit in memory at once.
void StreamExport(const Settings& s, const httplib::Request& req, httplib::Response& res, const std::string& name,
                  PageFetch fetch) {
  // The format is checked before it goes into the file name header, and while an error status can
  // still be sent. Once streaming has begun, a failure can only cut the transfer short.
  std::string format = req.has_param("format") ? req.get_param_value("format") : "csv";
  if (format != "csv" && format != "jsonl") {
    ReplyError(res, 400, "format must be csv or jsonl");
    return;
  }
  // The callback outlives this function and is called once per page, so its position lives in
  // shared memory instead of a local variable. The settings are held by pointer and must last
  // until the transfer ends.
  auto state = std::make_shared<ExportState>();
  state->csv = format == "csv";
  res.set_header("Content-Disposition", "attachment; filename=\"" + name + "." + format + "\"");
  const Settings* settings = &s;
  res.set_chunked_content_provider(
      state->csv ? "text/csv; charset=utf-8" : "application/x-ndjson",
      [settings, state, fetch](std::size_t, httplib::DataSink& sink) {
        auto db = ThreadStore(StoreOf(*settings));
        if (!db.ok()) {
          Log("export: " + db.error);
          return false;  // the client sees a cut-off transfer, not a short file
        }
        auto page = fetch(db.value, state->before);
        if (!page.ok()) {
          Log("export: " + page.error);
          return false;
        }
        const Table& t = page.value;
        std::string out;
        // The header comes from the first page's columns, even if that page has no rows, so an
        // empty CSV export still names its columns.
        if (state->csv && !state->headerDone) {
          for (std::size_t i = 0; i < t.columns.size(); ++i) out += (i ? "," : "") + t.columns[i];
          out += "\r\n";
        }
        state->headerDone = true;
        for (const auto& row : t.rows) {
          if (state->csv) {
            for (std::size_t i = 0; i < row.size(); ++i) {
              if (i) out += ',';
              CsvCell(out, row[i]);
            }
            out += "\r\n";
          } else {
            json j = json::object();
            for (std::size_t i = 0; i < t.columns.size() && i < row.size(); ++i) {
              const Cell& c = row[i];
              j[t.columns[i]] = c.null ? json(nullptr) : c.isInt ? json(c.i) : json(c.text);
            }
            // Without the replace handler, dump throws on text that is not valid UTF-8, which
            // would break off the export. With it, such bytes come out as the replacement
            // character.
            out += j.dump(-1, ' ', false, json::error_handler_t::replace);
            out += '\n';
          }
        }
        if (!out.empty() && !sink.write(out.data(), out.size())) return false;
        // An empty page marks the end, not a short one. With 4500 rows the fetches give 2000,
        // 2000, 500 and 0.
        if (t.rows.empty()) {
          sink.done();
        } else {
          state->before = t.rows.back()[0].i;  // id is every export's first column
        }
        return true;
      });
}

// Rows per fetch in an export. It bounds the memory held for one page and replaces any limit in
// the client's query.
constexpr std::int64_t kExportPage = 2000;

// --------------------------------------------------------------- one agent

Result<std::optional<std::int64_t>> LastPost(StoreConn* db, const std::string& agent) {
  std::optional<std::int64_t> last;
  for (const char* sql : {"SELECT received FROM incidents WHERE agent = ? ORDER BY id DESC LIMIT 1",
                          "SELECT received FROM commands WHERE agent = ? ORDER BY id DESC LIMIT 1",
                          "SELECT received FROM connections WHERE agent = ? ORDER BY id DESC LIMIT 1"}) {
    auto r = Run(db, {sql}, {BytesParam(agent)});
    if (!r.ok()) return {std::nullopt, r.error};
    // Keeps the latest time among the newest rows of the three tables. With 100 from incidents,
    // 250 from commands and no connections the result is 250; an agent without any rows gives
    // nothing.
    if (auto v = FirstInt(r.value); v && (!last || *v > *last)) last = v;
  }
  return {last, {}};
}

void HandleAgentPage(const Settings& s, const httplib::Request& req, httplib::Response& res) {
  auto call = Authorise(s, req, res, false);
  if (!call) return;
  std::string name = req.matches[1];
  auto agent = FindAgent(call->db, name);
  if (!agent.ok()) {
    Log(agent.error);
    ReplyError(res, 500, "store error");
    return;
  }
  if (!agent.value) {
    ReplyError(res, 404, "no such agent");
    return;
  }
  // Its arming history: its own arm and disarm entries and every arm-all.
  json history = json::array();
  // The first pass asks for entries about this agent, the second sets no target. The limit of 200
  // applies before the action test below, so fewer arming entries may remain.
  for (auto [target, limit] : {std::pair{name, std::int64_t{200}}, std::pair{std::string(), std::int64_t{200}}}) {
    AuditFilter f;
    f.target = target;
    f.limit = limit;
    auto r = ListAudit(call->db, f);
    if (!r.ok()) {
      Log(r.error);
      ReplyError(res, 500, "store error");
      return;
    }
    for (const auto& row : RowsJson(r.value)) {
      const std::string action = row["action"];
      // The two passes accept different actions, so an entry returned by both is not added twice.
      bool mine = target.empty() ? (action == "arm all" || action == "disarm all") : (action == "arm" || action == "disarm");
      if (mine) history.push_back(row);
    }
  }
  // The passes were appended one after the other; sorting by id merges them into one history,
  // newest first.
  std::sort(history.begin(), history.end(), [](const json& a, const json& b) { return a["id"] > b["id"]; });
  auto last = LastPost(call->db, name);
  if (!last.ok()) {
    Log(last.error);
    ReplyError(res, 500, "store error");
    return;
  }
  json out = AgentJson(*agent.value, Now());
  out["history"] = history;
  out["lastPost"] = last.value ? json(*last.value) : json(nullptr);
  ReplyJson(res, 200, out);
}

}  // namespace

Status AuditCommandLine(StoreConn* db, const std::string& action, const std::string& target,
                        const std::string& detail) {
  // Under sudo, USER usually names the target account, so SUDO_USER is preferred as the person who
  // ran the command. The name is built as "(command line: ops)"; its space keeps it apart from
  // account names, which AddOperator allows no spaces in.
  const char* user = std::getenv("SUDO_USER") ? std::getenv("SUDO_USER") : std::getenv("USER");
  return RecordAudit(db, {Now(), std::string("(command line") + (user ? ": " + std::string(user) : "") + ")", action,
                          target, detail, "command line"});
}

// The handlers keep the settings pointer, so the settings must outlive the router.
void RegisterOpsRoutes(HttpRouter& http, const Settings* s) {
  http.Post(R"(/api/incidents/(\d+)/triage)",
            [s](const httplib::Request& req, httplib::Response& res) { HandleTriage(*s, req, res); });
  http.Post("/api/incidents/triage",
            [s](const httplib::Request& req, httplib::Response& res) { HandleBulkTriage(*s, req, res); });
  http.Get("/api/audit", [s](const httplib::Request& req, httplib::Response& res) { HandleAudit(*s, req, res); });
  http.Get("/api/audit/export", [s](const httplib::Request& req, httplib::Response& res) {
    auto call = Authorise(*s, req, res, false);
    if (!call) return;
    auto f = ParseAuditFilter(req, res);
    if (!f) return;
    StreamExport(*s, req, res, "audit", [f = *f](StoreConn* db, std::optional<std::int64_t> before) {
      AuditFilter page = f;
      // Joins the export's own position with the client's before, taking the smaller. With
      // before=500 in the query the first page starts from 500; once row 312 was the last one
      // sent, the next starts from 312.
      page.before = before && f.before ? std::min(*before, *f.before) : before ? before : f.before;
      page.limit = kExportPage;
      return ListAudit(db, page);
    });
  });
  // Registers an export for each record kind, under the name of its table. The name is copied into
  // a string so that the handlers own it after the loop has ended.
  for (RecordKind kind : AllRecordKinds()) {
    const std::string table(SchemaOf(kind).table);
    http.Get("/api/" + table + "/export", [s, kind, table](const httplib::Request& req, httplib::Response& res) {
      auto call = Authorise(*s, req, res, false);
      if (!call) return;
      auto f = ParseRecordFilter(kind, req, res);
      if (!f) return;
      StreamExport(*s, req, res, table, [f = *f, kind](StoreConn* db, std::optional<std::int64_t> before) {
        RecordFilter page = f;
        page.before = before && f.before ? std::min(*before, *f.before) : before ? before : f.before;
        page.limit = kExportPage;
        return ListRecords(db, kind, page);
      });
    });
  }
  http.Get(R"(/api/agents/([^/]+))",
           [s](const httplib::Request& req, httplib::Response& res) { HandleAgentPage(*s, req, res); });
}

}  // namespace wardix
