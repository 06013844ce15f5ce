// The operator's day: who may do what, incident triage one by one and in
// bulk, the audit trail behind both, streamed exports, and a store made
// before any of this opened by this version.
#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <array>
#include <climits>
#include <map>
#include <set>
#include <sstream>

#include "console/operators.h"
#include "console/roles.h"
#include "console/server.h"
#include "console/sql.h"
#include "console/store.h"
#include "console/tally.h"
#include "console/triage.h"
#include "console_test_util.h"
#include "store_fixture.h"

namespace {

using nlohmann::json;

// Both operators share it, so LogIn needs only a name.
const std::string kPassword = "correct horse battery";
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// One operator's session, held by the test rather than by the fixture, so that an admin and a
// viewer can be logged in side by side. Both strings are empty if the login failed.
struct Login {
  std::string cookie, csrf;
};

// Besides the console's own access, the fixture keeps one connection open for preparing and
// checking rows. It is declared after dir and is therefore closed before the directory is
// destroyed.
class OpsApi : public ::testing::TestWithParam<wardix::StoreKind> {
 protected:
  wardix_test::TempDir dir;
  std::unique_ptr<wardix::Console> console;
  std::unique_ptr<httplib::Client> client;
  wardix::Db db;
  int uuid = 0;

  void SetUp() override {
    wardix::Settings base;
    base.port = 0;
    auto s = wardix_test::OnStore(base, GetParam(), dir);
    ASSERT_TRUE(s.ok()) << s.error;
    // A fatal failure in SetUp keeps the test body from running, so the tests may use console,
    // client and db without checking them.
    auto r = wardix::StartConsole(s.value);
    ASSERT_TRUE(r.ok()) << r.error;
    console = std::move(r.value);
    client = std::make_unique<httplib::Client>("127.0.0.1", console->port);
    client->set_read_timeout(60, 0);
    auto c = wardix::ConnectStore(wardix::StoreOf(console->settings));
    ASSERT_TRUE(c.ok()) << c.error;
    db = std::move(c.value);
    ASSERT_TRUE(wardix::AddOperator(db.get(), "alice", kPassword, Now()).ok());
    ASSERT_TRUE(wardix::AddOperator(db.get(), "victor", kPassword, Now()).ok());
    // AddOperator takes no role, and the tests see alice as an admin, so victor has to be turned
    // into a viewer in a second step.
    auto role = wardix::SetOperatorRole(db.get(), "victor", "viewer");
    ASSERT_TRUE(role.ok() && role.value) << role.error;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
  // returns an empty Login, whose requests then carry no usable session.
  Login LogIn(const std::string& name) {
    auto r = client->Post("/api/login", json{{"name", name}, {"password", kPassword}}.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200);
    if (!r || r->status != 200) return {};
    std::string set = r->get_header_value("Set-Cookie");
    return {set.substr(0, set.find(';')), json::parse(r->body).at("csrf")};
  }

  httplib::Result Get(const Login& l, const std::string& path) {
    return client->Get(path.c_str(), httplib::Headers{{"Cookie", l.cookie}});
  }
  // The token goes along every time, so a 403 in these tests comes from the operator's role and
  // not from the forgery check.
  httplib::Result Post(const Login& l, const std::string& path, const json& body) {
    return client->Post(path.c_str(), httplib::Headers{{"Cookie", l.cookie}, {"X-CSRF-Token", l.csrf}}, body.dump(),
                        "application/json");
  }
  // Turns a request without an answer into -1, so that a comparison fails instead of an empty
  // result being dereferenced.
  static int Status(const httplib::Result& r) { return r ? r->status : -1; }

  void StoreIncident(const std::string& agent, const std::string& title, const std::string& command,
                     const std::string& time = "1700000000") {
    std::vector<std::string> v;
    for (auto f : wardix::SchemaOf(wardix::RecordKind::Incident).fields) {
      std::string field(f);
      // The uuid field advances the counter, which sets each incident apart from the others.
      // Fields ending in "string" stay empty, and the time is passed as text because that is how
      // agents' values are stored.
      v.push_back(field == "agent" ? agent : field == "name" ? title : field == "command" ? command
                  : field == "time" ? time : field == "uuid" ? "u" + std::to_string(++uuid)
                  : field.ends_with("string") ? "" : "x" + std::to_string(uuid));
    }
    auto r = wardix::InsertRecord(db.get(), wardix::RecordKind::Incident, v, Now());
    ASSERT_TRUE(r.ok() && r.value) << r.error;
  }

  std::vector<json> Incidents(const Login& l, const std::string& query) {
    // 500 is the largest page the API accepts. Nothing here follows the next page, so a query
    // matching more rows would return only the newest 500. An empty query merely leaves a trailing
    // "&".
    auto r = Get(l, "/api/incidents?limit=500&" + query);
    EXPECT_EQ(Status(r), 200);
    if (Status(r) != 200) return {};
    return json::parse(r->body).at("rows").get<std::vector<json>>();
  }

  // Rows come newest first, so index 0 is the latest action.
  std::vector<json> AuditRows(const Login& l, const std::string& query) {
    auto r = Get(l, "/api/audit?limit=500&" + query);
    EXPECT_EQ(Status(r), 200);
    if (Status(r) != 200) return {};
    return json::parse(r->body).at("rows").get<std::vector<json>>();
  }
};

TEST_P(OpsApi, AViewerReadsAndTriagesButNeitherArmsNorHandlesPins) {
  ASSERT_EQ(wardix::EnrollAgent(db.get(), "web1", "Debian 12", std::string(60, 'K'), Now()).value,
            wardix::EnrollOutcome::Enrolled);
  StoreIncident("web1", "Command Execution", "/bin/sh");
  // dump() writes the numeric id as bare digits, ready to be put into a path.
  const std::string incident = Incidents(LogIn("alice"), "")[0].at("id").dump();
  // Made directly in the store, so that listing and revoking have a real PIN to work on, and the
  // viewer's refused creation would show up as a second one.
  auto pin = wardix::CreatePin(db.get(), "rack", 3600, "alice", Now());
  ASSERT_TRUE(pin.ok()) << pin.error;
  const std::string pinId = std::to_string(pin.value.info.id);

  // The two numbers are the statuses expected for an admin and for a viewer. The body is used for
  // POST only.
  struct Case {
    const char* method;
    std::string path;
    json body;
    int admin, viewer;
  };
  // The rows run from top to bottom against one store, so their order is part of the test. The
  // viewer may triage, singly and in bulk, but gets 403 wherever agents are armed or disarmed and
  // wherever PINs are listed, made or revoked.
  const Case cases[] = {
      {"GET", "/api/agents", nullptr, 200, 200},
      {"GET", "/api/agents/web1", nullptr, 200, 200},
      {"GET", "/api/incidents", nullptr, 200, 200},
      {"GET", "/api/overview", nullptr, 200, 200},
      {"GET", "/api/audit", nullptr, 200, 200},
      {"GET", "/api/incidents/export?format=csv", nullptr, 200, 200},
      {"POST", "/api/incidents/" + incident + "/triage", json{{"state", "acknowledged"}}, 200, 200},
      {"POST", "/api/incidents/triage?agent=web1", json{{"state", "resolved"}}, 200, 200},
      {"POST", "/api/agents/arm", json{{"name", "web1"}}, 200, 403},
      {"POST", "/api/agents/disarm", json{{"name", "web1"}}, 200, 403},
      {"POST", "/api/agents/arm-all", json::object(), 200, 403},
      {"POST", "/api/agents/disarm-all", json::object(), 200, 403},
      {"GET", "/api/pins", nullptr, 200, 403},
      {"POST", "/api/pins", json{{"label", "x"}, {"hours", 1}}, 201, 403},
      {"POST", "/api/pins/" + pinId + "/revoke", json::object(), 200, 403},
  };
  // The viewer goes first, so a refused change could not hide behind the
  // admin's having made it already.
  Login viewer = LogIn("victor"), admin = LogIn("alice");
  for (const auto& [who, login] : {std::pair{"viewer", viewer}, std::pair{"admin", admin}}) {
    for (const Case& c : cases) {
      auto r = std::string(c.method) == "GET" ? Get(login, c.path) : Post(login, c.path, c.body);
      EXPECT_EQ(Status(r), std::string(who) == "viewer" ? c.viewer : c.admin) << who << " " << c.method << " " << c.path;
    }
    // Looked up in the store between the two passes, while a change could only be the viewer's
    // doing: the agent must still be disarmed and the one PIN neither joined by another nor
    // revoked.
    if (std::string(who) == "viewer") {
      auto agent = wardix::FindAgent(db.get(), "web1");
      ASSERT_TRUE(agent.ok() && agent.value);
      EXPECT_FALSE(agent.value->armed) << "a refused arm left the agent armed";
      auto pins = wardix::ListPins(db.get());
      ASSERT_TRUE(pins.ok());
      EXPECT_EQ(pins.value.size(), 1u);
      EXPECT_FALSE(pins.value[0].revoked);
    }
  }
  EXPECT_EQ(json::parse(Get(viewer, "/api/session")->body).at("role"), "viewer");
  EXPECT_EQ(json::parse(Get(admin, "/api/session")->body).at("role"), "admin");
}

TEST_P(OpsApi, TriageOneByOneAndInBulkWithWhoWhenAndWhy) {
  // Stored in the order a0, a1, a2, b and listed newest first, which is why rows[3] is a0 and
  // rows[0] is b below.
  for (int i = 0; i < 3; ++i) StoreIncident("a", "Command Execution", "/bin/a" + std::to_string(i));
  StoreIncident("b", "Command Execution", "/bin/b");
  Login alice = LogIn("alice");
  auto rows = Incidents(alice, "");
  ASSERT_EQ(rows.size(), 4u);
  for (const json& r : rows) EXPECT_EQ(r.at("state"), "new");
  const std::string a0 = rows[3].at("id").dump(), b = rows[0].at("id").dump();

  // Any state may follow any other for one incident, reopening included.
  for (const char* state : {"resolved", "new", "acknowledged", "resolved"}) {
    // Four successful changes, which are the four "triage" entries counted in the audit at the
    // end. The last one leaves a0 resolved, and both the refusals and the bulk change below rely
    // on that.
    EXPECT_EQ(Status(Post(alice, "/api/incidents/" + a0 + "/triage", {{"state", state}, {"note", "seen it"}})), 200);
    auto detail = json::parse(Get(alice, "/api/incidents/" + a0)->body);
    EXPECT_EQ(detail.at("state"), state);
    EXPECT_EQ(detail.at("state_by"), "alice");
    EXPECT_EQ(detail.at("state_note"), "seen it");
    // The console stamps the time itself, so a few seconds of difference are allowed.
    EXPECT_LE(std::abs(detail.at("state_at").get<std::int64_t>() - Now()), 5);
  }
  // An unknown state, a note with a line break, an incident that does not exist, a bulk change
  // without any filter, and a filter with an unknown state. Requiring a filter keeps one careless
  // request from changing every incident.
  struct Bad {
    std::string path;
    json body;
    int status;
  } bad[] = {
      {"/api/incidents/" + a0 + "/triage", {{"state", "closed"}}, 400},
      {"/api/incidents/" + a0 + "/triage", {{"state", "new"}, {"note", "two\nlines"}}, 400},
      {"/api/incidents/999999/triage", {{"state", "new"}}, 404},
      {"/api/incidents/triage", {{"state", "new"}}, 400},
      {"/api/incidents/triage?state=bogus", {{"state", "acknowledged"}}, 400},
  };
  for (const Bad& c : bad) EXPECT_EQ(Status(Post(alice, c.path, c.body)), c.status) << c.path << " " << c.body;
  // Still the state of the loop's last round: the refused requests, one of which asked for "new",
  // changed nothing.
  EXPECT_EQ(json::parse(Get(alice, "/api/incidents/" + a0)->body).at("state"), "resolved");

  // Acknowledging agent a's incidents moves its two new ones and leaves the
  // resolved one resolved and agent b's untouched.
  auto bulk = Post(alice, "/api/incidents/triage?agent=a", {{"state", "acknowledged"}, {"note", "batch"}});
  ASSERT_EQ(Status(bulk), 200);
  // Only a1 and a2 moved. The answer counts rows changed, not rows matched, since a0 also belongs
  // to agent a.
  EXPECT_EQ(json::parse(bulk->body).at("changed"), 2);
  EXPECT_EQ(Incidents(alice, "state=acknowledged&agent=a").size(), 2u);
  EXPECT_EQ(Incidents(alice, "state=resolved").size(), 1u);
  EXPECT_EQ(Incidents(alice, "state=new").size(), 1u);
  EXPECT_EQ(Incidents(alice, "state=new")[0].at("id").dump(), b);
  auto overview = json::parse(Get(alice, "/api/overview")->body);
  // Agent a has no new incidents left and disappears from the list altogether instead of showing a
  // 0.
  EXPECT_EQ(overview.at("newByAgent"), json::parse(R"([{"agent":"b","count":1}])"));

  auto audit = AuditRows(alice, "operator=alice");
  std::map<std::string, int> actions;
  // operator[] starts an absent action at 0, so an entry that was never written shows up below as
  // a wrong count. The five refused requests must not add to any of them.
  for (const json& e : audit) actions[e.at("action")]++;
  EXPECT_EQ(actions["triage"], 4);
  EXPECT_EQ(actions["bulk triage"], 1);
  EXPECT_EQ(actions["login"], 1);
  EXPECT_EQ(audit.at(0).at("action"), "bulk triage");
  EXPECT_EQ(audit.at(0).at("address"), "127.0.0.1");
  // The entry records how many rows a bulk change touched, the same 2 the request was answered
  // with.
  EXPECT_NE(audit.at(0).at("detail").get<std::string>().find("2 changed"), std::string::npos);
}

TEST_P(OpsApi, EveryOperatorActionLeavesAnAuditEntry) {
  ASSERT_EQ(wardix::EnrollAgent(db.get(), "web1", "Debian 12", std::string(60, 'K'), Now()).value,
            wardix::EnrollOutcome::Enrolled);
  // A failed login is recorded under the name that was tried, although no session exists yet.
  EXPECT_EQ(Status(client->Post("/api/login", json{{"name", "alice"}, {"password", "wrong password!"}}.dump(),
                                "application/json")),
            401);
  Login alice = LogIn("alice");
  EXPECT_EQ(Status(Post(alice, "/api/agents/arm", {{"name", "web1"}})), 200);
  EXPECT_EQ(Status(Post(alice, "/api/agents/disarm-all", json::object())), 200);
  auto pin = Post(alice, "/api/pins", {{"label", "rack 4"}, {"hours", 2}});
  ASSERT_EQ(Status(pin), 201);
  const std::string pinId = json::parse(pin->body).at("id").dump();
  EXPECT_EQ(Status(Post(alice, "/api/pins/" + pinId + "/revoke", json::object())), 200);
  Login victor = LogIn("victor");
  // Refused because of the role, and so expected to leave no entry, unlike the failed login above.
  EXPECT_EQ(Status(Post(victor, "/api/agents/arm", {{"name", "web1"}})), 403);

  std::vector<std::array<std::string, 3>> seen;  // operator, action, target; oldest first
  for (const json& e : AuditRows(alice, "")) {
    // Inserting at the front turns the newest-first answer into the order in which things
    // happened.
    seen.insert(seen.begin(), std::array<std::string, 3>{e.at("operator").get<std::string>(),
                                                          e.at("action").get<std::string>(),
                                                          e.at("target").get<std::string>()});
  }
  // The enrolment at the top went straight to the store and has no entry, so the list begins with
  // the failed login. A PIN is recorded by its id, and an action on all agents has an empty
  // target.
  const std::vector<std::array<std::string, 3>> expected = {
      {"alice", "login failed", ""}, {"alice", "login", ""},         {"alice", "arm", "web1"},
      {"alice", "disarm all", ""},   {"alice", "pin created", pinId}, {"alice", "pin revoked", pinId},
      {"victor", "login", ""},
  };
  EXPECT_EQ(seen, expected) << "a refused action is not an action";

  auto page = json::parse(Get(alice, "/api/agents/web1")->body);
  // "disarm all" names no target but affected web1 too, so it belongs to that agent's history. The
  // viewer's refused attempt does not.
  ASSERT_EQ(page.at("history").size(), 2u);
  EXPECT_EQ(page.at("history")[0].at("action"), "disarm all");
  EXPECT_EQ(page.at("history")[1].at("action"), "arm");
  EXPECT_EQ(page.at("os"), "Debian 12");
}

// getline drops the line feed, and a final one adds no empty line, so the result counts records as
// long as no field contains a line break.
std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_P(OpsApi, ExportsStreamEveryFilteredRowOnce) {
  // More rows than one streamed page, so the pages' seams are crossed.
  const int n = 4500;
  // RunScript takes one script for SQLite and one for Postgres; here they are the same. A single
  // transaction avoids a commit for each of 4500 rows, and the console, on connections of its own,
  // sees none of them before the COMMIT.
  ASSERT_TRUE(wardix::RunScript(db.get(), "BEGIN", "BEGIN").ok());
  // Every third row goes to agent a. Row 7 carries text that a spreadsheet would take for a
  // formula; the others contain a comma, so quoting is needed as well.
  for (int i = 0; i < n; ++i) StoreIncident(i % 3 == 0 ? "a" : "b", "T", i == 7 ? "=HYPERLINK(\"x\")" : "/bin/sh, -c");
  ASSERT_TRUE(wardix::RunScript(db.get(), "COMMIT", "COMMIT").ok());
  Login alice = LogIn("alice");
  EXPECT_EQ(Status(client->Get("/api/incidents/export?format=csv")), 401);
  // An unknown format must be found out before streaming begins, because the status line is sent
  // ahead of the body and cannot be changed afterwards.
  EXPECT_EQ(Status(Get(alice, "/api/incidents/export?format=xml")), 400);

  auto csv = Get(alice, "/api/incidents/export?format=csv");
  ASSERT_EQ(Status(csv), 200);
  // Chunked means that no length was announced up front, as fits a body written page by page.
  EXPECT_EQ(csv->get_header_value("Transfer-Encoding"), "chunked");
  auto lines = Lines(csv->body);
  // One heading and one line per row. A page that overlapped its neighbour would make this larger,
  // and one that skipped rows would make it smaller.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(n + 1));
  EXPECT_EQ(lines[0].rfind("id,agent,time,name,command,", 0), 0u) << lines[0];
  EXPECT_NE(csv->body.find("\"/bin/sh, -c\""), std::string::npos);
  // Two steps show in the expected text: an apostrophe in front makes the cell plain text, and CSV
  // quoting then doubles the inner quotes, turning "x" into ""x"".
  EXPECT_NE(csv->body.find("\"'=HYPERLINK(\"\"x\"\")\""), std::string::npos) << "a formula must not run in a spreadsheet";

  auto jsonl = Get(alice, "/api/incidents/export?format=jsonl&agent=a");
  ASSERT_EQ(Status(jsonl), 200);
  std::set<std::int64_t> ids;
  // Starts at the largest value so that the first id passes. Strictly falling ids then rule out a
  // repeat or a wrong order where two pages meet.
  std::int64_t previous = INT64_MAX;
  for (const std::string& line : Lines(jsonl->body)) {
    json row = json::parse(line);
    EXPECT_EQ(row.at("agent"), "a");
    std::int64_t id = row.at("id");
    EXPECT_LT(id, previous);
    previous = id;
    ids.insert(id);
  }
  // Rounds n / 3 up, because index 0 belongs to agent a: indexes 0, 3 and so on to 4497 are 1500
  // rows, and (4500 + 2) / 3 is 1500.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>((n + 2) / 3));

  auto audit = Get(alice, "/api/audit/export?format=csv&action=login");
  ASSERT_EQ(Status(audit), 200);
  // A heading and alice's single login.
  EXPECT_EQ(Lines(audit->body).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Stores, OpsApi, ::testing::Values(wardix::StoreKind::Sqlite, wardix::StoreKind::Postgres),
                         wardix_test::StoreLabel);

// A store written before triage, event times, roles and the audit trail:
// opening it adds them in place, keeps every row, and is a no-op the second
// time.
class OldStore : public ::testing::TestWithParam<wardix::StoreKind> {};

TEST_P(OldStore, OpeningItAddsTheNewColumnsInPlace) {
  wardix_test::TempDir dir;
  // The store functions are called directly here; no console is started, so the opening is
  // entirely in the test's hands.
  auto s = wardix_test::OnStore({}, GetParam(), dir);
  ASSERT_TRUE(s.ok()) << s.error;
  const wardix::StoreConfig where = wardix::StoreOf(s.value);
  {
    // Opened inside its own block so that this connection is closed before the store is opened
    // again below.
    auto db = wardix::OpenStore(where);
    ASSERT_TRUE(db.ok()) << db.error;
    // Take this version's additions away again: what is left is the old
    // store's shape.
    ASSERT_TRUE(wardix::RunScript(db.value.get(),
                                  "DROP TRIGGER tally_incident_insert; DROP TRIGGER tally_incident_delete;"
                                  "DROP TRIGGER tally_incident_state; DROP TABLE tally_event;"
                                  "DROP TABLE tally_received_title; DROP TABLE tally_received_agent; DROP TABLE tally_new;"
                                  "DROP INDEX incidents_event_time; DROP INDEX incidents_state;"
                                  "DROP INDEX incidents_state_agent; DROP TABLE audit;"
                                  "ALTER TABLE incidents DROP COLUMN event_time; ALTER TABLE incidents DROP COLUMN state;"
                                  "ALTER TABLE incidents DROP COLUMN state_by; ALTER TABLE incidents DROP COLUMN state_at;"
                                  "ALTER TABLE incidents DROP COLUMN state_note; ALTER TABLE operators DROP COLUMN role;",
                                  "DROP TRIGGER tally_incident ON incidents; DROP FUNCTION tally_incident;"
                                  "DROP TABLE tally_event, tally_received_title, tally_received_agent, tally_new;"
                                  "DROP INDEX incidents_event_time; DROP INDEX incidents_state;"
                                  "DROP INDEX incidents_state_agent; DROP TABLE audit;"
                                  "ALTER TABLE incidents DROP COLUMN event_time, DROP COLUMN state, DROP COLUMN state_by,"
                                  " DROP COLUMN state_at, DROP COLUMN state_note; ALTER TABLE operators DROP COLUMN role;")
                    .ok());
    // Runs while the role column is gone, so it succeeds only as long as AddOperator's SQL does
    // not name that column. The role checked later therefore has to come from reopening the store.
    ASSERT_TRUE(wardix::AddOperator(db.value.get(), "olga", kPassword, Now()).ok());
    // One time that can be read as seconds and one that cannot, to show what the reopened store
    // makes of each.
    for (const char* time : {"1700000000", "not a number"}) {
      std::vector<wardix::Param> params;
      // Written by hand so that it names only columns the old shape has. Every field adds its name
      // and a "?", each followed by a comma, and received closes both lists: for fields a and b it
      // reads INSERT INTO incidents(a, b, received) VALUES(?, ?, ?).
      std::string sql = "INSERT INTO incidents(";
      std::string values;
      for (auto f : wardix::SchemaOf(wardix::RecordKind::Incident).fields) {
        sql += std::string(f) + ", ";
        values += "?, ";
        params.push_back(wardix::BytesParam(f == "time" ? time : f == "uuid" ? std::string("u-") + time : "x"));
      }
      sql += "received) VALUES(" + values + "?)";
      params.push_back(wardix::IntParam(1700000100));
      ASSERT_TRUE(wardix::Run(db.value.get(), {sql.c_str()}, params).ok());
    }
  }
  // The first round adds the columns and tables, the second finds them in place. Both must see the
  // same values, so an upgrade step that ran twice and added to its counts would fail in the
  // second.
  for (int open = 0; open < 2; ++open) {
    auto db = wardix::OpenStore(where);
    ASSERT_TRUE(db.ok()) << db.error;
    auto r = wardix::Run(db.value.get(), {"SELECT event_time, state FROM incidents ORDER BY id"}, {});
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.value.table.rows.size(), 2u);
    EXPECT_EQ(r.value.table.rows[0][0].i, 1700000000);
    // Null rather than 0, which would be a valid time and place the incident in 1970.
    EXPECT_TRUE(r.value.table.rows[1][0].null);
    EXPECT_EQ(r.value.table.rows[0][1].text, "new");
    EXPECT_EQ(r.value.table.rows[1][1].text, "new");
    auto role = wardix::OperatorRole(db.value.get(), "olga");
    EXPECT_EQ(role.value, "admin") << "an operator from before roles keeps every right";
    // Only the table's existence matters here, so the count itself is not compared.
    auto audit = wardix::Run(db.value.get(), {"SELECT count(*) FROM audit"}, {});
    ASSERT_TRUE(audit.ok()) << audit.error;
    auto byDay = wardix::IncidentsByEventDay(db.value.get(), 1699990000, 0);
    ASSERT_TRUE(byDay.ok()) << byDay.error;
    ASSERT_EQ(byDay.value.byDay.rows.size(), 1u);
    // Integer division cuts the time down to midnight UTC: 1700000000 / 86400 is 19675, and 19675
    // * 86400 is 1699920000. That is earlier than the start passed in, because a day is labelled
    // by its midnight.
    EXPECT_EQ(byDay.value.byDay.rows[0][0].i, 1700000000 / 86400 * 86400);
    // The incident without a readable time belongs to no day and is left out, so the count is 1
    // and not 2.
    EXPECT_EQ(byDay.value.byDay.rows[0][2].i, 1) << "the tallies are filled once, on the first open";
    ASSERT_EQ(byDay.value.newByAgent.rows.size(), 1u);
    // The list of new incidents does not depend on a time, so both rows count, under their shared
    // agent "x".
    EXPECT_EQ(byDay.value.newByAgent.rows[0][1].i, 2);
    // Both rows were received at 1700000100, just inside this window, and both carry the title
    // "x", giving one row with a count of 2.
    auto received = wardix::IncidentOverview(db.value.get(), 1700000000);
    ASSERT_TRUE(received.ok()) << received.error;
    ASSERT_EQ(received.value.byTitle.rows.size(), 1u);
    EXPECT_EQ(received.value.byTitle.rows[0][1].i, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, OldStore, ::testing::Values(wardix::StoreKind::Sqlite, wardix::StoreKind::Postgres),
                         wardix_test::StoreLabel);

// The overview's counts come from tallies the store keeps as incidents are
// stored, triaged and deleted; counting the incidents one by one is the
// oracle, for windows that start inside a tally bucket and for every kind of
// zone offset (whole hours, half and quarter hours, and one off the grid).
class Tallies : public ::testing::TestWithParam<wardix::StoreKind> {};

using Counts = std::map<std::vector<std::string>, std::int64_t>;

// Every column but the last is the key; the last is the count.
Counts CountsOf(const wardix::Table& t) {
  // A map makes the comparison independent of the order in which rows come back.
  Counts out;
  for (const auto& row : t.rows) {
    std::vector<std::string> key;
    // Numbers become text so that a day and a title fit into one key. Both sides pass through
    // here, so they are written alike.
    for (std::size_t c = 0; c + 1 < row.size(); ++c) key.push_back(row[c].isInt ? std::to_string(row[c].i) : row[c].text);
    // The map would silently keep only the last of two equal keys. A result listing a title once
    // per tally bucket, instead of adding the buckets up, is caught here.
    EXPECT_EQ(out.count(key), 0u) << "a key twice";
    out[key] = row.back().i;
  }
  return out;
}

Counts Oracle(wardix::StoreConn* db, const char* sql, const std::vector<wardix::Param>& params) {
  auto r = wardix::Run(db, {sql}, params);
  EXPECT_TRUE(r.ok()) << r.error;
  Counts out = CountsOf(r.value.table);
  // Zero counts are removed on this side only. A tally that fell to zero and still appears in the
  // overview therefore makes the comparison fail.
  std::erase_if(out, [](const auto& kv) { return kv.second == 0; });
  return out;
}

TEST_P(Tallies, TheOverviewCountsWhatCountingEveryIncidentCounts) {
  wardix_test::TempDir dir;
  auto s = wardix_test::OnStore({}, GetParam(), dir);
  ASSERT_TRUE(s.ok()) << s.error;
  auto opened = wardix::OpenStore(wardix::StoreOf(s.value));
  ASSERT_TRUE(opened.ok()) << opened.error;
  wardix::StoreConn* db = opened.value.get();
  // A fixed time keeps the data and the windows the same on every run. It lies 645 seconds past a
  // full hour, so windows reaching back whole days from it do not begin on one.
  const std::int64_t now = 1796227845;
  // Spread over 16 days of receipt and event time, some events ahead of
  // their receipt, some with a time that is no number.
  std::uint32_t seed = 7;
  // A small generator whose unsigned overflow is well defined, so every platform gets the same
  // sequence. The comma expression stores the new seed first and then returns it without its low 8
  // bits, which repeat soonest in generators of this kind. Adding, removing or reordering calls
  // changes all the data after them.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
  for (int i = 0; i < 600; ++i) {
    // Receipt lies between an hour after now and almost 16 days before that, so some rows fall
    // outside the 14 days asked for below.
    const std::int64_t received = now - static_cast<std::int64_t>(next() % (16 * 86400)) + 3600;
    // The event lies between 600 seconds after receipt and 6599 before it. Every 37th row, 17 in
    // all, gets a word instead, and such rows must not count on any day.
    const std::string time = i % 37 == 0 ? "soon" : std::to_string(received - static_cast<std::int64_t>(next() % 7200) + 600);
    std::vector<std::string> v;
    for (auto f : wardix::SchemaOf(wardix::RecordKind::Incident).fields) {
      std::string field(f);
      v.push_back(field == "agent" ? "agent" + std::to_string(next() % 3)
                  : field == "name" ? std::string(i % 3 ? "Ptrace Attempt" : "Command Execution")
                  : field == "time" ? time : field == "uuid" ? "t" + std::to_string(i) : "x" + std::to_string(i));
    }
    auto r = wardix::InsertRecord(db, wardix::RecordKind::Incident, v, received);
    ASSERT_TRUE(r.ok() && r.value) << r.error;
  }
  wardix::TriageChange ack{"acknowledged", "alice", "", now};
  // Relies on ids running from 1 to 600 in a fresh store. This acknowledges 150 of them: 1, 5, 9
  // and so on to 597.
  for (int id = 1; id <= 600; id += 4) ASSERT_TRUE(wardix::SetIncidentState(db, id, ack).ok());
  wardix::TriageChange reopen{"new", "alice", "", now};
  // Steps of 12 from the same start meet only ids acknowledged above, so 50 incidents go back to
  // new and 100 stay acknowledged. The tally of new ones has to go down and then up again.
  for (int id = 1; id <= 600; id += 12) ASSERT_TRUE(wardix::SetIncidentState(db, id, reopen).ok());
  // Removes the twelve ids from 50 to 600. They are even while the triaged ids are odd, so each
  // was still new, and the tally of new incidents must fall along with the others.
  ASSERT_TRUE(wardix::Run(db, {"DELETE FROM incidents WHERE id % 50 = 0"}, {}).ok());
  // Counted by the triggers as the rows came and went; then counted afresh
  // from the rows, as after a bulk load.
  for (bool refilled : {false, true}) {
    SCOPED_TRACE(refilled ? "refilled" : "kept by the triggers");
    // The refill has to replace what the triggers counted; adding to it would double every number
    // in this second round.
    if (refilled) ASSERT_TRUE(wardix::RefillIncidentTallies(db).ok());
    // The last start is later than any receipt, at most now + 3600, so both sides must come out
    // empty there.
    for (std::int64_t since : {now - 14 * 86400, now - 14 * 86400 / 3600 * 3600, now - 3 * 86400 - 1, now + 7200}) {
      SCOPED_TRACE("received since " + std::to_string(since));
      auto o = wardix::IncidentOverview(db, since);
      ASSERT_TRUE(o.ok()) << o.error;
      EXPECT_EQ(CountsOf(o.value.byTitle),
                Oracle(db, "SELECT name, count(*) FROM incidents WHERE received >= ? GROUP BY name",
                       {wardix::IntParam(since)}));
      EXPECT_EQ(CountsOf(o.value.byAgent),
                Oracle(db, "SELECT agent, count(*) FROM incidents WHERE received >= ? GROUP BY agent",
                       {wardix::IntParam(since)}));
    }
    // In order: UTC, whole hours ahead and behind, 5:30 and 5:45 ahead, 9:30 behind, and an offset
    // that fits no quarter hour.
    for (std::int64_t offset : {0, 3600, -18000, 19800, 20700, -34200, 1234}) {
      SCOPED_TRACE("offset " + std::to_string(offset));
      // Midnight in the zone, 13 days before its current day, written as UTC, so that the window
      // holds 14 days including today. For offset 0 that is (20789 - 13) * 86400 = 1795046400; for
      // 3600 it is an hour less.
      const std::int64_t firstDay = ((now + offset) / 86400 - 13) * 86400 - offset;
      auto e = wardix::IncidentsByEventDay(db, firstDay, offset);
      ASSERT_TRUE(e.ok()) << e.error;
      const Counts days = CountsOf(e.value.byDay);
      // The oracle shifts a time into the zone, cuts it to the day and shifts it back, so its
      // labels are local midnights in UTC like the start above. Rows whose event time is null fail
      // the comparison and drop out.
      EXPECT_EQ(days, Oracle(db,
                             "SELECT (event_time + ?) / 86400 * 86400 - ? AS day, name, count(*) FROM incidents "
                             "WHERE event_time >= ? GROUP BY day, name",
                             {wardix::IntParam(offset), wardix::IntParam(offset), wardix::IntParam(firstDay)}));
      // Keys are pairs of day and title, at most 14 * 2 = 28. The lower bound keeps two nearly
      // empty results from agreeing without having tested anything.
      EXPECT_GE(days.size(), 20u) << "the fixture spreads over every day";
      // Depends on neither window nor offset, so the same counts must come back for every offset.
      EXPECT_EQ(CountsOf(e.value.newByAgent),
                Oracle(db, "SELECT agent, count(*) FROM incidents WHERE state = 'new' GROUP BY agent", {}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, Tallies, ::testing::Values(wardix::StoreKind::Sqlite, wardix::StoreKind::Postgres),
                         wardix_test::StoreLabel);

TEST(EventTime, OnlyPlainSecondsCount) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {{"1796227845", 1796227845},
               {"0", 0},
               {"", std::nullopt},
               {"-5", std::nullopt},
               {"17962x", std::nullopt},
               {" 1", std::nullopt},
               {"1234567890123456789", std::nullopt}};
  // Comparing optionals keeps "0", a valid time, apart from text that gives no time. The 19-digit
  // number would still fit into 64 bits, so it is refused for its size and not because it
  // overflows.
  for (const Case& c : cases) EXPECT_EQ(wardix::EventSeconds(c.text), c.seconds) << c.text;
}

}  // namespace
