// What the console answers on every route, held fixed: status, Content-Type
// and body of each answer an agent or the operator's page reads. Agents in
// the field parse these bytes, so a change of HTTP machinery must not move
// any of them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "common/hmac.h"
#include "console/operators.h"
#include "console/server.h"
#include "console/store.h"
#include "console_test_util.h"

namespace {

using nlohmann::json;

// Starts a real console on a temporary store, sends it a fixed list of requests over loopback and
// compares each answer with a row of a table. Agent routes go first, because their enrolment and
// stored records are what the operator routes later read. A login between the two tables supplies
// the cookie and CSRF token for the second. Rows share one console and one database, so their
// order is part of the test: moving or removing a row can change the answers expected further
// down.
const std::string kKey(100, 'W');
constexpr const char* kPin = "pin-wire-7";
constexpr const char* kNonce = "12345678901234567";

// One request and the answer expected for it. Rows are filled by position, so a new field in the
// middle would shift the values in both tables.
struct Exchange {
  const char* what;
  const char* method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  // Used, like the body, only when the row is a POST; GET rows leave both empty.
  std::string contentType;  // of the request
  int status;
  // Empty means the answer must carry no Content-Type, since the client reads an absent header as
  // an empty string.
  std::string type;          // of the answer
  // A lone "*" accepts any non-empty body, but only in the operator loop; the agent rows would
  // compare it literally.
  std::string answer;        // the answer's body, times and tokens blanked
};

// Times and random tokens differ from run to run; everything else is kept.
// (Ten-digit numbers are times; runs of 24 or more hex digits are tokens.)
std::string Blank(const std::string& body) {
  // Length of the unbroken stretch from i whose characters satisfy pred, 0 if the first does not.
  auto run = [&](std::size_t i, auto pred) {
    std::size_t j = i;
    while (j < body.size() && pred(body[j])) ++j;
    return j - i;
  };
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  auto hex = [&](char ch) { return digit(ch) || (ch >= 'a' && ch <= 'f'); };
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    // A match may start only where a hex run starts. Without this, an 11-digit number would have
    // its first digit copied and the other ten taken for a time.
    const bool boundary = i == 0 || !hex(body[i - 1]);
    // Both runs must be exactly ten long: "1700000000," becomes "<time>,", while "1700000000ab" is
    // a 12-digit hex run and is copied unchanged.
    if (boundary && run(i, digit) == 10 && run(i, hex) == 10) {
      out += "<time>";
      i += 10;
    } else if (boundary && run(i, hex) >= 24) {
      i += run(i, hex);
      out += "<hex>";
    } else {
      out += body[i++];
    }
  }
  return out;
}

// Builds a record body with "web1" as agent, the given uuid, and the key plus "-v" for everything
// else, so "command" holds "command-v". The result is a string because the signature covers exact
// bytes: the same text has to be signed and sent.
std::string Record(const std::vector<std::string>& keys, const std::string& uuid) {
  json r = json::object();
  for (const auto& k : keys) r[k] = k == "agent" ? "web1" : k == "uuid" ? uuid : k + "-v";
  return r.dump();
}

class WireTest : public ::testing::Test {
 protected:
  // Declared before the console so that it is destroyed after it: the directory is removed only
  // once the console that uses the database is gone.
  wardix_test::TempDir dir;
  std::unique_ptr<wardix::Console> console;

  void SetUp() override {
    wardix::Settings s;
    // Port 0 lets the system pick a free port; the tests read the real one from console->port.
    s.port = 0;
    s.pin = kPin;
    s.db = (dir.path / "console.db").string();
    // Small enough that the 9000-byte row goes over it, while the ordinary records have to fit.
    s.maxBody = 8192;
    auto r = wardix::StartConsole(s);
    ASSERT_TRUE(r.ok()) << r.error;
    console = std::move(r.value);
    // The operator is added through a second connection to the same database while the console is
    // already running. A fatal failure here keeps the test body from running.
    auto db = wardix::ConnectStore(wardix::StoreOf(s));
    ASSERT_TRUE(db.ok()) << db.error;
    ASSERT_TRUE(wardix::AddOperator(db.value.get(), "alice", "correct horse battery",
                                    static_cast<std::int64_t>(std::time(nullptr)))
                    .ok());
  }
};

TEST_F(WireTest, EveryRouteAnswersAsBefore) {
  httplib::Client c("127.0.0.1", console->port);
  c.set_read_timeout(60, 0);
  const std::vector<std::string> cmdKeys = {"agent", "time", "command", "parcommand", "pid", "parpid",
                                            "username", "uuid"};
  const std::vector<std::string> tcpKeys = {"agent", "time", "remoteaddr", "protocol", "remoteport",
                                            "command", "uuid"};
  // Taken from the schema rather than listed, so a field added to incidents is filled in here too.
  std::vector<std::string> inciKeys;
  for (auto f : wardix::SchemaOf(wardix::RecordKind::Incident).fields) inciKeys.emplace_back(f);
  const std::string cmd = Record(cmdKeys, "u1"), tcp = Record(tcpKeys, "u2"), inci = Record(inciKeys, "u3");
  auto sig = [](const std::string& body) { return dorvane::HmacHex(kKey, body); };
  // Encoded by hand: "%20" is the space in "Debian 12", the form in which the agents row expects
  // it back. The key is all letters and needs no escaping.
  const std::string form = "agent=web1&apikey=" + kKey + "&pin=" + kPin + "&so=Debian%2012";
  const std::string formUrl = "application/x-www-form-urlencoded";
  const std::string text = "text/plain; charset=utf-8", js = "application/json";

  // Enrolment has to come first, since the signed rows and the poll of web1 depend on its key. The
  // repeated enrolment and the repeated command get their answers only because the same request
  // went just before them.
  std::vector<Exchange> agentSide = {
      {"enrol", "POST", "/sondas/enroll", {}, form, formUrl, 201, text, "enrolled\n"},
      {"enrol again", "POST", "/sondas/enroll", {}, form, formUrl, 409, text, "agent name is in use\n"},
      {"enrol with a wrong PIN", "POST", "/sondas/enroll", {}, "agent=x&apikey=k&pin=no&so=", formUrl, 403, text,
       "wrong enrolment PIN\n"},
      {"enrol without a field", "POST", "/sondas/enroll", {}, "agent=x&apikey=k&pin=no", formUrl, 400, text,
       "missing field so\n"},
      {"poll", "GET", "/sondas/action/web1", {{"Nonce", kNonce}}, "", "", 200, js,
       json{{"action", "Disarmed-" + dorvane::HmacHex(kKey, std::string(kNonce) + "Disarmed")}}.dump()},
      {"poll without a nonce", "GET", "/sondas/action/web1", {}, "", "", 400, text,
       "Nonce must be decimal digits\n"},
      // Answered like a known agent, under a secret of the console's, so the
      // answer does not tell which names exist.
      {"poll of an unknown agent", "GET", "/sondas/action/ghost", {{"Nonce", kNonce}}, "", "", 200, js,
       R"({"action":"Disarmed-<hex>"})"},
      {"command", "POST", "/sondas/insertcommands", {{"Signature", sig(cmd)}}, cmd, js, 201, text, "stored\n"},
      {"command again", "POST", "/sondas/insertcommands", {{"Signature", sig(cmd)}}, cmd, js, 201, text,
       "already stored\n"},
      {"connection", "POST", "/sondas/tcpudp", {{"Signature", sig(tcp)}}, tcp, js, 201, text, "stored\n"},
      {"incident", "POST", "/sondas/insertinci", {{"Signature", sig(inci)}}, inci, js, 201, text, "stored\n"},
      {"unsigned", "POST", "/sondas/insertcommands", {}, cmd, js, 401, text,
       "signature not valid for this agent\n"},
      // The agent's name is read before anything is parsed, so a body that is
      // not JSON fails for want of it.
      {"not JSON", "POST", "/sondas/tcpudp", {}, "{", js, 400, text, "missing \"agent\"\n"},
      {"no agent", "POST", "/sondas/tcpudp", {}, "{}", js, 400, text, "missing \"agent\"\n"},
      {"field missing", "POST", "/sondas/tcpudp", {{"Signature", sig(R"({"agent":"web1"})")}},
       R"({"agent":"web1"})", js, 400, text, "missing string \"time\"\n"},
      {"body over the cap", "POST", "/sondas/insertinci", {}, std::string(9000, 'x'), js, 413, "", ""},
      {"unknown path", "GET", "/sondas/nothing", {}, "", "", 404, "", ""},
      {"agent route with another method", "GET", "/sondas/enroll", {}, "", "", 404, "", ""},
  };

  // An ASSERT inside this lambda leaves only the lambda, so a request that fails outright is
  // reported and the remaining rows still run.
  auto run = [&](const Exchange& e) {
    SCOPED_TRACE(std::string(e.what) + ": " + e.method + " " + e.path);
    httplib::Result r = std::string(e.method) == "GET"
                            ? c.Get(e.path.c_str(), e.headers)
                            : c.Post(e.path.c_str(), e.headers, e.body, e.contentType.c_str());
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, e.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), e.type);
    // The received body is blanked only if the expected one has a placeholder. The poll of web1
    // therefore has its HMAC compared digit for digit, while the ghost's, made with a secret the
    // test does not have, is only checked for shape.
    if (e.answer.find("<time>") == std::string::npos && e.answer.find("<hex>") == std::string::npos) {
      EXPECT_EQ(r->body, e.answer);
    } else {
      EXPECT_EQ(Blank(r->body), e.answer);
    }
    // Also holds for the empty 404 and 413 answers, which must state a length of 0; an answer
    // without the header fails.
    EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size()));
    // Every answer, the agent's too, carries the page's hardening headers.
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"),
              "default-src 'self'; frame-ancestors 'none'; form-action 'self'");
  };
  for (const Exchange& e : agentSide) run(e);

  // Kept out of the tables because later rows need its cookie and token; without them the test
  // stops here.
  auto login = c.Post("/api/login", R"({"name":"alice","password":"correct horse battery"})", js.c_str());
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  EXPECT_EQ(Blank(login->body), R"({"csrf":"<hex>","operator":"alice","role":"admin"})");
  const std::string setCookie = login->get_header_value("Set-Cookie");
  // Cutting at the last '=' drops the value of Max-Age, so the lifetime is not held, but the
  // attributes and their order are.
  EXPECT_EQ(Blank(setCookie.substr(0, setCookie.rfind('='))), "wardix_session=<hex>; Path=/; HttpOnly; SameSite=Strict; Max-Age")
      << setCookie;
  // Only the name=value pair before the first ';' is sent back; the attributes are for the client.
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  const std::string csrf = json::parse(login->body).at("csrf");
  // With a, the session alone, reads succeed but arming is refused with 403; ac adds the token
  // that the changing requests carry.
  const httplib::Headers a = {{"Cookie", cookie}}, ac = {{"Cookie", cookie}, {"X-CSRF-Token", csrf}};
  // Keys stand in alphabetical order, as nlohmann::json writes them. That web1 is the only entry
  // also shows that polling ghost and the refused enrolments of x created no agent.
  const std::string agentJson =
      R"({"armed":false,"enrolled":<time>,"lastPost":<time>,"name":"web1","os":"Debian 12","rekeyUntil":null,)"
      R"("silent":false})";

  // The agents row needs web1 still disarmed, so it precedes arming; a pin is created before pin 1
  // is revoked; logout comes near the end so that the last row can show the same cookie being
  // refused.
  std::vector<Exchange> operatorSide = {
      {"page", "GET", "/", {}, "", "", 200, "text/html; charset=utf-8", "*"},
      {"script", "GET", "/app.js", {}, "", "", 200, "text/javascript; charset=utf-8", "*"},
      {"style", "GET", "/app.css", {}, "", "", 200, "text/css; charset=utf-8", "*"},
      {"wrong password", "POST", "/api/login", {}, R"({"name":"alice","password":"x"})", js, 401, js,
       R"({"error":"wrong name or password"})"},
      {"login as form", "POST", "/api/login", {}, "name=alice", formUrl, 415, js,
       R"({"error":"send application/json"})"},
      {"no session", "GET", "/api/agents", {}, "", "", 401, js, R"({"error":"login required"})"},
      {"session", "GET", "/api/session", a, "", "", 200, js, "*"},
      {"agents", "GET", "/api/agents", a, "", "", 200, js, "[" + agentJson + "]"},
      {"arm without CSRF", "POST", "/api/agents/arm", a, R"({"name":"web1"})", js, 403, js,
       R"({"error":"missing or wrong X-CSRF-Token"})"},
      {"arm", "POST", "/api/agents/arm", ac, R"({"name":"web1"})", js, 200, js, "*"},
      {"arm unknown", "POST", "/api/agents/arm", ac, R"({"name":"ghost"})", js, 404, js, "*"},
      {"disarm all", "POST", "/api/agents/disarm-all", ac, "{}", js, 200, js, "*"},
      {"pins", "GET", "/api/pins", a, "", "", 200, js, "*"},
      {"new pin", "POST", "/api/pins", ac, R"({"uses":1,"hours":1})", js, 201, js, "*"},
      {"revoke pin", "POST", "/api/pins/1/revoke", ac, "{}", js, 200, js, "*"},
      {"incidents", "GET", "/api/incidents", a, "", "", 200, js, "*"},
      {"commands", "GET", "/api/commands", a, "", "", 200, js, "*"},
      {"connections", "GET", "/api/connections", a, "", "", 200, js, "*"},
      {"one incident", "GET", "/api/incidents/1", a, "", "", 200, js, "*"},
      {"no such incident", "GET", "/api/incidents/99", a, "", "", 404, js, "*"},
      {"evidence not base64", "GET", "/api/incidents/1/evidence/binstring", a, "", "", 422, js,
       R"({"error":"stored evidence is not base64"})"},
      {"no such evidence", "GET", "/api/incidents/1/evidence/nothing", a, "", "", 404, js, "*"},
      {"overview", "GET", "/api/overview", a, "", "", 200, js, "*"},
      {"logout", "POST", "/api/logout", ac, "{}", js, 200, js, "*"},
      {"after logout", "GET", "/api/agents", a, "", "", 401, js, R"({"error":"login required"})"},
  };
  for (const Exchange& e : operatorSide) {
    if (e.answer == "*") {
      // Bodies the operator's features shape are held by their own tests;
      // here only that an answer of that type comes whole.
      SCOPED_TRACE(std::string(e.what) + ": " + e.method + " " + e.path);
      httplib::Result r = std::string(e.method) == "GET"
                              ? c.Get(e.path.c_str(), e.headers)
                              : c.Post(e.path.c_str(), e.headers, e.body, e.contentType.c_str());
      // Unlike in run, a failure here ends the whole test, because this code is in the test body
      // itself.
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, e.status);
      EXPECT_EQ(r->get_header_value("Content-Type"), e.type);
      EXPECT_FALSE(r->body.empty());
      EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size()));
      EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
      if (e.type == js) {
        // With exceptions turned off, parse returns a discarded value for malformed JSON, so a bad
        // body becomes a failed expectation that prints it.
        EXPECT_FALSE(json::parse(r->body, nullptr, false).is_discarded()) << r->body;
      }
      continue;
    }
    run(e);
  }
}

}  // namespace
