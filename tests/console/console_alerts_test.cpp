// Alerts leave the console for a webhook and for syslog: checked against real
// receivers on loopback, with agents posting signed records as they do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/fd.h"
#include "common/hmac.h"
#include "console/alerts.h"
#include "console/server.h"
#include "console/sql.h"
#include "console/store.h"
#include "console_test_util.h"
#include "store_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using wardix::StoreKind;

// Drives an in-process console from the agent's side over HTTP and compares what arrives at the
// other end with what was posted. A test takes settings from the AlertsTest fixture, adds a
// webhook or syslog target, starts a console, calls Enrol before the first record is posted, and
// then waits on the receiving side. Receiver runs on its own threads, so its counters and records
// are shared with the test under a mutex. The webhook tests sleep through several polls after the
// expected count is reached, so that a delivery too many still shows up. The settings test at the
// end only parses files and starts no console.
constexpr const char* kPin = "pin-7f3Q";
// Handed over in Enrol and used again as the HMAC key in Post; both have to use the same value or
// the console has no way to match the signature.
const std::string kKey(100, 'K');
// Used by both the console's settings and Receiver's own signature check. It is distinctive enough
// that finding it in the captured log can only mean it was written there.
const std::string kSecret = "s3cret-for-the-webhook-XYZ";

const std::vector<std::string> kIncidentKeys = {
    "agent", "time", "command", "parcommand", "preload", "audit", "pid", "parpid", "username", "preloadstring",
    "modulestring", "auditstring", "binstring", "integrity", "modulepath", "filetouched", "dirfile", "libloaded",
    "name", "uuid"};
const std::vector<std::string> kCommandKeys = {"agent", "time", "command", "parcommand", "pid", "parpid",
                                               "username", "uuid"};

// A signed record body as the agent sends it; values given by key, the rest
// made unique by the uuid so no two rows look like a resend of each other.
std::string Body(const std::vector<std::string>& keys, const std::string& uuid,
                 const std::map<std::string, std::string>& values) {
  // ordered_json keeps insertion order, where plain json would sort the keys, so the body lists
  // its fields in the order of keys.
  nlohmann::ordered_json ordered;
  for (const std::string& k : keys) {
    // With uuid "u-1" the key "command" gets "command-u-1"; the webhook test rebuilds that value
    // to check that the field arrived unchanged.
    std::string v = k + "-" + uuid;
    if (k == "agent") v = "web1";
    if (k == "time") v = "1700000000";
    if (k == "uuid") v = uuid;
    // Looked up last, so a caller can replace even agent, time or uuid. An entry in values whose
    // key is not in keys is ignored.
    if (auto it = values.find(k); it != values.end()) v = it->second;
    ordered[k] = v;
  }
  return ordered.dump();
}

// The time spent inside done counts against limit but is not interrupted, so a done that reads a
// socket can overrun it a little. done may also gather data as a side effect; the syslog test
// relies on being called again until it has enough.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One more look after the deadline, as the condition may have come true during the last sleep.
  return done();
}

// A webhook receiver: answers the scripted statuses first, then 200, and
// keeps the records of every request it answered 2xx.
struct Receiver {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Guards everything the handler writes: records, requests, badSignatures and contentTypes.
  // script is filled in before Start and only read afterwards.
  std::mutex mu;
  // Single records, taken out of the request bodies in order of arrival; the tests that compare
  // order depend on that.
  std::vector<json> records;
  std::vector<int> script;  // statuses of the first requests
  // Counts refused requests too, and doubles as the index into script.
  int requests = 0;
  int badSignatures = 0;
  std::vector<std::string> contentTypes;

  // Only registers the handler. Nothing listens on the port until Start, which lets a test
  // configure the console with this address while the receiver is still down.
  explicit Receiver(int p) : port(p) {
    server.Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      // Held for the whole handler, so that requests are handled one at a time and the script
      // position and the record order stay consistent.
      std::lock_guard<std::mutex> lock(mu);
      // With four scripted statuses, requests 0 to 3 get those and request 4 is the first to get
      // 200.
      int status = requests < static_cast<int>(script.size()) ? script[static_cast<std::size_t>(requests)] : 200;
      ++requests;
      contentTypes.push_back(req.get_header_value("Content-Type"));
      // The signature covers the raw bytes of the body, so it is recomputed from req.body before
      // any parsing; JSON written out again need not have the same bytes.
      if (req.get_header_value("X-Wardix-Signature") != "sha256=" + dorvane::HmacHex(kSecret, req.body)) {
        ++badSignatures;
        // Overrides the scripted status. The records of a badly signed request are not kept, so a
        // test waiting for them fails instead of passing unnoticed.
        status = 401;
      }
      res.status = status;
      // Integer division leaves the class of the status: 200 / 100 is 2, 429 / 100 is 4.
      if (status / 100 != 2) return;
      json body = json::parse(req.body);
      // One request may carry several records, so Count speaks of records and says nothing about
      // the number of requests.
      for (auto& r : body) records.push_back(r);
    });
  }
  void Start() {
    // Binding happens on the calling thread, where a port already taken is reported as a test
    // failure. ASSERT_TRUE leaves only this method, not the test that called it.
    ASSERT_TRUE(server.bind_to_port("127.0.0.1", port));
    // After a successful bind, Start returns only once the server loop runs, so a Stop that
    // follows closely cannot overtake it.
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  void Stop() {
    server.stop();
    // A thread that was never started or is already joined is not joinable, so Stop may be called
    // twice or on a receiver that never listened. The destructor needs this: destroying a
    // std::thread that is still joinable ends the process.
    if (thread.joinable()) thread.join();
  }
  ~Receiver() { Stop(); }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return records.size();
  }
  // Returns a copy, which the test can walk through without holding the lock while the server goes
  // on receiving.
  std::vector<json> Records() {
    std::lock_guard<std::mutex> lock(mu);
    return records;
  }
};

// Each TEST_P below runs once per store kind. Consoles are locals of the test bodies, so they are
// gone before the fixture's members are destroyed.
class AlertsTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  wardix_test::TempDir dir;
  wardix::Settings base;
  // Picked up front because the webhook URL must be known to the console before, or even without,
  // a receiver listening there.
  int hookPort = wardix_test::FreePort();
  // Counts over the whole test and not per console, so uuids stay distinct across restarts and
  // between two consoles on one store.
  int uuidCounter = 0;

  void SetUp() override {
    wardix::Settings s;
    // Port 0 lets the system choose. Clients read the real one from Console::port, which also
    // allows two consoles at the same time.
    s.port = 0;
    s.pin = kPin;
    // Short intervals keep the tests quick: a sleep of 600ms covers about six polls.
    s.alerts.poll = 100ms;
    s.alerts.retryMax = 1s;
    auto on = wardix_test::OnStore(s, GetParam(), dir);
    ASSERT_TRUE(on.ok()) << on.error;
    base = on.value;
  }

  // Works on a copy, so base stays without a sink and can still start a console that forwards
  // nothing on the same store.
  wardix::Settings WithWebhook() const {
    wardix::Settings s = base;
    s.alerts.webhookUrl = "http://127.0.0.1:" + std::to_string(hookPort) + "/hook";
    s.alerts.webhookSecret = kSecret;
    return s;
  }

  std::unique_ptr<wardix::Console> Start(const wardix::Settings& s) {
    auto r = wardix::StartConsole(s);
    // Only an EXPECT, since ASSERT cannot be used in a function that returns a value. Callers
    // therefore check the pointer themselves before using it.
    EXPECT_TRUE(r.ok()) << r.error;
    return std::move(r.value);
  }

  int Post(wardix::Console& c, const std::string& path, const std::string& body) {
    httplib::Client client("127.0.0.1", c.port);
    client.set_read_timeout(30, 0);
    // Signs exactly the bytes that are sent; a change to body after this point would invalidate
    // the signature.
    httplib::Headers h{{"Signature", dorvane::HmacHex(kKey, body)}};
    auto res = client.Post(path.c_str(), h, body, "application/json");
    // -1 stands for no answer at all, so a comparison with 201 fails plainly instead of
    // dereferencing an empty result.
    return res ? res->status : -1;
  }

  // Has to succeed before any Post, because it gives the console the key those records are signed
  // with. The name matches the agent in Body. The enrolment is kept in the store, so a restarted
  // or second console on it needs no further call.
  void Enrol(wardix::Console& c) {
    httplib::Client client("127.0.0.1", c.port);
    auto res = client.Post("/sondas/enroll", httplib::Params{{"agent", "web1"}, {"apikey", kKey}, {"pin", kPin}, {"so", "Debian 12"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201);
  }

  // Posts an incident titled title; its uuid is returned.
  std::string Incident(wardix::Console& c, const std::string& title,
                       std::map<std::string, std::string> extra = {}) {
    std::string uuid = "u-" + std::to_string(++uuidCounter);
    // Set after the caller's values, so title wins over a "name" passed in extra.
    extra["name"] = title;
    EXPECT_EQ(Post(c, "/sondas/insertinci", Body(kIncidentKeys, uuid, extra)), 201);
    return uuid;
  }
};

std::vector<std::string> Titles(const std::vector<json>& records) {
  std::vector<std::string> out;
  for (const json& r : records) out.push_back(r.value("name", "<none>"));
  return out;
}

// ------------------------------------------------------------------ webhook

TEST_P(AlertsTest, WebhookGetsEachIncidentSignedWithoutEvidence) {
  // Declared before the console and so destroyed after it: the console has stopped by the time its
  // receiver goes away.
  Receiver hook(hookPort);
  hook.Start();
  auto console = Start(WithWebhook());
  ASSERT_TRUE(console);
  Enrol(*console);
  const std::string u1 = Incident(*console, "Binary modified", {{"binstring", "QUJD"}});
  // Posted between the two incidents on purpose. When the second incident has arrived, a missing
  // command cannot be explained by its still being on the way.
  EXPECT_EQ(Post(*console, "/sondas/insertcommands", Body(kCommandKeys, "c-1", {})), 201);
  const std::string u2 = Incident(*console, "Kill of the agent refused");
  // Waits for at least two, not exactly two, so that a surplus record ends the wait at once and is
  // caught by the exact comparison below.
  ASSERT_TRUE(WaitUntil([&] { return hook.Count() >= 2; }, 20s)) << hook.Count();
  std::this_thread::sleep_for(600ms);  // several polls: nothing else may come

  auto records = hook.Records();
  ASSERT_EQ(records.size(), 2u) << "commands are not forwarded unless configured";
  EXPECT_EQ(Titles(records), (std::vector<std::string>{"Binary modified", "Kill of the agent refused"}));
  EXPECT_EQ(records[0]["kind"], "incident");
  EXPECT_EQ(records[0]["uuid"], u1);
  EXPECT_EQ(records[1]["uuid"], u2);
  EXPECT_EQ(records[0]["agent"], "web1");
  EXPECT_EQ(records[0]["command"], "command-" + u1);
  EXPECT_LT(records[0]["id"].get<std::int64_t>(), records[1]["id"].get<std::int64_t>());
  EXPECT_FALSE(records[0].contains("binstring")) << "evidence stays at the console";
  // The receiver is still running, so its plain fields are read under its lock.
  std::lock_guard<std::mutex> lock(hook.mu);
  EXPECT_EQ(hook.badSignatures, 0);
  EXPECT_EQ(hook.contentTypes.at(0), "application/json");
}

TEST_P(AlertsTest, KindsSelectWhatIsForwarded) {
  Receiver hook(hookPort);
  hook.Start();
  wardix::Settings s = WithWebhook();
  s.alerts.kinds = {wardix::RecordKind::Incident, wardix::RecordKind::Command};
  auto console = Start(s);
  ASSERT_TRUE(console);
  Enrol(*console);
  Incident(*console, "t1");
  EXPECT_EQ(Post(*console, "/sondas/insertcommands", Body(kCommandKeys, "c-1", {})), 201);
  // A third kind that is not selected. The 201 shows that the console accepted it, so its absence
  // at the hook comes from the choice of kinds.
  EXPECT_EQ(Post(*console, "/sondas/tcpudp",
                 Body({"agent", "time", "remoteaddr", "protocol", "remoteport", "command", "uuid"}, "n-1", {})),
            201);
  ASSERT_TRUE(WaitUntil([&] { return hook.Count() >= 2; }, 20s));
  std::this_thread::sleep_for(600ms);
  // A multiset leaves the order between the two kinds open but still notices a record delivered
  // twice.
  std::multiset<std::string> kinds;
  for (const json& r : hook.Records()) kinds.insert(r["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::multiset<std::string>{"command", "incident"}));
}

// The receiver is down while incidents arrive and the console restarts; once
// up it gets every incident once, in order, and a further restart resends
// nothing it acknowledged. The log says why delivery waits, never the secret.
TEST_P(AlertsTest, ReceiverDownThenUpGetsEverythingOnceAcrossRestarts) {
  Receiver hook(hookPort);
  // Starts before the first console and is read after the last one has gone, so the searches below
  // cover everything all three consoles logged.
  testing::internal::CaptureStderr();
  std::vector<std::string> want;
  {
    auto console = Start(WithWebhook());
    ASSERT_TRUE(console);
    Enrol(*console);
    for (int i = 0; i < 5; ++i) want.push_back(Incident(*console, "before restart " + std::to_string(i)));
    // Nothing listens on the port yet, so these tries fail and the five incidents are left to the
    // next console.
    std::this_thread::sleep_for(1500ms);  // several failed tries
  }
  auto console = Start(WithWebhook());
  ASSERT_TRUE(console);
  for (int i = 0; i < 5; ++i) want.push_back(Incident(*console, "after restart " + std::to_string(i)));
  hook.Start();
  ASSERT_TRUE(WaitUntil([&] { return hook.Count() >= want.size(); }, 30s)) << hook.Count();
  want.push_back(Incident(*console, "while up"));
  ASSERT_TRUE(WaitUntil([&] { return hook.Count() >= want.size(); }, 20s)) << hook.Count();
  // The old console is gone before the new one starts, so the position reached can only come from
  // the store. Nothing new is posted after this; whatever arrives now would be a resend.
  console.reset();
  console = Start(WithWebhook());
  ASSERT_TRUE(console);
  std::this_thread::sleep_for(1500ms);
  console.reset();
  const std::string log = testing::internal::GetCapturedStderr();

  std::vector<std::string> got;
  for (const json& r : hook.Records()) got.push_back(r["uuid"]);
  // want holds 5 + 5 + 1 uuids. Comparing whole vectors catches loss, duplicates and a changed
  // order in one go.
  EXPECT_EQ(got, want) << "each incident exactly once, in the order stored";
  EXPECT_NE(log.find("alerts: webhook:"), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos) << "the secret was logged";
}

TEST_P(AlertsTest, AnswersOtherThan2xxAreRetried) {
  Receiver hook(hookPort);
  // Set before Start, while no other thread can read it. 404 is included because a client error
  // must be retried like a server error, not taken as final.
  hook.script = {500, 503, 429, 404};
  hook.Start();
  auto console = Start(WithWebhook());
  ASSERT_TRUE(console);
  Enrol(*console);
  const std::string u = Incident(*console, "refused write");
  ASSERT_TRUE(WaitUntil([&] { return hook.Count() >= 1; }, 30s));
  std::this_thread::sleep_for(600ms);
  auto records = hook.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["uuid"], u);
  std::lock_guard<std::mutex> lock(hook.mu);
  EXPECT_EQ(hook.requests, 5) << "four refusals, then the one accepted, then nothing";
}

TEST_P(AlertsTest, BacklogOverTheBoundSkipsTheOldestAndSaysSo) {
  Receiver hook(hookPort);
  wardix::Settings s = WithWebhook();
  // Seven incidents against a bound of 3 leave t5, t6 and t7 and skip 7 - 3 = 4.
  s.alerts.backlog = 3;
  testing::internal::CaptureStderr();
  auto console = Start(s);
  ASSERT_TRUE(console);
  Enrol(*console);
  for (int i = 1; i <= 7; ++i) Incident(*console, "t" + std::to_string(i));
  // If the receiver came up sooner, t1 could be delivered before the bound was applied.
  std::this_thread::sleep_for(1200ms);  // the bound is looked at about once a second
  hook.Start();
  ASSERT_TRUE(WaitUntil([&] { return hook.Count() >= 3; }, 20s));
  std::this_thread::sleep_for(600ms);
  console.reset();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Titles(hook.Records()), (std::vector<std::string>{"t5", "t6", "t7"}));
  // The bound may be looked at while the posts still arrive: the skips add up.
  int skipped = 0;
  const std::string line = "more than 3 incidents undelivered; skipped the ";
  // Adds up the number that follows each occurrence of the line; stoi stops at the first character
  // that is no digit. Two lines with 1 and 3 are as good as one with 4.
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
    skipped += std::stoi(log.substr(at + line.size()));
  }
  EXPECT_EQ(skipped, 4) << log;
}

// A new sink starts at the newest row, fixed while the console starts: an
// incident posted the moment StartConsole returns is forwarded, and one
// stored before the sink existed is not.
TEST_P(AlertsTest, ANewSinkStartsWhereTheConsoleStarted) {
  {
    auto plain = Start(base);
    ASSERT_TRUE(plain);
    Enrol(*plain);
    Incident(*plain, "before the sink");
  }
  Receiver hook(hookPort);
  hook.Start();
  auto console = Start(WithWebhook());
  ASSERT_TRUE(console);
  {
    // Looks into the store next to the running console, and before the next post, since a delivery
    // would move the cursor on.
    auto db = wardix::ConnectStore(wardix::StoreOf(console->settings));
    ASSERT_TRUE(db.ok()) << db.error;
    auto r = wardix::Run(db.value.get(), {"SELECT last_id FROM alert_cursors WHERE sink = 'webhook'"}, {});
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.value.table.rows.size(), 1u) << "the starting point exists before the first post";
    // 1 is the id of the one incident stored so far, so forwarding begins with the row after it.
    EXPECT_EQ(r.value.table.rows[0][0].i, 1);
  }
  Incident(*console, "after");
  ASSERT_TRUE(WaitUntil([&] { return hook.Count() >= 1; }, 20s));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Titles(hook.Records()), (std::vector<std::string>{"after"}));
}

// Two consoles on one store: one forwards at a time, and when it stops the
// other carries on from its cursor. Nothing is sent twice.
TEST_P(AlertsTest, OneConsoleForwardsPerSinkAndAnotherTakesOver) {
  Receiver hook(hookPort);
  hook.Start();
  auto a = Start(WithWebhook());
  ASSERT_TRUE(a);
  auto b = Start(WithWebhook());
  ASSERT_TRUE(b);
  Enrol(*a);
  std::vector<std::string> want;
  // Even numbers go to b and odd ones to a. Each post waits for its answer before the next is
  // sent, so want is also the order in which the rows were stored.
  for (int i = 0; i < 10; ++i) want.push_back(Incident(i % 2 ? *a : *b, "both " + std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] { return hook.Count() >= want.size(); }, 30s)) << hook.Count();
  // Whichever console was forwarding until now, from here on only b can, and it must go on without
  // a gap or a repeat.
  a.reset();
  for (int i = 0; i < 5; ++i) want.push_back(Incident(*b, "b alone " + std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] { return hook.Count() >= want.size(); }, 30s)) << hook.Count();
  std::this_thread::sleep_for(600ms);
  std::vector<std::string> got;
  for (const json& r : hook.Records()) got.push_back(r["uuid"]);
  EXPECT_EQ(got, want);
}

// ------------------------------------------------------------------ syslog

// A strict reading of RFC 5424: header fields, structured data with its
// escapes, the message. ok is false with why on any departure.
struct Syslog {
  bool ok = false;
  std::string why;
  int pri = -1;
  std::vector<std::string> header;  // version, timestamp, hostname, app, procid, msgid
  std::string sdId;
  // A name that comes twice keeps its last value, and names from all elements land here together;
  // sdElements has to be 1 for this to describe a single element.
  std::map<std::string, std::string> params;  // unescaped
  int sdElements = 0;
  std::string msg;
};

// i always points at the next unread byte, and each step either moves it on or returns through
// fail. What was read up to a failure stays in the result.
Syslog ParseSyslog(const std::string& s) {
  Syslog out;
  std::size_t i = 0;
  auto fail = [&](const std::string& why) {
    out.why = why + " at " + std::to_string(i);
    return out;
  };
  if (s.empty() || s[0] != '<') return fail("no PRI");
  std::size_t close = s.find('>');
  // At most three digits fit between the brackets: in "<132>" the '>' is at index 4.
  if (close == std::string::npos || close > 4) return fail("bad PRI");
  out.pri = std::stoi(s.substr(1, close - 1));
  i = close + 1;
  for (int f = 0; f < 6; ++f) {
    std::size_t sp = s.find(' ', i);
    // sp == i means an empty field, as two spaces in a row would give.
    if (sp == std::string::npos || sp == i) return fail("header field missing");
    std::string field = s.substr(i, sp - i);
    for (unsigned char c : field) {
      if (c < 33 || c > 126) return fail("header field not printable");
    }
    out.header.push_back(field);
    i = sp + 1;
  }
  // A lone '-' stands for no structured data and leaves sdElements at 0.
  if (i < s.size() && s[i] == '-') {
    ++i;
  } else {
    while (i < s.size() && s[i] == '[') {
      ++out.sdElements;
      ++i;
      std::size_t idEnd = s.find_first_of(" ]", i);
      if (idEnd == std::string::npos) return fail("SD-ID unterminated");
      out.sdId = s.substr(i, idEnd - i);
      i = idEnd;
      while (i < s.size() && s[i] == ' ') {
        ++i;
        std::size_t eq = s.find('=', i);
        // The opening quote must directly follow the '='.
        if (eq == std::string::npos || s.compare(eq, 2, "=\"") != 0) return fail("PARAM-NAME");
        std::string name = s.substr(i, eq - i);
        for (unsigned char c : name) {
          // The search for '=' may have run past the end of the element. A name that picked up a
          // quote, a bracket or a space on the way is refused here.
          if (c < 33 || c > 126 || c == '=' || c == ']' || c == '"' || c == ' ') return fail("PARAM-NAME char");
        }
        i = eq + 2;
        std::string value;
        while (true) {
          if (i >= s.size()) return fail("PARAM-VALUE unterminated");
          char c = s[i];
          if (c == '"') break;
          if (c == ']') return fail("unescaped ] in PARAM-VALUE");
          if (static_cast<unsigned char>(c) < 0x20) return fail("control character in PARAM-VALUE");
          // A backslash escapes only a quote, a backslash or a closing bracket. Before any other
          // character it is ordinary text and is kept, as RFC 5424 lays down.
          if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\' || s[i + 1] == ']')) {
            value += s[i + 1];
            // Steps over both characters at once, so an escaped quote is not mistaken for the end
            // of the value.
            i += 2;
            continue;
          }
          value += c;
          ++i;
        }
        ++i;  // closing quote
        out.params[name] = value;
      }
      if (i >= s.size() || s[i] != ']') return fail("SD-ELEMENT unterminated");
      ++i;
    }
    if (out.sdElements == 0) return fail("no structured data");
  }
  if (i < s.size()) {
    if (s[i] != ' ') return fail("no space before MSG");
    out.msg = s.substr(i + 1);
  }
  out.ok = true;
  return out;
}

// Agent-supplied text that would end the parameter, the element and the
// message if it went in raw.
const std::string kHostileTitle = "evil\"] [forged@1 a=\"b\\\" ]\n<13>1 2024-01-01T00:00:00Z h app - - - forged";

// A syslog receiver on a loopback port, or on a local socket at unixPath.
struct Listener {
  dorvane::UniqueFd fd;
  int port = 0;
  std::string path;
  explicit Listener(int type, const std::string& unixPath = "") : path(unixPath) {
    if (!unixPath.empty()) {
      fd.reset(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path, unixPath.c_str(), unixPath.size() + 1);
      EXPECT_EQ(::bind(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << unixPath;
    } else {
      fd.reset(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      // sin_port is still 0 here, so the kernel picks a free port, which getsockname then reads
      // back.
      EXPECT_EQ(::bind(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
    // From here on the kernel completes connections by itself, so the console can connect and send
    // before the test gets round to accept. Datagram sockets have no such step.
    if (type == SOCK_STREAM) ::listen(fd.fd, 4);
  }
};

// Bytes readable on fd until nothing arrives for quiet.
std::string ReadUntilQuiet(int fd, std::chrono::milliseconds quiet, std::chrono::seconds limit,
                           std::vector<std::string>* datagrams) {
  std::string all;
  auto end = std::chrono::steady_clock::now() + limit;
  // Until the first byte the loop waits up to limit; after it, a pause of quiet ends the reading.
  // With quiet at 300ms, data at 0 and 250ms is returned together, and data at 700ms is left for
  // the next call.
  bool any = false;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(any ? quiet.count() : 200));
    if (n <= 0) {
      if (any) break;
      continue;
    }
    // Larger than any UDP datagram, so recv does not cut one short.
    char buf[70000];
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    any = true;
    all.append(buf, static_cast<std::size_t>(got));
    // On a datagram socket one recv is one message. On a stream the pieces have no meaning, and
    // callers pass a null pointer.
    if (datagrams) datagrams->emplace_back(buf, static_cast<std::size_t>(got));
  }
  return all;
}

// type is what the listener opens and scheme goes into the setting. They are separate because a
// local socket occurs with both types.
struct SyslogCase {
  const char* what;
  int type;
  const char* scheme;           // "unix": a local socket
  std::size_t largest;          // what the sender keeps a message under; 0: no cut
};

// How many whole "LEN SP MSG" frames the start of stream holds.
std::size_t WholeFrames(const std::string& stream) {
  std::size_t n = 0, at = 0;
  for (;;) {
    std::size_t sp = stream.find(' ', at);
    if (sp == std::string::npos) return n;
    const std::size_t len = std::strtoul(stream.c_str() + at, nullptr, 10);
    // An incomplete last frame is not counted. In "5 hello3 ab" the first frame ends at 7; the
    // second would need 12 bytes of the 11 there are, so the result is 1.
    if (sp + 1 + len > stream.size()) return n;
    ++n;
    at = sp + 1 + len;
  }
}

TEST_P(AlertsTest, SyslogFramesAndEscapesHostileText) {
  // Longer than both limits in the table, so every bounded case has to cut, while TCP must carry
  // it whole.
  const std::string hugeCommand(10000, 'A');
  // A local socket may take datagrams (as /dev/log does) or a stream; the
  // sender finds out which when it connects.
  for (const SyslogCase& c : {SyslogCase{"UDP", SOCK_DGRAM, "udp", 2048}, SyslogCase{"TCP", SOCK_STREAM, "tcp", 0},
                              SyslogCase{"local datagram socket", SOCK_DGRAM, "unix", 8192},
                              SyslogCase{"local stream socket", SOCK_STREAM, "unix", 8192}}) {
    SCOPED_TRACE(c.what);
    // Every case gets its own directory and settings, so that incidents and cursors of the case
    // before play no part.
    wardix_test::TempDir caseDir;
    auto on = wardix_test::OnStore(base, GetParam(), caseDir);
    ASSERT_TRUE(on.ok()) << on.error;
    const bool local = std::string(c.scheme) == "unix";
    // Bound before the console starts, because the setting needs its port or path.
    Listener listener(c.type, local ? (caseDir.path / "log.sock").string() : "");
    wardix::Settings s = on.value;
    s.alerts.syslog = local ? "unix://" + listener.path
                            : std::string(c.scheme) + "://127.0.0.1:" + std::to_string(listener.port);
    auto console = Start(s);
    ASSERT_TRUE(console);
    Enrol(*console);
    const std::string u1 = Incident(*console, kHostileTitle);
    const std::string u2 = Incident(*console, "big", {{"command", hugeCommand}});

    std::vector<std::string> messages;
    if (c.type == SOCK_STREAM) {
      dorvane::UniqueFd conn;
      pollfd p{listener.fd.fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 20000), 1);
      conn.reset(::accept(listener.fd.fd, nullptr, nullptr));
      ASSERT_GE(conn.fd, 0);
      std::string stream;
      ASSERT_TRUE(WaitUntil(
          [&] {
            // Collects over several calls, as a frame may be split between reads.
            stream += ReadUntilQuiet(conn.fd, 300ms, 1s, nullptr);
            return WholeFrames(stream) >= 2;
          },
          20s));
      // Octet counting: "LEN SP MSG" frames, back to back, nothing between.
      std::size_t at = 0;
      // Unlike WholeFrames, this walk allows no remainder: the last frame has to end exactly where
      // the stream does.
      while (at < stream.size()) {
        std::size_t sp = stream.find(' ', at);
        ASSERT_NE(sp, std::string::npos);
        const std::string len = stream.substr(at, sp - at);
        ASSERT_FALSE(len.empty());
        ASSERT_EQ(len.find_first_not_of("0123456789"), std::string::npos) << len;
        ASSERT_NE(len[0], '0');
        const std::size_t n = std::stoul(len);
        ASSERT_LE(sp + 1 + n, stream.size()) << "frame cut short";
        messages.push_back(stream.substr(sp + 1, n));
        at = sp + 1 + n;
      }
    } else {
      ASSERT_TRUE(WaitUntil(
          [&] {
            ReadUntilQuiet(listener.fd.fd, 300ms, 1s, &messages);
            return messages.size() >= 2;
          },
          20s));
    }
    ASSERT_EQ(messages.size(), 2u);

    Syslog m = ParseSyslog(messages[0]);
    ASSERT_TRUE(m.ok) << m.why << "\n" << messages[0];
    // PRI is facility * 8 + severity, here 16 * 8 + 4 = 132.
    EXPECT_EQ(m.pri, 16 * 8 + 4) << "local0, warning";
    EXPECT_EQ(m.header[0], "1");
    // Twenty characters is the form 2024-01-01T00:00:00Z, whole seconds in UTC.
    EXPECT_EQ(m.header[1].size(), 20u) << m.header[1];
    EXPECT_EQ(m.header[1].back(), 'Z');
    EXPECT_EQ(m.header[3], "wardix-console");
    EXPECT_EQ(m.header[4], "-");
    EXPECT_EQ(m.header[5], "incident");
    EXPECT_EQ(m.sdElements, 1);
    EXPECT_EQ(m.sdId, "wardix@32473");
    EXPECT_EQ(m.params["agent"], "web1");
    EXPECT_EQ(m.params["uuid"], u1);
    std::string shownTitle = kHostileTitle;
    // A line break cannot stand in the parameter, so U+FFFD is expected in its place. The rest of
    // the title must come back unchanged once unescaped.
    shownTitle.replace(shownTitle.find('\n'), 1, "\xEF\xBF\xBD");
    EXPECT_EQ(m.params["title"], shownTitle);
    EXPECT_EQ(m.msg.find('\n'), std::string::npos);
    json msg = json::parse(m.msg, nullptr, false);
    ASSERT_FALSE(msg.is_discarded()) << m.msg;
    // JSON writes the line break as an escape, so the message stays on one line and still gives
    // back the original title.
    EXPECT_EQ(msg["name"], kHostileTitle) << "the message keeps the exact text";

    Syslog big = ParseSyslog(messages[1]);
    // Cutting must not touch the header or the structured data: the strict parse still passes and
    // the uuid is intact. The JSON is parsed only where nothing is cut.
    ASSERT_TRUE(big.ok) << big.why;
    EXPECT_EQ(big.params["uuid"], u2);
    if (c.largest > 0) {
      EXPECT_LE(messages[1].size(), c.largest) << "a message every receiver of its kind takes";
    } else {
      json whole = json::parse(big.msg, nullptr, false);
      ASSERT_FALSE(whole.is_discarded());
      EXPECT_EQ(whole["command"], hugeCommand);
    }
  }
}

// ---------------------------------------------------------------- settings

TEST(AlertSettings, ReadFromTheAlertsSection) {
  wardix_test::TempDir dir;
  const std::string head = "db = " + (dir.path / "c.db").string() + "\n[alerts]\n";
  auto load = [&](const std::string& body) {
    const std::string path = (dir.path / "console.ini").string();
    // The temporary stream is closed at the end of the statement, so LoadSettings reads the
    // complete file. Each call replaces the previous content.
    std::ofstream(path) << head << body;
    return wardix::LoadSettings(path, nullptr);
  };
  auto good = load("webhook_url = https://siem.example/hook\nwebhook_secret = " + kSecret +
                   "\nwebhook_timeout = 7\nsyslog = tcp://[::1]:6514\nkinds = incidents, connections\n"
                   "backlog = 500\nsyslog_facility = 4\n");
  ASSERT_TRUE(good.ok()) << good.error;
  const wardix::AlertSettings& a = good.value.alerts;
  EXPECT_EQ(a.webhookUrl, "https://siem.example/hook");
  EXPECT_EQ(a.webhookSecret, kSecret);
  EXPECT_EQ(a.webhookTimeout, 7s);
  EXPECT_EQ(a.syslog, "tcp://[::1]:6514");
  // The space after the comma is accepted, and the order of the list is kept.
  EXPECT_EQ(a.kinds, (std::vector<wardix::RecordKind>{wardix::RecordKind::Incident, wardix::RecordKind::Connection}));
  EXPECT_EQ(a.backlog, 500);
  EXPECT_EQ(a.syslogFacility, 4);

  struct Bad {
    const char* body;
    const char* says;
  };
  // Each text has a single mistake, and says is part of the error that belongs to it, so a case
  // cannot pass by being refused for another reason.
  for (const Bad& b : {
           Bad{"webhook = http://x/\n", "unknown setting \"webhook\" in [alerts]"},
           Bad{"webhook_url = ftp://x/\nwebhook_secret = 0123456789abcdef\n", "http:// or https://"},
           Bad{"webhook_url = http://x/\n", "webhook_secret, at least 16"},
           Bad{"webhook_url = http://x/\nwebhook_secret = short\n", "webhook_secret, at least 16"},
           Bad{"webhook_secret = 0123456789abcdef\n", "webhook_secret needs webhook_url"},
           Bad{"webhook_timeout = 0\n", "webhook_timeout must be a number from 1 to 20"},
           Bad{"syslog = udp://host\n", "syslog needs a port"},
           Bad{"syslog = udp://host:70000\n", "port from 1 to 65535"},
           Bad{"syslog = syslog.example:514\n", "udp://host:port"},
           Bad{"syslog = unix://dev/log\n", "absolute socket path"},
           Bad{"kinds = incidents,alerts\n", "kinds must list"},
           Bad{"backlog = -1\n", "backlog must be"},
       }) {
    SCOPED_TRACE(b.body);
    auto r = load(b.body);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error.find(b.says), std::string::npos) << r.error;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, AlertsTest, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         wardix_test::StoreLabel);

}  // namespace
