// The operators' API: login and sessions, forgery protection, enrolment
// PINs, arming, and the record views, each refused without a login.
#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "common/hmac.h"
#include "console/operators.h"
#include "console/server.h"
#include "console/store.h"
#include "console/sql.h"
#include "console_test_util.h"
#include "store_fixture.h"

namespace {

using nlohmann::json;

// RefusedLogins repeats this text with only the last letter's case changed, so a change here has
// to be made there too.
const std::string kPassword = "correct horse battery";
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Padded base64, used both to store evidence and to say what the detail view must return. One
// leftover byte gives two characters and two signs: "A" is 0x410000 once shifted, its top two
// groups are 16 and 16, and the result is "QQ==".
std::string B64(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Testing i + 2 against the size, rather than i against size() - 2, keeps the unsigned
  // arithmetic from wrapping on strings shorter than two bytes. The loop leaves zero, one or two
  // bytes for the tail.
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts a byte of 0x80 or more could be negative, and its sign bits would
    // overwrite the neighbouring bytes in v.
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int k = 18; k >= 0; k -= 6) out.push_back(a[(v >> k) & 63]);
  }
  if (i < bytes.size()) {
    // With two bytes left the third group is real and only the fourth is padding: "AB" gives
    // 0x414200, groups 16, 20 and 8, hence "QUI=".
    unsigned v = (unsigned char)bytes[i] << 16 | (i + 1 < bytes.size() ? (unsigned char)bytes[i + 1] << 8 : 0);
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// googletest builds a new fixture for each test and store kind, so row ids and failure counts
// start afresh every time. Members are destroyed in reverse order: the client goes first, then the
// console, and the directory last, so keep dir declared above the others.
class OperatorApi : public ::testing::TestWithParam<wardix::StoreKind> {
 protected:
  wardix_test::TempDir dir;
  std::unique_ptr<wardix::Console> console;
  std::unique_ptr<httplib::Client> client;
  std::string cookie, csrf;

  void SetUp() override {
    wardix::Settings base;
    // Port 0 lets the system choose a free port, so test runs side by side do not collide. The
    // client below has to take the real number from console->port.
    base.port = 0;
    auto s = wardix_test::OnStore(base, GetParam(), dir);
    ASSERT_TRUE(s.ok()) << s.error;
    auto r = wardix::StartConsole(s.value);
    ASSERT_TRUE(r.ok()) << r.error;
    console = std::move(r.value);
    client = std::make_unique<httplib::Client>("127.0.0.1", console->port);
    // A login hashes with scrypt; under the sanitizers on a busy machine that
    // outlasts the client's default 5 s.
    client->set_read_timeout(60, 0);
    ASSERT_TRUE(wardix::AddOperator(Store().get(), "alice", kPassword, Now()).ok());
  }

  // Opens another connection to the store the running console uses, so tests can prepare or
  // inspect rows behind the API's back. In calls such as Store().get() the temporary lives to the
  // end of the full expression, which is just long enough; a raw pointer kept beyond it would
  // dangle.
  wardix::Db Store() {
    auto r = wardix::ConnectStore(wardix::StoreOf(console->settings));
    EXPECT_TRUE(r.ok()) << r.error;
    return std::move(r.value);
  }

  // Sends neither cookie nor token and leaves the fixture's session alone, so tests can try bad
  // credentials. The result is empty when no answer came, hence the ASSERT_TRUE(r) before it is
  // dereferenced.
  httplib::Result Login(const std::string& name, const std::string& password) {
    return client->Post("/api/login", json{{"name", name}, {"password", password}}.dump(), "application/json");
  }

  // Fills cookie and csrf for Auth to send. A failed ASSERT leaves only this helper, not the
  // calling test, which would then go on with empty credentials.
  void LogIn() {
    auto r = Login("alice", kPassword);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    std::string set = r->get_header_value("Set-Cookie");
    // Keeps just the name and value, the part a browser sends back: "wardix_session=abc; Path=/"
    // becomes "wardix_session=abc".
    cookie = set.substr(0, set.find(';'));
    csrf = json::parse(r->body).at("csrf");
  }

  // The token can be left out so that a test can show a valid cookie alone is not enough for a
  // change. Get leaves it out every time.
  httplib::Headers Auth(bool withCsrf = true) {
    httplib::Headers h{{"Cookie", cookie}};
    if (withCsrf) h.emplace("X-CSRF-Token", csrf);
    return h;
  }

  httplib::Result Get(const std::string& path) { return client->Get(path.c_str(), Auth(false)); }
  httplib::Result Post(const std::string& path, const json& body, bool withCsrf = true) {
    return client->Post(path.c_str(), Auth(withCsrf), body.dump(), "application/json");
  }

  // Enrols the way an agent does, by form and without a session. The key of 60 K's must match the
  // one PollWord checks signatures with. No answer becomes -1, which equals no expected status.
  int Enrol(const std::string& name, const std::string& pin) {
    auto r = client->Post("/sondas/enroll", httplib::Params{{"agent", name}, {"apikey", std::string(60, 'K')},
                                                            {"pin", pin}, {"so", "Debian 12"}});
    return r ? r->status : -1;
  }

  // The arming word a poll would accept from the console right now.
  std::string PollWord(const std::string& name) {
    // The answer has the form word-signature, split at the first dash. The signature must be the
    // HMAC of nonce and word under the agent's key, here of "12345Armed" for an armed agent. Any
    // mismatch returns an empty string, so expecting "Disarmed" also proves that the answer was
    // signed.
    auto r = client->Get(("/sondas/action/" + name).c_str(), {{"Nonce", "12345"}});
    if (!r || r->status != 200) return "";
    std::string action = json::parse(r->body).at("action");
    std::string word = action.substr(0, action.find('-'));
    return action.substr(action.find('-') + 1) == dorvane::HmacHex(std::string(60, 'K'), "12345" + word) ? word : "";
  }

  void StoreIncident(const std::string& agent, const std::string& title, const std::string& command,
                     std::int64_t received, const std::string& binstring = "") {
    std::vector<std::string> v;
    // The values must follow the schema's own field order, so they are chosen by field name while
    // walking it. A field added to the schema gets "x" without any change here.
    for (auto f : wardix::SchemaOf(wardix::RecordKind::Incident).fields) {
      std::string field(f);
      // binstring has to be tested before the general "string" suffix, which it also carries; the
      // other way round the caller's evidence would be dropped. The counter gives every incident
      // of a test its own uuid.
      v.push_back(field == "agent" ? agent : field == "name" ? title : field == "command" ? command
                  : field == "binstring" ? binstring : field == "uuid" ? "u" + std::to_string(++uuid_)
                  : field.ends_with("string") ? "" : "x");
    }
    ASSERT_TRUE(wardix::InsertRecord(Store().get(), wardix::RecordKind::Incident, v, received).ok());
  }
  int uuid_ = 0;
};

TEST_P(OperatorApi, LoginGivesAHardenedSessionCookieAndLogoutEndsIt) {
  auto r = Login("alice", kPassword);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  std::string set = r->get_header_value("Set-Cookie");
  for (const char* attr : {"wardix_session=", "HttpOnly", "SameSite=Strict", "Path=/"})
    EXPECT_NE(set.find(attr), std::string::npos) << attr << " in " << set;
  EXPECT_EQ(set.find("Secure"), std::string::npos) << "Secure on plain HTTP would drop the cookie";
  cookie = set.substr(0, set.find(';'));
  csrf = json::parse(r->body).at("csrf");
  auto who = Get("/api/session");
  ASSERT_TRUE(who);
  EXPECT_EQ(who->status, 200);
  EXPECT_EQ(json::parse(who->body).at("operator"), "alice");
  // The store holds no usable token.
  std::string token = cookie.substr(cookie.find('=') + 1);
  // The cookie's secret must appear in neither column. That count would also be 0 in an empty
  // table, so the second query shows that the session row does exist.
  auto db = Store();
  auto stored = wardix::Run(db.get(), {"SELECT count(*) FROM sessions WHERE digest = ? OR csrf = ?"},
                            {wardix::TextParam(token), wardix::TextParam(token)});
  ASSERT_TRUE(stored.ok()) << stored.error;
  EXPECT_EQ(wardix::FirstInt(stored.value), 0);
  auto live = wardix::Run(db.get(), {"SELECT count(*) FROM sessions"}, {});
  ASSERT_TRUE(live.ok()) << live.error;
  EXPECT_EQ(wardix::FirstInt(live.value), 1) << "the session is stored, as a digest";

  // The client still sends the old cookie after logging out, so the 401 shows that the session
  // ended on the server and not merely in a browser.
  EXPECT_EQ(Post("/api/logout", json::object())->status, 200);
  EXPECT_EQ(Get("/api/session")->status, 401);
}

TEST_P(OperatorApi, RefusedLogins) {
  struct Case {
    const char* what;
    std::string body;
    const char* type;
    int status;
  } cases[] = {
      {"wrong password", json{{"name", "alice"}, {"password", "correct horse batterY"}}.dump(), "application/json", 401},
      {"unknown operator", json{{"name", "mallory"}, {"password", kPassword}}.dump(), "application/json", 401},
      {"no password", json{{"name", "alice"}}.dump(), "application/json", 400},
      {"password not a string", json{{"name", "alice"}, {"password", 5}}.dump(), "application/json", 400},
      {"malformed JSON", "{\"name\": \"alice\", ", "application/json", 400},
      {"form instead of JSON", "name=alice&password=x", "application/x-www-form-urlencoded", 415},
      {"SQL in the name", json{{"name", "alice' OR '1'='1"}, {"password", "' OR '1'='1"}}.dump(), "application/json", 401},
  };
  // A body that cannot be used gets 400, a wrong content type 415, and credentials that do not
  // match 401, the same for a known and an unknown name. Wrong passwords for alice add up to a
  // lock, so many more such cases in this one test would start to answer 429.
  for (const auto& c : cases) {
    auto r = client->Post("/api/login", c.body, c.type);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_TRUE(r->get_header_value("Set-Cookie").empty()) << c.what;
  }
}

TEST_P(OperatorApi, RepeatedFailuresLockTheAccountForAWhile) {
  // Five failures, numbered 0 to 4, are still answered 401; the sixth attempt is the first to meet
  // the lock.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login("alice", "wrong password " + std::to_string(i))->status, 401);
  // Even the right password is refused now, so guessing cannot go on.
  EXPECT_EQ(Login("alice", kPassword)->status, 429);
}

TEST_P(OperatorApi, NothingButTheAgentEndpointsWithoutALogin) {
  // The incident becomes row 1, so the paths below name something that exists and a 401 cannot be
  // confused with a 404. Its evidence decodes to the word searched for in each answer.
  StoreIncident("web1", "Command Execution", "/opt/x", Now(), B64("evidence"));
  for (const char* path : {"/api/session", "/api/agents", "/api/pins", "/api/incidents", "/api/incidents/1",
                           "/api/incidents/1/evidence/binstring", "/api/commands", "/api/connections",
                           "/api/overview"}) {
    // Goes through the client directly, because the fixture's Get would add a Cookie header.
    auto r = client->Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 401) << path;
    EXPECT_EQ(r->body.find("evidence"), std::string::npos) << path;
  }
  for (const char* path : {"/api/agents/arm", "/api/agents/arm-all", "/api/agents/disarm-all", "/api/pins",
                           "/api/pins/1/revoke", "/api/logout"}) {
    auto r = client->Post(path, "{}", "application/json");
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 401) << path;
  }
  // A made-up or stale cookie is no login either.
  auto r = client->Get("/api/agents", {{"Cookie", "wardix_session=" + std::string(64, 'a')}});
  EXPECT_EQ(r->status, 401);
  // The page itself has to load before anybody can log in, so it answers 200, with headers that
  // limit its content to its own origin and forbid framing.
  auto page = client->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
}

TEST_P(OperatorApi, ChangesNeedTheSessionsCsrfToken) {
  LogIn();
  // No PIN exists in this store, so enrolment is refused and the agent is put into the store
  // directly instead.
  ASSERT_EQ(Enrol("web1", "unused"), 403);
  ASSERT_TRUE(wardix::EnrollAgent(Store().get(), "web1", "Debian", std::string(60, 'K'), Now()).ok());
  for (const char* path : {"/api/agents/arm", "/api/agents/arm-all", "/api/pins"}) {
    json body = {{"name", "web1"}, {"hours", 1}};
    EXPECT_EQ(Post(path, body, false)->status, 403) << path;
    // The right token with one character more also catches a comparison that looks only at the
    // beginning.
    auto wrong = client->Post(path, {{"Cookie", cookie}, {"X-CSRF-Token", csrf + "0"}}, body.dump(), "application/json");
    EXPECT_EQ(wrong->status, 403) << path;
  }
  // A 403 does not prove that nothing happened, so the state behind the refused requests is looked
  // at as well.
  EXPECT_EQ(PollWord("web1"), "Disarmed");
  auto pins = wardix::ListPins(Store().get());
  EXPECT_TRUE(pins.value.empty());
}

TEST_P(OperatorApi, PinsEnrolUntilRevokedOrExpired) {
  LogIn();
  auto created = Post("/api/pins", {{"label", "rack 4"}, {"hours", 2}});
  ASSERT_EQ(created->status, 201) << created->body;
  json p = json::parse(created->body);
  std::string pin = p.at("pin");
  EXPECT_GE(pin.size(), 20u);
  EXPECT_EQ(Enrol("web1", pin), 201);
  EXPECT_EQ(Enrol("web2", pin), 201);
  // The PIN is still good here; the name is what is taken. The attempt nevertheless counts as a
  // use, which makes the 3 below: web1, web2 and web1 again.
  EXPECT_EQ(Enrol("web1", pin), 409) << "a replayed enrolment must not take over the name";
  json list = json::parse(Get("/api/pins")->body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("label"), "rack 4");
  EXPECT_EQ(list[0].at("uses"), 3);
  EXPECT_EQ(list[0].at("createdBy"), "alice");
  EXPECT_EQ(list[0].dump().find(pin), std::string::npos) << "a listing shows the PIN again";

  EXPECT_EQ(Post("/api/pins/" + std::to_string(p.at("id").get<int>()) + "/revoke", json::object())->status, 200);
  // A name not used before, so the refusal can only come from the revoked PIN and not from a
  // clash.
  EXPECT_EQ(Enrol("web3", pin), 403);
  EXPECT_EQ(Post("/api/pins/999/revoke", json::object())->status, 404);

  // The creation time is an argument, so a PIN that ran out long ago can be made without waiting.
  auto expired = wardix::CreatePin(Store().get(), "old", 60, "test", Now() - 3600);
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(Enrol("web4", expired.value.pin), 403);
  // Too small, of the wrong type, too large and absent.
  for (json bad : {json{{"hours", 0}}, json{{"hours", "2"}}, json{{"hours", 100000}}, json::object()})
    EXPECT_EQ(Post("/api/pins", bad)->status, 400) << bad.dump();
}

TEST_P(OperatorApi, ArmingReachesTheNextSignedPollAnswer) {
  LogIn();
  for (const char* n : {"web1", "web2"})
    ASSERT_TRUE(wardix::EnrollAgent(Store().get(), n, "Debian", std::string(60, 'K'), Now()).ok());
  EXPECT_EQ(Post("/api/agents/arm", {{"name", "web1"}})->status, 200);
  EXPECT_EQ(PollWord("web1"), "Armed");
  // Checked before arm-all, to show that arming one agent leaves the others as they were.
  EXPECT_EQ(PollWord("web2"), "Disarmed");
  EXPECT_EQ(Post("/api/agents/arm", {{"name", "nobody"}})->status, 404);
  EXPECT_EQ(Post("/api/agents/arm-all", json::object())->status, 200);
  EXPECT_EQ(PollWord("web2"), "Armed");
  EXPECT_EQ(Post("/api/agents/disarm-all", json::object())->status, 200);
  EXPECT_EQ(PollWord("web1"), "Disarmed");
  EXPECT_EQ(PollWord("web2"), "Disarmed");
  json agents = json::parse(Get("/api/agents")->body);
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].at("name"), "web1");
  EXPECT_TRUE(agents[0].at("lastPost").is_null()) << "polls answered above are no sign of life";
  EXPECT_EQ(agents[0].at("armed"), false);
}

TEST_P(OperatorApi, IncidentPagesFiltersAndEvidence) {
  LogIn();
  std::int64_t t0 = Now() - 1000;
  // Row i gets id i + 1. Even i belong to db1, ids 1, 3, 5 and 7, and multiples of 3 are Ptrace
  // attempts, ids 1, 4 and 7. The filter table below rests on this, so the two must change
  // together.
  for (int i = 0; i < 7; ++i)
    StoreIncident(i % 2 ? "web1" : "db1", i % 3 ? "Command Execution" : "Ptrace Attempt",
                  "/opt/tool" + std::to_string(i), t0 + i * 10);
  std::string bytes;
  std::mt19937 rng(3);
  // The fixed seed gives the same bytes on every run, zero and high bytes included. 5000 is 3 *
  // 1666 + 2, so the padded tail is exercised too.
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>(rng()));
  StoreIncident("web1", "Command Execution", "<script>alert(1)</script>", t0 + 100, B64(bytes));

  // Pages of 3 going back by id cover every row once, newest first.
  std::vector<std::int64_t> seen;
  std::string before;
  // The guard ends the loop should next never become null; a correct run needs three pages, with
  // 3, 3 and 2 rows.
  for (int guard = 0; guard < 10; ++guard) {
    json page = json::parse(Get("/api/incidents?limit=3" + (before.empty() ? "" : "&before=" + before))->body);
    for (auto& r : page.at("rows")) seen.push_back(r.at("id"));
    if (page.at("next").is_null()) break;
    before = std::to_string(page.at("next").get<std::int64_t>());
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{8, 7, 6, 5, 4, 3, 2, 1}));

  // The window from t0 + 20 to t0 + 50 shows that the start is included and the end is not: id 6
  // was received at exactly t0 + 50 and is not expected.
  struct Filter {
    std::string query;
    std::set<std::int64_t> ids;
  } filters[] = {
      {"agent=db1", {1, 3, 5, 7}},
      {"title=Ptrace%20Attempt", {1, 4, 7}},
      {"agent=web1&title=Command%20Execution", {2, 6, 8}},
      {"q=tool3", {4}},
      {"from=" + std::to_string(t0 + 20) + "&to=" + std::to_string(t0 + 50), {3, 4, 5}},
      {"q=%25", {}},                                  // a literal %, not a wildcard
      {"q=%27%20OR%20%271%27%3D%271", {}},            // ' OR '1'='1
      {"agent=x%27%3B%20DROP%20TABLE%20incidents%3B--", {}},
      {"title=Ptrace%27)%20OR%20(%271%27%3D%271", {}},
      // A NUL byte is a character to look for like any other, on either store.
      {"q=tool%003", {}},
      {"agent=db1%00", {}},
  };
  for (const auto& f : filters) {
    // Odd input must still answer 200 with no rows, which shows that it was compared as a plain
    // value instead of changing the query.
    auto r = Get("/api/incidents?" + f.query);
    ASSERT_EQ(r->status, 200) << f.query << r->body;
    std::set<std::int64_t> got;
    json page = json::parse(r->body);
    for (auto& row : page.at("rows")) got.insert(row.at("id").get<std::int64_t>());
    EXPECT_EQ(got, f.ids) << f.query;
  }
  // The accepted limits run from 1 to 500. Numbers must be plain digits, so 1e9 is refused rather
  // than read as 1.
  for (const char* bad : {"limit=0", "limit=501", "before=abc", "from=1e9"})
    EXPECT_EQ(Get(std::string("/api/incidents?") + bad)->status, 400) << bad;
  // A filter the view does not have is an error; ignoring it would return more rows than were
  // asked for.
  EXPECT_EQ(Get("/api/commands?title=x")->status, 400);

  json detail = json::parse(Get("/api/incidents/8")->body);
  EXPECT_EQ(detail.at("command"), "<script>alert(1)</script>");  // kept as text; the page sets it as text
  EXPECT_EQ(detail.at("binstring"), B64(bytes));
  EXPECT_EQ(Get("/api/incidents/99")->status, 404);

  auto ev = Get("/api/incidents/8/evidence/binstring");
  ASSERT_EQ(ev->status, 200) << ev->body;
  // The detail view gives the base64 as stored while this route gives the decoded bytes. The
  // headers checked next make a browser save them instead of displaying them.
  EXPECT_EQ(ev->body, bytes);
  EXPECT_EQ(ev->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_NE(ev->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
  EXPECT_EQ(Get("/api/incidents/8/evidence/modulestring")->status, 404);  // empty
  EXPECT_EQ(Get("/api/incidents/8/evidence/command")->status, 404);       // not evidence

  json overview = json::parse(Get("/api/overview")->body);
  std::map<std::string, int> byTitle;
  for (auto& r : overview.at("byTitle")) byTitle[r.at("title")] = r.at("count");
  // Four of the seven small incidents plus the one with evidence make 5; ids 1, 4 and 7 make 3.
  EXPECT_EQ(byTitle, (std::map<std::string, int>{{"Command Execution", 5}, {"Ptrace Attempt", 3}}));
}

INSTANTIATE_TEST_SUITE_P(Stores, OperatorApi,
                         ::testing::Values(wardix::StoreKind::Sqlite, wardix::StoreKind::Postgres),
                         wardix_test::StoreLabel);

TEST(PasswordHash, SaltedAndVerified) {
  std::string a = wardix::HashPassword("same password");
  // VerifyPassword gets only the password and the stored text, so the salt that makes these two
  // differ must be kept inside that text.
  std::string b = wardix::HashPassword("same password");
  EXPECT_NE(a, b) << "no salt";
  EXPECT_EQ(a.rfind("scrypt$", 0), 0u);
  EXPECT_TRUE(wardix::VerifyPassword("same password", a));
  EXPECT_FALSE(wardix::VerifyPassword("same passworD", a));
  EXPECT_FALSE(wardix::VerifyPassword("", a));
  // Damaged or foreign entries must come out as a plain refusal, neither matching nor throwing.
  for (const char* broken : {"", "scrypt$", "scrypt$0$8$1$AAAA$AAAA", "bcrypt$x", "scrypt$16384$8$1$!!!!$AAAA"})
    EXPECT_FALSE(wardix::VerifyPassword("same password", broken)) << broken;
}

}  // namespace
