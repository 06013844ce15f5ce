// The console's HTTP side, exercised in-process the way the installer and the
// agent call it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/hmac.h"
#include "console/server.h"
#include "console/store.h"
#include "console_test_util.h"
#include "store_fixture.h"

namespace {

using namespace std::string_literals;
using wardix::RecordKind;
using wardix_test::Rows;
using wardix_test::TotalRecords;

// The near misses in the enrolment table, such as "pin-7f3" and "pin-7f3Qx", are spelled out by
// hand and must change along with this value.
constexpr const char* kPin = "pin-7f3Q";
// Long and distinctive, so a log line that leaked it would be found.
const std::string kKeyA(100, 'A');
const std::string kKeyB = "BkeyBkeyBkeyBkeyBkeyBkeyBkeyBkeyBkeyBkeyBkeyBkeyBkeyBkeyBkeyBkeyBkeyBkeyBkeyBkeyBkeyBkeyBkeyBkeyBkey";

// Whole seconds. Tests read it before and after a request and expect the stored time to lie
// between the two, ends included.
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Every test runs once per store kind, against a console started afresh in SetUp. Requests go
// through client, and results are then read through a separate store handle, so a test checks what
// was really stored and not just what the console answered.
class ConsoleTest : public ::testing::TestWithParam<wardix::StoreKind> {
 protected:
  // Members are destroyed in reverse order, so the directory goes last, after the client and the
  // console that may still have files open in it.
  wardix_test::TempDir dir;
  wardix::Settings base;

  void SetUp() override {
    wardix::Settings s;
    // Port 0 lets the system pick a free port; Start reads the real one back from the console.
    s.port = 0;
    s.pin = kPin;
    auto on = wardix_test::OnStore(s, GetParam(), dir);
    ASSERT_TRUE(on.ok()) << on.error;
    // Kept so that Store() and any restarted console reach the same store as the first one.
    base = on.value;
    Start(BaseSettings());
  }

  // Returns a copy: a test changes one field and passes it to Start, while base stays as SetUp
  // made it.
  wardix::Settings BaseSettings() const { return base; }

  // Also used for a restart with other settings on the same store. The old client and console are
  // gone before the new console starts. A failed start leaves client null, and the ASSERT returns
  // only from this method.
  void Start(const wardix::Settings& s) {
    client.reset();
    console.reset();
    auto r = wardix::StartConsole(s);
    ASSERT_TRUE(r.ok()) << r.error;
    console = std::move(r.value);
    client = std::make_unique<httplib::Client>("127.0.0.1", console->port);
    // An 8 MiB post under the sanitizers on a busy machine takes longer than
    // the client's default 5 s.
    client->set_read_timeout(60, 0);
    client->set_write_timeout(60, 0);
  }

  // EXPECT is used because ASSERT cannot return from a function that yields a value. Each call
  // opens a new handle of the test's own.
  wardix::Db Store() {
    auto r = wardix::ConnectStore(wardix::StoreOf(base));
    EXPECT_TRUE(r.ok()) << r.error;
    return std::move(r.value);
  }

  // Gives the HTTP status, or -1 when no answer came, so a broken connection shows up as a
  // mismatch instead of a null dereference.
  int Enrol(const httplib::Params& form) {
    auto res = client->Post("/sondas/enroll", form);
    return res ? res->status : -1;
  }

  int EnrolAgent(const std::string& name, const std::string& key) {
    return Enrol({{"agent", name}, {"apikey", key}, {"pin", kPin}, {"so", "Debian 12"}});
  }

  // The signature is sent just as given, right or wrong. A null pointer sends no header at all,
  // while an empty string sends the header with no value; both cases are tested.
  int PostSigned(const std::string& path, const std::string& body, const std::string* sig) {
    httplib::Headers h;
    if (sig) h.emplace("Signature", *sig);
    auto res = client->Post(path.c_str(), h, body, "application/json; charset=UTF-8");
    return res ? res->status : -1;
  }

  std::unique_ptr<wardix::Console> console;
  std::unique_ptr<httplib::Client> client;
};

// ---------------------------------------------------------------- enrolment

TEST_P(ConsoleTest, EnrolmentAnswersByPinAndFields) {
  // One row per request. The form is kept whole, so that a field can be missing as well as empty.
  struct Case {
    const char* what;
    httplib::Params form;
    int status;
  };
  // No agent name occurs twice, so a row cannot be refused because of an earlier one, and the
  // lookup after each request finds only what that request stored. Rows a1 and a2 share a key,
  // which is allowed.
  const std::vector<Case> cases = {
      {"right PIN", {{"agent", "a1"}, {"apikey", kKeyA}, {"pin", kPin}, {"so", "Debian 12"}}, 201},
      {"installer without --so sends it empty",
       {{"agent", "a2"}, {"apikey", kKeyA}, {"pin", kPin}, {"so", ""}}, 201},
      {"wrong PIN", {{"agent", "a3"}, {"apikey", kKeyA}, {"pin", "pin-7f3R"}, {"so", "x"}}, 403},
      {"PIN prefix", {{"agent", "a4"}, {"apikey", kKeyA}, {"pin", "pin-7f3"}, {"so", "x"}}, 403},
      {"PIN with more after it",
       {{"agent", "a5"}, {"apikey", kKeyA}, {"pin", "pin-7f3Qx"}, {"so", "x"}}, 403},
      {"empty PIN", {{"agent", "a6"}, {"apikey", kKeyA}, {"pin", ""}, {"so", "x"}}, 403},
      {"no agent field", {{"apikey", kKeyA}, {"pin", kPin}, {"so", "x"}}, 400},
      {"no apikey field", {{"agent", "a7"}, {"pin", kPin}, {"so", "x"}}, 400},
      {"no pin field", {{"agent", "a8"}, {"apikey", kKeyA}, {"so", "x"}}, 400},
      {"no so field", {{"agent", "a9"}, {"apikey", kKeyA}, {"pin", kPin}}, 400},
      {"empty agent name", {{"agent", ""}, {"apikey", kKeyA}, {"pin", kPin}, {"so", "x"}}, 400},
      {"line feed in name", {{"agent", "a\nb"}, {"apikey", kKeyA}, {"pin", kPin}, {"so", "x"}}, 400},
      {"empty key", {{"agent", "a10"}, {"apikey", ""}, {"pin", kPin}, {"so", "x"}}, 400},
      {"key with a blank", {{"agent", "a11"}, {"apikey", "ab cd"}, {"pin", kPin}, {"so", "x"}}, 400},
      {"oversized key",
       {{"agent", "a12"}, {"apikey", std::string(2000, 'k')}, {"pin", kPin}, {"so", "x"}}, 400},
      // A bad PIN is answered first, whatever else is wrong.
      {"wrong PIN and empty key", {{"agent", "a13"}, {"apikey", ""}, {"pin", "no"}, {"so", "x"}}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t before = Now();
    EXPECT_EQ(Enrol(c.form), c.status);
    const std::int64_t after = Now();
    auto name = c.form.find("agent");
    // A form without an agent field leaves no name to look up; the count after the loop covers
    // that row.
    if (name == c.form.end()) continue;
    auto db = Store();
    auto found = wardix::FindAgent(db.get(), name->second);
    ASSERT_TRUE(found.ok()) << found.error;
    // A refusal must leave nothing behind, so the name must be absent and not merely half filled
    // in.
    if (c.status != 201) {
      EXPECT_FALSE(found.value.has_value());
      continue;
    }
    ASSERT_TRUE(found.value.has_value());
    // Compared with the row's own field: "Debian 12" for a1, and an empty text for a2, which must
    // be accepted and kept as it is.
    EXPECT_EQ(found.value->os, c.form.find("so")->second);
    EXPECT_EQ(found.value->key, kKeyA);
    EXPECT_GE(found.value->enrolled, before);
    EXPECT_LE(found.value->enrolled, after);
    EXPECT_FALSE(found.value->armed) << "new agents start disarmed";
    EXPECT_FALSE(found.value->lastPost.has_value());
  }
  auto db = Store();
  auto all = wardix::ListAgents(db.get());
  ASSERT_TRUE(all.ok());
  // Just a1 and a2. The total also catches a refused row stored under another name, such as "a"
  // for the name with a line feed, which the lookups by exact name would miss.
  EXPECT_EQ(all.value.size(), 2u);
}

TEST_P(ConsoleTest, TakenNameIsRefusedAndKeepsItsKey) {
  ASSERT_EQ(EnrolAgent("web1", kKeyA), 201);
  // A different key is used on purpose: had the second request replaced the row, the lookup below
  // would find kKeyB.
  EXPECT_EQ(EnrolAgent("web1", kKeyB), 409);
  EXPECT_EQ(EnrolAgent("web2", kKeyB), 201) << "a taken name does not block others";
  auto db = Store();
  auto found = wardix::FindAgent(db.get(), "web1");
  ASSERT_TRUE(found.ok() && found.value);
  EXPECT_EQ(found.value->key, kKeyA);
}

TEST_P(ConsoleTest, WithoutConfiguredPinEveryEnrolmentIsRefused) {
  wardix::Settings s = BaseSettings();
  s.pin.clear();
  // SetUp has already started a console with a PIN, before the capture. Only the restart without
  // one is captured, so the warning must come from it.
  testing::internal::CaptureStderr();
  Start(s);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("no shared enrolment PIN set"), std::string::npos) << log;
  // The sent PIN equals the configured one, both being empty, and must still not match. The next
  // request sends the PIN that worked before the restart.
  EXPECT_EQ(Enrol({{"agent", "a"}, {"apikey", kKeyA}, {"pin", ""}, {"so", "x"}}), 403);
  EXPECT_EQ(Enrol({{"agent", "b"}, {"apikey", kKeyA}, {"pin", kPin}, {"so", "x"}}), 403);
  auto db = Store();
  auto all = wardix::ListAgents(db.get());
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all.value.empty());
}

// ------------------------------------------------------------ arming answer

class ActionTest : public ConsoleTest {
 protected:
  // The word the agent would accept: the reply's "action" checked the way the
  // agent's poll checks it. Empty when the reply is not a valid answer.
  std::string SignedWord(const std::string& path, const std::string& nonce,
                         const std::string& key) {
    // Every failure gives an empty text: no answer, a status other than 200, no dash, or a wrong
    // MAC. A test that expects "Armed" or "Disarmed" thus checks the signature as well.
    auto res = client->Get(path.c_str(), {{"Nonce", nonce}});
    if (!res || res->status != 200) return {};
    auto body = nlohmann::json::parse(res->body);
    const std::string action = body.at("action").get<std::string>();
    // The first dash ends the word. The MAC is then computed over nonce and word joined without a
    // separator, as in "12345678901234567Armed".
    auto dash = action.find('-');
    if (dash == std::string::npos) return {};
    const std::string word = action.substr(0, dash);
    if (action.substr(dash + 1) != dorvane::HmacHex(key, nonce + word)) return {};
    return word;
  }
};

TEST_P(ActionTest, AnswerIsSignedForTheNonceAndFollowsArming) {
  ASSERT_EQ(EnrolAgent("web1", kKeyA), 201);
  ASSERT_EQ(EnrolAgent("web2", kKeyB), 201);
  const std::string n1 = "12345678901234567", n2 = "76543210987654321";

  EXPECT_EQ(SignedWord("/sondas/action/web1", n1, kKeyA), "Disarmed");
  {
    auto db = Store();
    auto a = wardix::FindAgent(db.get(), "web1");
    ASSERT_TRUE(a.ok() && a.value);
    EXPECT_FALSE(a.value->lastPost.has_value()) << "a poll is not a sign of life: anyone may send one";
    // The flag is set in the store behind the running console's back. The next poll must show it,
    // so the console cannot answer from a state it read earlier.
    auto armed = wardix::SetArmed(db.get(), "web1", true);
    ASSERT_TRUE(armed.ok() && armed.value);
  }
  // The nonce is the one already answered with "Disarmed", so a reply remembered per path and
  // nonce would fail here.
  EXPECT_EQ(SignedWord("/sondas/action/web1", n1, kKeyA), "Armed");
  EXPECT_EQ(SignedWord("/sondas/action/web1", n2, kKeyA), "Armed");
  EXPECT_EQ(SignedWord("/sondas/action/web2", n2, kKeyB), "Disarmed") << "arming is per agent";
  {
    auto db = Store();
    ASSERT_TRUE(wardix::SetArmed(db.get(), "web1", false).value);
  }
  EXPECT_EQ(SignedWord("/sondas/action/web1", n2, kKeyA), "Disarmed");

  // The exact reply, so a MAC over anything but nonce digits + word fails.
  auto res = client->Get("/sondas/action/web1", {{"Nonce", n1}});
  ASSERT_TRUE(res);
  // The whole object is compared, so an extra member in the reply fails too.
  EXPECT_EQ(nlohmann::json::parse(res->body),
            nlohmann::json({{"action", "Disarmed-" + dorvane::HmacHex(kKeyA, n1 + "Disarmed")}}));
}

TEST_P(ActionTest, NameWithBlankAndSlashIsServed) {
  ASSERT_EQ(EnrolAgent("rack 1/web", kKeyA), 201);
  // %20 must be decoded, and the bare slash must not end the name: everything after
  // "/sondas/action/" is the agent.
  EXPECT_EQ(SignedWord("/sondas/action/rack%201/web", "10000000000000000", kKeyA), "Disarmed");
}

// A stranger's poll looks the same for a name that exists and one that does
// not, and its answer is signed with no agent's key.
TEST_P(ActionTest, UnknownNamesAnswerLikeKnownOnes) {
  ASSERT_EQ(EnrolAgent("web1", kKeyA), 201);
  const std::string nonce = "12345678901234567";
  auto known = client->Get("/sondas/action/web1", {{"Nonce", nonce}});
  ASSERT_TRUE(known);
  // The names differ from web1 entirely, by letter case, and by one more character, so a lookup
  // that ignores case or matches a prefix would be noticed.
  for (const char* path : {"/sondas/action/ghost", "/sondas/action/WEB1", "/sondas/action/web1x"}) {
    SCOPED_TRACE(path);
    auto res = client->Get(path, {{"Nonce", nonce}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, known->status);
    EXPECT_EQ(res->get_header_value("Content-Type"), known->get_header_value("Content-Type"));
    std::string action = nlohmann::json::parse(res->body).at("action");
    // "Disarmed-" is 9 characters and the hex MAC 64, so the text must be 73 long, just as for an
    // enrolled agent.
    ASSERT_EQ(action.size(), std::string("Disarmed-").size() + 64) << action;
    EXPECT_EQ(action.rfind("Disarmed-", 0), 0u);
    for (const std::string& key : {kKeyA, kKeyB}) {
      EXPECT_NE(action, "Disarmed-" + dorvane::HmacHex(key, nonce + "Disarmed"));
    }
  }
}

TEST_P(ActionTest, RefusesBadNonce) {
  ASSERT_EQ(EnrolAgent("web1", kKeyA), 201);
  struct Case {
    const char* what;
    const char* path;
    // No value means the header is left out; an empty text means it is sent with nothing in it.
    std::optional<std::string> nonce;
    int status;
  };
  const std::vector<Case> cases = {
      {"no Nonce", "/sondas/action/web1", std::nullopt, 400},
      {"empty Nonce", "/sondas/action/web1", "", 400},
      {"letters in Nonce", "/sondas/action/web1", "1234567890123456a", 400},
      {"signed Nonce", "/sondas/action/web1", "-12345", 400},
      {"blank in Nonce", "/sondas/action/web1", "123 456", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Headers h;
    if (c.nonce) h.emplace("Nonce", *c.nonce);
    auto res = client->Get(c.path, h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // A refusal must not carry an answer of any kind, signed or not.
    EXPECT_EQ(res->body.find("action"), std::string::npos);
  }
  auto db = Store();
  auto a = wardix::FindAgent(db.get(), "web1");
  ASSERT_TRUE(a.ok() && a.value);
  EXPECT_FALSE(a.value->lastPost.has_value()) << "polls are not recorded";
}

// ------------------------------------------------------------------ inserts

// The records as the agent sends them: keys in its order, values as JSON text.
struct Wire {
  // Selects the table that Rows reads back after a post to path.
  RecordKind kind;
  std::string path;
  // The order fixes the bytes of the body and so the signature. Each key is also expected as a
  // column of the same name.
  std::vector<std::string> keys;
};
// Tests use the positions: 0 is incidents, 1 commands, 2 connections. Only the connection has no
// pid and parpid, which matters for how resends are recognised.
const std::vector<Wire> kWires = {
    {RecordKind::Incident, "/sondas/insertinci",
     {"agent", "time", "command", "parcommand", "preload", "audit", "pid", "parpid", "username",
      "preloadstring", "modulestring", "auditstring", "binstring", "integrity", "modulepath",
      "filetouched", "dirfile", "libloaded", "name", "uuid"}},
    {RecordKind::Command, "/sondas/insertcommands",
     {"agent", "time", "command", "parcommand", "pid", "parpid", "username", "uuid"}},
    {RecordKind::Connection, "/sondas/tcpudp",
     {"agent", "time", "remoteaddr", "protocol", "remoteport", "command", "uuid"}},
};

// "command" as the agent's encoder writes a command line with markup
// characters, a NUL the kernel left in, quotes, and non-ASCII text both
// escaped and raw.
const std::string kTrickyJson =
    R"(x\u003cy\u0026z\u003e\u0000 \u00fc\u20ac\ud83d\ude00 ü \"q\" \\ \n\t)";
const std::string kTrickyValue = "x<y&z>\0 ü€😀 ü \"q\" \\ \n\t"s;

// Body and expected values are made together, so a test can sign the one and compare the store
// with the other.
struct Record {
  std::string body;                           // exactly as posted
  std::map<std::string, std::string> values;  // what must be stored
};

// Walks the keys in wire order and writes each as a JSON text. The result looks like
// {"agent":"web1","time":"1700000000",...} with a line feed at the end.
Record MakeRecord(const Wire& w, const std::string& agent, const std::string& uuid,
                  std::map<std::string, std::string> overrideJson = {}) {
  Record r;
  r.body = "{";
  for (const std::string& k : w.keys) {
    // The default is made from the key, "pid-value" for pid, so two columns swapped by mistake
    // would hold visibly wrong values.
    std::string json = k + "-value", value = json;
    if (k == "agent") json = value = agent;
    if (k == "uuid") json = value = uuid;
    if (k == "time") json = value = "1700000000";
    if (k == "command") json = kTrickyJson, value = kTrickyValue;
    // Comes last, so an override beats the special cases above. It serves both as JSON and as
    // expected value, without escaping: the two agree only for text that needs no escapes. The
    // same holds for agent and uuid.
    if (auto o = overrideJson.find(k); o != overrideJson.end()) json = value = o->second;
    // A size above 1 means that something follows the opening brace, so the first key gets no
    // comma before it.
    if (r.body.size() > 1) r.body += ",";
    r.body += "\"" + k + "\":\"" + json + "\"";
    r.values[k] = value;
  }
  // The line feed belongs to the signed bytes; a signature made without it is refused in a later
  // test.
  r.body += "}\n";
  return r;
}

TEST_P(ConsoleTest, SignedRecordsAreStoredFieldForField) {
  ASSERT_EQ(EnrolAgent("web1", kKeyA), 201);
  for (const Wire& w : kWires) {
    SCOPED_TRACE(w.path);
    const Record rec = MakeRecord(w, "web1", "uuid-" + w.path);
    const std::string sig = dorvane::HmacHex(kKeyA, rec.body);
    // Clock readings around the post bound the received time, which the console sets and the agent
    // does not send.
    const std::int64_t before = Now();
    ASSERT_EQ(PostSigned(w.path, rec.body, &sig), 201);
    const std::int64_t after = Now();

    auto db = Store();
    auto rows = Rows(db.get(), w.kind);
    ASSERT_EQ(rows.size(), 1u);
    auto row = rows[0];
    const std::int64_t received = std::stoll(row.at("received"));
    EXPECT_GE(received, before);
    EXPECT_LE(received, after);
    // received and id are not among the posted keys. With them removed the maps can be compared
    // whole, so a missing, extra or misplaced field fails.
    row.erase("received");
    row.erase("id");
    EXPECT_EQ(row, rec.values) << "every key, and nothing else, lands in its own column";
    EXPECT_EQ(row.at("command").size(), kTrickyValue.size()) << "NUL must not cut the value";
  }
}

TEST_P(ConsoleTest, WholeExecutableCopyIsTaken) {
  ASSERT_EQ(EnrolAgent("web1", kKeyA), 201);
  // 8u << 20 is 8388608 bytes in one field. The body is a little longer still, and the default
  // settings must let it through.
  const std::string bin(8u << 20, 'Q');
  const Record rec = MakeRecord(kWires[0], "web1", "big", {{"binstring", bin}});
  const std::string sig = dorvane::HmacHex(kKeyA, rec.body);
  ASSERT_EQ(PostSigned(kWires[0].path, rec.body, &sig), 201);
  auto db = Store();
  auto rows = Rows(db.get(), RecordKind::Incident);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("binstring"), bin);
}

TEST_P(ConsoleTest, BodyOverTheCapIsRefusedUnstored) {
  wardix::Settings s = BaseSettings();
  s.maxBody = 4096;
  // The agent is enrolled after this restart, by the limited console, whose cap of 4096 still has
  // to admit an enrolment form.
  Start(s);
  ASSERT_EQ(EnrolAgent("web1", kKeyA), 201);
  // The field alone has 5000 characters, more than the cap of 4096. The signature is right, so
  // size is the only reason to refuse.
  const Record rec = MakeRecord(kWires[0], "web1", "big", {{"binstring", std::string(5000, 'Q')}});
  const std::string sig = dorvane::HmacHex(kKeyA, rec.body);
  EXPECT_EQ(PostSigned(kWires[0].path, rec.body, &sig), 413);
  auto db = Store();
  EXPECT_EQ(TotalRecords(db.get()), 0u);
}

TEST_P(ConsoleTest, UnauthenticatedRecordsAreRefusedUnstored) {
  ASSERT_EQ(EnrolAgent("web1", kKeyA), 201);
  ASSERT_EQ(EnrolAgent("web2", kKeyB), 201);
  for (const Wire& w : kWires) {
    // rec and other differ only in uuid, so a signature moved between them fails only if it covers
    // the whole body.
    const Record rec = MakeRecord(w, "web1", "u1");
    const Record other = MakeRecord(w, "web1", "u2");
    const Record ghost = MakeRecord(w, "ghost", "u3");
    // The right digest with its letters in upper case: the signature is compared as text, not as
    // the number it stands for.
    std::string upper = dorvane::HmacHex(kKeyA, rec.body);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    struct Case {
      const char* what;
      const std::string& body;
      std::optional<std::string> sig;
    };
    const std::vector<Case> cases = {
        {"signature of another body", rec.body, dorvane::HmacHex(kKeyA, other.body)},
        {"signature without the final line feed", rec.body,
         dorvane::HmacHex(kKeyA, rec.body.substr(0, rec.body.size() - 1))},
        {"upper-case signature", rec.body, upper},
        {"another agent's key", rec.body, dorvane::HmacHex(kKeyB, rec.body)},
        {"no signature", rec.body, std::nullopt},
        {"empty signature", rec.body, ""},
        {"unknown agent", ghost.body, dorvane::HmacHex(kKeyA, ghost.body)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(w.path + ": " + c.what);
      // The status is the same for each reason, so a sender cannot tell an unknown agent from a
      // wrong signature.
      EXPECT_EQ(PostSigned(w.path, c.body, c.sig ? &*c.sig : nullptr), 401);
    }
  }
  auto db = Store();
  EXPECT_EQ(TotalRecords(db.get()), 0u);
}

TEST_P(ConsoleTest, MalformedRecordsAreRefusedUnstored) {
  ASSERT_EQ(EnrolAgent("web1", kKeyA), 201);
  const Wire& w = kWires[1];  // commands
  std::string noUuid = MakeRecord(w, "web1", "u1").body;
  // Takes out ,"uuid":"u1", 12 characters. As uuid is the last key of a command, the rest is still
  // valid JSON and only the field is missing.
  noUuid.erase(noUuid.find(",\"uuid\""), std::string(",\"uuid\":\"u1\"").size());
  std::string numericPid = MakeRecord(w, "web1", "u2").body;
  // The opening quote in the search text keeps it from matching inside "parpid-value". The 11
  // characters with both quotes become 42, so pid turns into a JSON number.
  numericPid.replace(numericPid.find("\"pid-value\""), 11, "42");
  // The array holds a complete record and is valid JSON, so it fails only because its top level is
  // not an object.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "agent=web1\n"},
      {"cut short", MakeRecord(w, "web1", "u3").body.substr(0, 40)},
      {"array", "[" + MakeRecord(w, "web1", "u4").body + "]"},
      {"no agent", "{\"uuid\":\"u5\"}\n"},
      {"agent not a string", "{\"agent\":7}\n"},
      {"no uuid", noUuid},
      {"pid as a number", numericPid},
  };
  for (const auto& [what, body] : cases) {
    SCOPED_TRACE(what);
    // Signed correctly, so only the shape can be at fault.
    const std::string sig = dorvane::HmacHex(kKeyA, body);
    // 400 and not 401, even where no agent can be read from the body and so no key can be looked
    // up.
    EXPECT_EQ(PostSigned(w.path, body, &sig), 400);
  }
  auto db = Store();
  EXPECT_EQ(TotalRecords(db.get()), 0u);
}

TEST_P(ConsoleTest, ReplayedPostIsTakenOnce) {
  ASSERT_EQ(EnrolAgent("web1", kKeyA), 201);
  const Record rec = MakeRecord(kWires[2], "web1", "same-uuid");
  const std::string sig = dorvane::HmacHex(kKeyA, rec.body);
  EXPECT_EQ(PostSigned(kWires[2].path, rec.body, &sig), 201);
  // The repeat also gets 201, since the agent posts a row until it sees that status; that nothing
  // was added shows in the count below.
  EXPECT_EQ(PostSigned(kWires[2].path, rec.body, &sig), 201);
  // The agent's own resend of a row comes under a new uuid and is stored.
  const Record again = MakeRecord(kWires[2], "web1", "new-uuid");
  const std::string sig2 = dorvane::HmacHex(kKeyA, again.body);
  EXPECT_EQ(PostSigned(kWires[2].path, again.body, &sig2), 201);
  auto db = Store();
  // Three posts, two rows: "same-uuid" once and "new-uuid" once. A connection carries no process
  // id, so equal fields under another uuid may be a second real connection.
  EXPECT_EQ(Rows(db.get(), RecordKind::Connection).size(), 2u);
  // Incidents and commands carry the process id and time: the same row under
  // a new uuid is the agent's resend after a lost answer, stored once.
  for (int w : {0, 1}) {
    for (const char* uuid : {"first", "resent"}) {
      const Record r = MakeRecord(kWires[w], "web1", uuid);
      const std::string sg = dorvane::HmacHex(kKeyA, r.body);
      EXPECT_EQ(PostSigned(kWires[w].path, r.body, &sg), 201) << kWires[w].path;
    }
  }
  EXPECT_EQ(Rows(db.get(), RecordKind::Incident).size(), 1u);
  EXPECT_EQ(Rows(db.get(), RecordKind::Command).size(), 1u);
}

TEST_P(ConsoleTest, ConcurrentAgentsAllGetThrough) {
  // 8 agents with 15 posts each make 120 records, which must all be in the store at the end.
  constexpr int kAgents = 8, kPosts = 15;
  for (int a = 0; a < kAgents; ++a) {
    // The number is appended to the key as well, so a post checked against another agent's key
    // would be refused.
    ASSERT_EQ(EnrolAgent("agent" + std::to_string(a), kKeyA + std::to_string(a)), 201);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int a = 0; a < kAgents; ++a) {
    threads.emplace_back([&, a] {
      httplib::Client c("127.0.0.1", console->port);
      const std::string name = "agent" + std::to_string(a), key = kKeyA + std::to_string(a);
      for (int i = 0; i < kPosts; ++i) {
        // The three kinds take turns, so each agent sends five of each and all three tables are
        // written at once.
        const Wire& w = kWires[static_cast<std::size_t>(i) % kWires.size()];
        // The time must differ per post. Posts 0 and 3 are both incidents and otherwise differ
        // only in uuid, so with one time the second would count as a resend and the total would
        // fall short of 120.
        const Record rec = MakeRecord(w, name, name + "-" + std::to_string(i),
                                      {{"time", std::to_string(1700000000 + i)}});
        auto res = c.Post(w.path.c_str(), {{"Signature", dorvane::HmacHex(key, rec.body)}},
                          rec.body, "application/json");
        // Threads only count failures; the check is made once, after the joins.
        if (!res || res->status != 201) ++failures;
        auto poll = c.Get(("/sondas/action/" + name).c_str(), {{"Nonce", "12345678901234567"}});
        if (!poll || poll->status != 200) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto db = Store();
  EXPECT_EQ(TotalRecords(db.get()), static_cast<std::size_t>(kAgents * kPosts));
}

// ---------------------------------------------------------------------- log

TEST_P(ConsoleTest, LogsOneLinePerRequestWithoutSecrets) {
  testing::internal::CaptureStderr();
  EnrolAgent("web1", kKeyA);
  client->Get("/sondas/action/web1", {{"Nonce", "12345678901234567"}});
  const Record rec = MakeRecord(kWires[1], "web1", "u1");
  const std::string sig = dorvane::HmacHex(kKeyA, rec.body);
  PostSigned(kWires[1].path, rec.body, &sig);
  PostSigned(kWires[1].path, rec.body, nullptr);
  // %0A decodes to a line feed, which must appear in the log as \n or it would split the entry
  // into two lines.
  client->Get("/sondas/action/x%0Ay", {{"Nonce", "1"}});
  // The raw literal puts the two characters \n into the JSON, so the console reads an agent name
  // with a real line feed. The signature belongs to another body, so 401 is due.
  const Record forged = MakeRecord(kWires[1], R"(a\nb)", "u2");
  PostSigned(kWires[1].path, forged.body, &sig);
  // The wrong PIN contains the right one, so a log that printed the rejected PIN would fail the
  // search for kPin below.
  Enrol({{"agent", "web9"}, {"apikey", kKeyB}, {"pin", "guess-" + std::string(kPin)}, {"so", ""}});
  console.reset();  // joins the server, so every line is written
  const std::string log = testing::internal::GetCapturedStderr();

  for (const char* line : {R"(POST "/sondas/enroll" 201 agent="web1")",
                           R"(GET "/sondas/action/web1" 200 agent="web1")",
                           R"(POST "/sondas/insertcommands" 201 agent="web1")",
                           R"(POST "/sondas/insertcommands" 401 agent="web1")",
                           R"(GET "/sondas/action/x\ny" 404 agent="")",
                           R"(POST "/sondas/insertcommands" 401 agent="a\nb")",
                           R"(POST "/sondas/enroll" 403 agent="web9")"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
  }
  // Seven requests were made above, so seven lines: one too many would mean a split entry, one too
  // few a request without a record.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 7) << log;
  EXPECT_EQ(log.find(kPin), std::string::npos);
  // Twenty characters are enough to catch a key that was logged in shortened form.
  EXPECT_EQ(log.find(kKeyA.substr(0, 20)), std::string::npos);
  EXPECT_EQ(log.find(kKeyB.substr(0, 20)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stores, ConsoleTest,
                         ::testing::Values(wardix::StoreKind::Sqlite, wardix::StoreKind::Postgres),
                         wardix_test::StoreLabel);
// ActionTest is a suite of its own and does not take over the instantiation of its base class.
// Without this its tests would not run.
INSTANTIATE_TEST_SUITE_P(Stores, ActionTest,
                         ::testing::Values(wardix::StoreKind::Sqlite, wardix::StoreKind::Postgres),
                         wardix_test::StoreLabel);

// ---------------------------------------------------------------------- TLS

TEST(ConsoleTls, ServesHttpsWithConfiguredCertificate) {
  // tools/setup.sh installs the openssl command; without it this check would
  // not run at all.
  ASSERT_EQ(std::system("command -v openssl >/dev/null 2>&1"), 0) << "no openssl command: run tools/setup.sh";
  wardix_test::TempDir dir;
  const std::string cert = (dir.path / "cert.pem").string(), key = (dir.path / "key.pem").string();
  // A self-signed certificate valid for one day. The address is in subjectAltName because the
  // client below connects by IP and checks it, and -nodes leaves the key without a passphrase, so
  // it can be loaded without a prompt.
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" +
      cert + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  wardix::Settings s;
  s.db = (dir.path / "console.db").string();
  s.port = 0;
  s.pin = kPin;
  s.tlsCert = cert;
  s.tlsKey = key;
  auto started = wardix::StartConsole(s);
  ASSERT_TRUE(started.ok()) << started.error;
  const int port = started.value->port;

  httplib::SSLClient tls("127.0.0.1", port);
  // The certificate signed itself, so it also serves as the authority to verify it against. With
  // verification on, an answer proves that the console presented this very certificate.
  tls.set_ca_cert_path(cert.c_str());
  tls.enable_server_certificate_verification(true);
  auto res = tls.Post("/sondas/enroll",
                      httplib::Params{{"agent", "web1"}, {"apikey", kKeyA}, {"pin", kPin}, {"so", ""}});
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 201);

  httplib::Client plain("127.0.0.1", port);
  auto refused = plain.Get("/sondas/action/web1", {{"Nonce", "1"}});
  // Either outcome will do: the connection fails because the server expects a TLS handshake, or an
  // error status comes back.
  EXPECT_TRUE(!refused || refused->status >= 400) << "plain HTTP must not be served";

  s.tlsKey = cert;  // a certificate is no private key
  // The first console is still running, so a fixed port could fail for being taken; with port 0
  // the bad key is the reason left.
  s.port = 0;
  EXPECT_FALSE(wardix::StartConsole(s).ok());
}

}  // namespace
