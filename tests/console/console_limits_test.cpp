// Abuse limits and an agent's life after enrolment: login and PIN throttles
// counted in the store, bounded limiter keys, unsigned posts that cost no
// parsing, removal, re-keying, trimmed names and the store file's mode.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/hmac.h"
#include "console/lifecycle.h"
#include "console/limits.h"
#include "console/operators.h"
#include "console/server.h"
#include "console/sql.h"
#include "console/store.h"
#include "console_test_util.h"
#include "store_fixture.h"

namespace {

using nlohmann::json;

// Shared by alice and bob, so a refusal with this password can only come from a limit, not from a
// wrong guess.
const std::string kPassword = "correct horse battery";
constexpr const char* kPin = "pin-7f3Q-limits";
// The two keys differ in every character and have the same length, so a test can tell from the
// stored key, or from which signature is accepted, whether a re-key took effect.
const std::string kKey(100, 'K');
const std::string kNewKey(100, 'N');
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Each test gets its own directory, store settings and running console. Tests drive the console
// over HTTP with Login and Enrol, and read or change its store directly through Store(). Members
// are destroyed in reverse order, so the console goes before the settings and the directory handed
// to OnStore.
class Limits : public ::testing::TestWithParam<wardix::StoreKind> {
 protected:
  wardix_test::TempDir dir;
  wardix::Settings settings;
  std::unique_ptr<wardix::Console> console;

  void SetUp() override {
    wardix::Settings base;
    // Port 0 takes any free port, and Client() reads the one in use from console->port. That is
    // also why a second console can be started from the same settings within one test.
    base.port = 0;
    base.pin = kPin;
    // Requests come from 127.0.0.1, which stands in for the load balancer:
    // X-Forwarded-For then names the client.
    base.limits.trustedProxies = {"127.0.0.1"};
    auto s = wardix_test::OnStore(base, GetParam(), dir);
    ASSERT_TRUE(s.ok()) << s.error;
    // Must be set before the first Store() call, which works out the store to open from these
    // settings.
    settings = s.value;
    console = Start(settings);
    ASSERT_TRUE(console);
    // Operators go straight into the store while the console is already running, so a login works
    // only if the console sees rows written over another connection. The temporary from Store()
    // lives until the end of the full expression, which keeps the raw pointer valid for the call.
    ASSERT_TRUE(wardix::AddOperator(Store().get(), "alice", kPassword, Now()).ok());
    ASSERT_TRUE(wardix::AddOperator(Store().get(), "bob", kPassword, Now()).ok());
  }

  // Uses EXPECT rather than ASSERT because ASSERT needs a function returning void. Callers
  // therefore check the returned pointer themselves before using it.
  static std::unique_ptr<wardix::Console> Start(const wardix::Settings& s) {
    auto r = wardix::StartConsole(s);
    EXPECT_TRUE(r.ok()) << r.error;
    return std::move(r.value);
  }

  // Opens a new connection on each call and hands it to the caller. It bypasses the console, so
  // what is read through it is what really reached the store.
  wardix::Db Store() {
    auto r = wardix::ConnectStore(wardix::StoreOf(settings));
    EXPECT_TRUE(r.ok()) << r.error;
    return std::move(r.value);
  }

  // A null console means the fixture's own. Each call builds a separate client, so the threads of
  // the concurrent login test share none, and the long timeouts keep a slow reply from being
  // counted as no reply.
  std::unique_ptr<httplib::Client> Client(const wardix::Console* c = nullptr) {
    auto cl = std::make_unique<httplib::Client>("127.0.0.1", (c ? c : console.get())->port);
    cl->set_read_timeout(120, 0);
    cl->set_write_timeout(120, 0);
    return cl;
  }

  int Login(const std::string& from, const std::string& name, const std::string& password,
            const wardix::Console* c = nullptr) {
    auto r = Client(c)->Post("/api/login", {{"X-Forwarded-For", from}},
                             json{{"name", name}, {"password", password}}.dump(), "application/json");
    return r ? r->status : -1;
  }

  // Returns the status like Login. The tests rely on 201 for enrolled, 400 for a bad name, 403 for
  // a wrong PIN, 409 for a name already taken and 429 for a throttled address.
  int Enrol(const std::string& from, const std::string& name, const std::string& pin,
            const std::string& key = kKey) {
    auto r = Client()->Post("/sondas/enroll", {{"X-Forwarded-For", from}},
                            httplib::Params{{"agent", name}, {"apikey", key}, {"pin", pin}, {"so", "Debian 12"}});
    return r ? r->status : -1;
  }
};

// ------------------------------------------------------------------ logins

TEST_P(Limits, ConcurrentWrongLoginsGetNoMoreThanTheLimit) {
  // Has to stay above loginFailures, or the test could pass without a single refusal.
  constexpr int kTries = 24;
  std::atomic<int> wrong{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kTries; ++i) {
    // The index is captured by copy because the loop goes on changing it while threads run. The
    // counters are captured by reference, which is sound because all threads are joined before
    // they go out of scope.
    threads.emplace_back([&, i] {
      int st = Login("192.0.2.1", "alice", "wrong password " + std::to_string(i));
      (st == 401 ? wrong : st == 429 ? refused : other)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(other.load(), 0);
  // If a console checked the count first and recorded the failure later, several of the 24 threads
  // could pass the check together and get more 401s than allowed. Checking and counting have to be
  // one step in the store.
  EXPECT_LE(wrong.load(), settings.limits.loginFailures);
  EXPECT_EQ(wrong.load() + refused.load(), kTries);
}

// Failures are counted per pair of address and account, so guessing at alice's password from
// elsewhere can't shut her out.
TEST_P(Limits, AStrangersFailuresLockOnlyHisOwnAddress) {
  // Five failures reach the limit for a pair, and all five still get 401. Only the sixth try, the
  // first case below, is refused.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login("192.0.2.66", "alice", "guess " + std::to_string(i)), 401);
  struct Case {
    const char* what;
    std::string from, name, password;
    int status;
  };
  const std::vector<Case> cases = {
      {"the locked pair, even with the right password", "192.0.2.66", "alice", kPassword, 429},
      {"the operator from her own address", "198.51.100.7", "alice", kPassword, 200},
      {"another account from the stranger's address", "192.0.2.66", "bob", kPassword, 200},
      {"the client's own earlier hops are not believed", "198.51.100.7, 192.0.2.66", "alice", kPassword, 429},
  };
  // The order matters: by the last case alice has logged in from her own address and bob from the
  // stranger's, and the pair is still locked. A success therefore doesn't clear another pair's
  // count. That last case also shows that the rightmost entry of the header, the one the trusted
  // peer added, names the client.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Login(c.from, c.name, c.password), c.status);
  }
}

// Each guess uses a new name, so no pair collects more than one failure and only the count for the
// address grows.
TEST_P(Limits, OneAddressTryingManyAccountsIsStopped) {
  int last = 0;
  for (int i = 0; i < settings.limits.addressFailures; ++i) {
    last = Login("192.0.2.9", "user" + std::to_string(i), "guess");
    ASSERT_EQ(last, 401) << i;
  }
  // The pair of this address and alice has no failures yet, so the 429 comes from the address
  // limit alone. The next line shows that alice's account itself isn't locked.
  EXPECT_EQ(Login("192.0.2.9", "alice", kPassword), 429);
  EXPECT_EQ(Login("192.0.2.10", "alice", kPassword), 200);
}

TEST_P(Limits, ForwardedForIsIgnoredFromAnUntrustedPeer) {
  wardix::Settings s = settings;
  s.limits.trustedProxies.clear();
  auto direct = Start(s);
  ASSERT_TRUE(direct);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login("192.0.2." + std::to_string(i), "alice", "guess", direct.get()), 401);
  EXPECT_EQ(Login("192.0.2.200", "alice", kPassword, direct.get()), 429)
      << "a client naming another address in the header escaped its own lock";
}

// Another console on the same store sees the same counts.
TEST_P(Limits, CountsHoldAcrossConsolesOnOneStore) {
  auto second = Start(settings);
  ASSERT_TRUE(second);
  for (int i = 0; i < 5; ++i) {
    // The guesses alternate: three go to the fixture's console (i = 0, 2, 4) and two to the
    // second. Neither sees five by itself, so the 429 from both proves that the count lives in the
    // store and not in a process.
    EXPECT_EQ(Login("192.0.2.5", "alice", "guess", i % 2 ? second.get() : console.get()), 401);
  }
  EXPECT_EQ(Login("192.0.2.5", "alice", kPassword, second.get()), 429);
  EXPECT_EQ(Login("192.0.2.5", "alice", kPassword, console.get()), 429);
}

TEST_P(Limits, HugeNamesLeaveBoundedKeys) {
  // 4 MiB of the same character, with the only difference at the very end. Merely cutting names
  // short would merge the three into one key, while storing them whole would break the length
  // bound below.
  const std::string huge(4u << 20, 'x');
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Login("192.0.2.1", huge + std::to_string(i), "guess"), 401);
  // Reads the limiter's table directly, because a stored key's length can't be seen from the
  // status codes.
  auto r = wardix::Run(Store().get(), {"SELECT count(*), max(length(key)) FROM attempts"}, {});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value.table.rows[0][0].i, 4) << "three pairs and the address";
  EXPECT_LE(r.value.table.rows[0][1].i, 160);
}

// ---------------------------------------------------------------- enrolment

TEST_P(Limits, WrongPinsAreThrottledPerAddress) {
  // Taken from the settings rather than written out, so the loops below always go exactly up to
  // the limit or five past it.
  const int limit = settings.limits.enrolFailures;
  // Right PINs are given back, so a fleet rolled out from one address is
  // never held up.
  for (int i = 0; i < limit + 5; ++i) ASSERT_EQ(Enrol("192.0.2.1", "host" + std::to_string(i), kPin), 201) << i;
  for (int i = 0; i < limit; ++i) ASSERT_EQ(Enrol("192.0.2.66", "guess" + std::to_string(i), "pin-" + std::to_string(i)), 403) << i;
  // The limit is checked whatever the PIN is. Otherwise a client could go on guessing after the
  // limit and still learn when it had found the right one.
  EXPECT_EQ(Enrol("192.0.2.66", "guessed", kPin), 429) << "the right PIN, found after the limit, is refused";
  EXPECT_EQ(Enrol("192.0.2.1", "other-host", kPin), 201) << "other addresses enrol on";
  // Looks in the store as well, since a 429 alone wouldn't show that no agent was created.
  auto found = wardix::FindAgent(Store().get(), "guessed");
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found.value.has_value());
}

// Works on the store functions directly and passes the time in, so the edges of the window are
// tested to the second without sleeping.
TEST(LimitsStore, AttemptWindowsAndReturns) {
  wardix_test::TempDir dir;
  auto db = wardix::OpenStore((dir.path / "c.db").string());
  ASSERT_TRUE(db.ok()) << db.error;
  auto take = [&](const std::string& key, std::int64_t now) {
    // Allows 2 tries per key in a window of 100 seconds. The result is true if the try was counted
    // and false if it was refused.
    auto r = wardix::TakeAttempt(db.value.get(), key, 2, 100, now);
    EXPECT_TRUE(r.ok()) << r.error;
    return r.value;
  };
  EXPECT_TRUE(take("k", 1000));
  EXPECT_TRUE(take("k", 1050));
  EXPECT_FALSE(take("k", 1099)) << "third within the window";
  EXPECT_FALSE(take("k", 1099)) << "refused tries do not move the window";
  // The window opened at 1000, so 1099 is still inside it and 1100 starts a new one. Had the
  // refused tries at 1099 moved the start, this one would be refused too.
  EXPECT_TRUE(take("k", 1100)) << "the window began with the first try";
  // The try at 1100 made the count 1 and this takes it back to 0. The tries at 1101 and 1102 then
  // fill the limit of 2, and the one at 1103 is refused.
  EXPECT_TRUE(wardix::ReturnAttempt(db.value.get(), "k").ok());
  EXPECT_TRUE(take("k", 1101));
  EXPECT_TRUE(take("k", 1102)) << "a returned try is not counted";
  EXPECT_FALSE(take("k", 1103));
  EXPECT_TRUE(take("other", 1103)) << "keys are counted apart";
  EXPECT_TRUE(wardix::ClearAttempts(db.value.get(), "k").ok());
  // The window opened at 1100 is still running and was full, so this try passes only because the
  // count was cleared.
  EXPECT_TRUE(take("k", 1104));
}

TEST(LimitsSettings, SharedPinAndLimitKeys) {
  EXPECT_TRUE(wardix::CheckSharedPin("").ok()) << "no shared PIN at all is allowed";
  EXPECT_FALSE(wardix::CheckSharedPin("1234567").ok());
  EXPECT_TRUE(wardix::CheckSharedPin("12345678").ok());
  wardix::Settings s;
  s.port = 0;
  // This store can't be opened, as its directory doesn't exist. An error about the PIN's length
  // therefore shows that the short PIN is what stops the start, before the store does.
  s.db = "/nonexistent/never-created.db";
  s.pin = "123";
  auto r = wardix::StartConsole(s);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.find("at least 8"), std::string::npos) << r.error;

  wardix::Limits l;
  struct Case {
    const char* key;
    const char* value;
    bool known, ok;
  };
  // `known` says whether the key is a limit setting at all, and `ok` whether its value was
  // accepted. An unrelated key such as pin is unknown but no error, so a caller can try it as
  // another kind of setting.
  for (const Case& c : std::vector<Case>{{"login_failures", "3", true, true},
                                          {"login_failures", "0", true, false},
                                          {"enrol_failures", "x", true, false},
                                          {"failure_window", "60", true, true},
                                          {"trusted_proxies", " 10.0.0.1 , 10.0.0.2", true, true},
                                          {"pin", "x", false, true}}) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    auto read = wardix::ReadLimitSetting(l, c.key, c.value);
    EXPECT_EQ(read.value, c.known);
    EXPECT_EQ(read.ok(), c.ok) << read.error;
  }
  // The cases all write into the same Limits. The value is still 3 after the refused "0", so a bad
  // value leaves the earlier one in place.
  EXPECT_EQ(l.loginFailures, 3);
  EXPECT_EQ(l.windowSeconds, 60);
  EXPECT_EQ(l.trustedProxies, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(wardix::ClientAddress(l, "10.0.0.2", "1.1.1.1, 2.2.2.2"), "2.2.2.2");
  EXPECT_EQ(wardix::ClientAddress(l, "10.0.0.3", "2.2.2.2"), "10.0.0.3");
  EXPECT_EQ(wardix::ClientAddress(l, "10.0.0.1", ""), "10.0.0.1");
}

// --------------------------------------------------------- unsigned posts

TEST(PeekAgentName, FindsTheTopLevelAgentOnly) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"agent first", R"({"agent":"web-01","uuid":"u"})", "web-01"},
      {"agent last, after nested values",
       R"( { "x" : {"agent":"inner","a":[1,{"b":"]}"}]}, "s":"a\"b}", "n": -1.5e3, "agent" : "web-02" } )", "web-02"},
      {"escaped name", R"({"agent":"w\u0065b"})", "web"},
      {"escaped key", R"({"\u0061gent":"web"})", "web"},
      {"no agent", R"({"uuid":"u"})", std::nullopt},
      {"agent not a string", R"({"agent":5})", std::nullopt},
      {"an array", R"([{"agent":"web"}])", std::nullopt},
      {"unterminated", R"({"x":"abc)", std::nullopt},
      {"name longer than any agent's", "{\"agent\":\"" + std::string(4000, 'a') + "\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wardix::PeekAgentName(c.body), c.name);
  }
}

// Reads the peak resident memory of a process from Linux's /proc. The label VmHWM: is six
// characters long, and stol skips the blanks after it and stops before the unit. Returns -1 if the
// file can't be read or has no such line.
long PeakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A body of many tiny values costs many times its size as a tree; unsigned,
// it must cost no more than being received. Measured in a console process of
// its own, whose allocator keeps no freed memory back (the sanitizer's
// quarantine would hide the difference).
TEST(UnsignedPosts, LeaveTheConsolesMemoryFlat) {
  wardix_test::TempDir dir;
  const int port = wardix_test::FreePort();
  const std::string ini = (dir.path / "console.ini").string();
  // The temporary stream is closed at the end of the statement, so the whole file is on disk
  // before the console process reads it.
  std::ofstream(ini) << "port = " << port << "\ndb = " << (dir.path / "c.db").string() << "\npin = " << kPin << "\n";
  // May be null when the variable is unset, and a std::string must not be built from a null
  // pointer. Options already set are kept, with the quarantine size added after them.
  const char* asan = std::getenv("ASAN_OPTIONS");
  wardix_test::Child console({WARDIX_CONSOLE_BIN, "--config", ini, "serve"}, ini + ".log",
                             {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":quarantine_size_mb=0"});
  ASSERT_TRUE(wardix_test::WaitHttp(port, "/", std::chrono::seconds(60)));
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  client.set_write_timeout(120, 0);
  auto enrolled = client.Post("/sondas/enroll", httplib::Params{{"agent", "web-01"}, {"apikey", kKey}, {"pin", kPin}, {"so", "x"}});
  ASSERT_TRUE(enrolled && enrolled->status == 201);
  std::string body = R"({"agent":"web-01","uuid":"u","x":[)";
  // 24 MiB made of two-byte pairs "0," comes to about 12.5 million array elements. The 16 spare
  // bytes cover the last pair and the closing characters, so the string never has to grow while it
  // is filled.
  const std::size_t target = 24u << 20;
  body.reserve(target + 16);
  while (body.size() < target) body += "0,";
  body += "0]}";
  // A tiny post with a wrong signature goes through the refusal once, so whatever that allocates
  // the first time falls before the baseline.
  ASSERT_EQ(client.Post("/sondas/tcpudp", {{"Signature", "0"}}, "{\"agent\":\"web-01\"}", "application/json")->status, 401);
  // Writing 5 to clear_refs resets the kernel's peak to the current resident size. Without it the
  // peak from start-up would remain and could hide growth caused by the posts.
  std::ofstream("/proc/" + std::to_string(console.pid) + "/clear_refs") << "5";
  const long before = PeakRssKb(console.pid);
  ASSERT_GT(before, 0);
  // Several posts on one connection, so memory kept after each refusal would add up and show in
  // the peak.
  for (int i = 0; i < 4; ++i) {
    auto r = client.Post("/sondas/insertinci", {{"Signature", std::string(64, '0')}}, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
  // Kilobytes divided by 1024 give MiB. With a 24 MiB body the bound below is 96 MiB, well under
  // the cost of a tree.
  const long grown = (PeakRssKb(console.pid) - before) / 1024;
  // Receiving a body holds it while its buffer grows; a tree of this one
  // is over 200 MiB more.
  EXPECT_LT(grown, 4 * static_cast<long>(target >> 20)) << "peak grew by " << grown << " MiB";
  std::cerr << "console peak RSS grew by " << grown << " MiB over 4 unsigned posts of " << (target >> 20) << " MiB\n";

  // The control: the same body signed is parsed (and refused for its
  // shape), and the measure sees what its tree costs.
  std::ofstream("/proc/" + std::to_string(console.pid) + "/clear_refs") << "5";
  const long beforeSigned = PeakRssKb(console.pid);
  // Signed with the key enrolled above, so it gets past the signature check. The 400 instead of
  // 401 shows that the body itself was looked at.
  auto r = client.Post("/sondas/insertinci", {{"Signature", dorvane::HmacHex(kKey, body)}}, body, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  const long grownSigned = (PeakRssKb(console.pid) - beforeSigned) / 1024;
  // If parsing didn't raise the peak clearly, the small growth measured for unsigned posts would
  // prove nothing.
  EXPECT_GT(grownSigned, 2 * grown) << "the measure does not see a tree being built";
  std::cerr << "one signed post of the same body, parsed: " << grownSigned << " MiB\n";
}

TEST_P(Limits, SignedPostNamingAnotherAgentFurtherOnIsRefused) {
  ASSERT_EQ(Enrol("192.0.2.1", "web-01", kPin), 201);
  ASSERT_EQ(Enrol("192.0.2.1", "web-02", kPin, kNewKey), 201);
  // The key "agent" appears twice. The signature is checked against the first name, web-01, but a
  // parser that keeps the last of two equal keys would read web-02. Unless such a body is refused,
  // one agent could store records in another's name.
  std::string body = R"({"agent":"web-01","time":"1","remoteaddr":"a","protocol":"tcp","remoteport":"1",)"
                     R"("command":"c","uuid":"u1","agent":"web-02"})";
  auto r = Client()->Post("/sondas/tcpudp", {{"Signature", dorvane::HmacHex(kKey, body)}}, body, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(wardix_test::TotalRecords(Store().get()), 0u);
}

// ---------------------------------------------------------------- lifecycle

TEST_P(Limits, RemovedAndRekeyedAgents) {
  ASSERT_EQ(Enrol("192.0.2.1", "web-01", kPin), 201);
  ASSERT_EQ(Enrol("192.0.2.1", "web-02", kPin), 201);
  auto db = Store();
  // Armed here so that the end of the test can show that a re-key changes the key and leaves this
  // state alone.
  ASSERT_TRUE(wardix::SetArmed(db.get(), "web-02", true).value);
  // Signs the body with the given key, which needn't be the agent's current one, and returns the
  // status or -1. Each uuid stands for a separate record.
  auto post = [&](const std::string& agent, const std::string& key, const std::string& uuid) {
    std::string body = R"({"agent":")" + agent + R"(","time":"1","remoteaddr":"a","protocol":"tcp",)"
                       R"("remoteport":"1","command":"c","uuid":")" + uuid + R"("})";
    auto r = Client()->Post("/sondas/tcpudp", {{"Signature", dorvane::HmacHex(key, body)}}, body, "application/json");
    return r ? r->status : -1;
  };
  EXPECT_EQ(post("web-01", kKey, "u1"), 201);
  auto signedPost = wardix::FindAgent(db.get(), "web-01");
  ASSERT_TRUE(signedPost.value && signedPost.value->lastPost);
  // Only a lower bound with five seconds' allowance, since time passes between the post and this
  // check.
  EXPECT_GE(*signedPost.value->lastPost, Now() - 5);

  // Removed: its key no longer counts, its records stay, the name is free.
  EXPECT_TRUE(wardix::RemoveAgent(db.get(), " web-01 ").value) << "names are compared trimmed";
  EXPECT_FALSE(wardix::RemoveAgent(db.get(), "web-01").value);
  EXPECT_EQ(post("web-01", kKey, "u2"), 401);
  EXPECT_EQ(wardix_test::TotalRecords(db.get()), 1u);
  // A removed name enrols like a new one, with another key and no re-key permission.
  EXPECT_EQ(Enrol("192.0.2.1", "web-01", kPin, kNewKey), 201);

  // Re-keyed: the next enrolment replaces the key, once, keeping the state.
  // Posts first, so that the workers remember the old key.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(post("web-02", kKey, "w" + std::to_string(i)), 201);
  EXPECT_EQ(Enrol("192.0.2.1", "web-02", kPin, kNewKey), 409) << "no re-key allowed yet";
  EXPECT_TRUE(wardix::AllowRekey(db.get(), "web-02", Now() + 60).value);
  // A wrong PIN doesn't use up the permission: the same enrolment with the right PIN succeeds on
  // the next line.
  EXPECT_EQ(Enrol("192.0.2.1", "web-02", "wrong-pin-x", kNewKey), 403);
  EXPECT_EQ(Enrol("192.0.2.1", "web-02", kPin, kNewKey), 201);
  EXPECT_EQ(Enrol("192.0.2.1", "web-02", kPin, kKey), 409) << "a re-key is good for one enrolment";
  auto rekeyed = wardix::FindAgent(db.get(), "web-02");
  ASSERT_TRUE(rekeyed.value);
  EXPECT_EQ(rekeyed.value->key, kNewKey);
  EXPECT_TRUE(rekeyed.value->armed);
  EXPECT_FALSE(rekeyed.value->rekeyUntil);
  // Repeated so that the posts can reach different workers. Any that still trusted its remembered
  // copy of the old key would answer 201.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(post("web-02", kKey, "u3"), 401);
  EXPECT_EQ(post("web-02", kNewKey, "u4"), 201);
  // One record from web-01 (u1), sixteen from web-02 under the old key (w0 to w15) and one under
  // the new key (u4). The refused posts added none.
  EXPECT_EQ(wardix_test::TotalRecords(db.get()), 18u);
  // True means that the agent was found, even though the time is already past. Whether the
  // permission has expired is decided at enrolment.
  EXPECT_TRUE(wardix::AllowRekey(db.get(), "web-02", Now() - 1).value);
  EXPECT_EQ(Enrol("192.0.2.1", "web-02", kPin, kKey), 409) << "an expired re-key";
  EXPECT_FALSE(wardix::AllowRekey(db.get(), "nobody", Now() + 60).value);
}

// A connection skips a signed-post write for a second it already wrote; the
// time shown must still move forward only, and a name removed and enrolled
// again is written afresh.
TEST_P(Limits, SignedPostTimesMoveForwardAcrossConnectionsAndReEnrolment) {
  ASSERT_EQ(Enrol("192.0.2.1", "web-01", kPin), 201);
  // Two connections to one store: `one` does most of the writing and `two` the reading, so each
  // check sees what was really stored and not what the writing connection remembers.
  auto one = Store(), two = Store();
  auto lastPost = [&]() -> std::int64_t {
    auto a = wardix::FindAgent(two.get(), "web-01");
    EXPECT_TRUE(a.ok()) << a.error;
    return a.value && a.value->lastPost ? *a.value->lastPost : -1;
  };
  ASSERT_TRUE(wardix::RecordSignedPost(one.get(), "web-01", 1000).ok());
  EXPECT_EQ(lastPost(), 1000);
  ASSERT_TRUE(wardix::RecordSignedPost(one.get(), "web-01", 1001).ok());
  EXPECT_EQ(lastPost(), 1001);
  // Another worker or instance, behind in time, never moves it back.
  ASSERT_TRUE(wardix::RecordSignedPost(two.get(), "web-01", 1000).ok());
  EXPECT_EQ(lastPost(), 1001);

  ASSERT_TRUE(wardix::RemoveAgent(one.get(), "web-01").value);
  auto again = wardix::EnrollAgent(one.get(), "web-01", "Debian 12", kNewKey, 1001);
  ASSERT_TRUE(again.ok()) << again.error;
  ASSERT_EQ(again.value, wardix::EnrollOutcome::Enrolled);
  // The new agent starts without a post time. `one` last wrote second 1001 for this name, so if it
  // skipped the next write as a repeat, the time would stay unset.
  EXPECT_EQ(lastPost(), -1);
  ASSERT_TRUE(wardix::RecordSignedPost(one.get(), "web-01", 1001).ok());
  EXPECT_EQ(lastPost(), 1001) << "the same second, but a new agent: written";
}

// A worker remembers each agent's key; what another worker or instance does
// to the agent meanwhile must still decide whether a post signed with the
// remembered key is stored.
TEST_P(Limits, RememberedKeysNeverOutliveRemovalOrRekeying) {
  ASSERT_EQ(Enrol("192.0.2.1", "web-01", kPin), 201);
  // `worker` plays a console worker that remembers keys, and `other` makes changes behind its back
  // from a second connection.
  auto worker = Store(), other = Store();
  auto row = [](const std::string& uuid) {
    return std::vector<std::string>{"web-01", "1", "a", "tcp", "1", "c", uuid};
  };
  // The values in `row` go by position, so a change in the number of fields fails here rather than
  // as a puzzling insert error.
  ASSERT_EQ(wardix::SchemaOf(wardix::RecordKind::Connection).fields.size(), row("u").size());
  auto insert = [&](const std::string& uuid, const std::string& key, const char* agent = "web-01") {
    auto r = wardix::InsertSignedRecord(worker.get(), wardix::RecordKind::Connection, row(uuid), Now(), agent, key);
    EXPECT_TRUE(r.ok()) << r.error;
    return r.value;
  };
  // With `fresh` false the key may come from the worker's memory; with true it is read from the
  // store. The leading blank checks that names are trimmed before the lookup.
  auto remembered = [&](bool fresh) {
    auto k = wardix::AgentSigningKey(worker.get(), " web-01", fresh);
    EXPECT_TRUE(k.ok()) << k.error;
    return k.value.key.value_or("(none)");
  };
  using wardix::SignedInsert;
  ASSERT_EQ(remembered(false), kKey);
  // The call just before loaded the key, so this one is answered from memory. Asking for a fresh
  // key must not be.
  EXPECT_TRUE(wardix::AgentSigningKey(worker.get(), "web-01", false).value.remembered);
  EXPECT_FALSE(wardix::AgentSigningKey(worker.get(), "web-01", true).value.remembered);
  auto unknown = wardix::AgentSigningKey(worker.get(), "nobody", false);
  EXPECT_FALSE(unknown.value.key || unknown.value.remembered) << "an unknown name is not remembered";
  EXPECT_EQ(insert("u1", kKey), SignedInsert::Stored);
  EXPECT_EQ(insert("u1", kKey), SignedInsert::AlreadyStored);
  EXPECT_EQ(insert("u2", kNewKey), SignedInsert::KeyNotCurrent);
  EXPECT_EQ(insert("u3", kKey, "web-01 "), SignedInsert::Stored) << "names are compared trimmed";

  // Re-keyed elsewhere: the remembered key still answers, but stores nothing.
  ASSERT_EQ(remembered(false), kKey);
  ASSERT_TRUE(wardix::RemoveAgent(other.get(), "web-01").value);
  ASSERT_EQ(wardix::EnrollAgent(other.get(), "web-01", "Debian 12", kNewKey, Now()).value,
            wardix::EnrollOutcome::Enrolled);
  EXPECT_EQ(remembered(false), kKey) << "read before the re-key";
  EXPECT_EQ(insert("u4", kKey), SignedInsert::KeyNotCurrent);
  // u1 is already stored, yet the answer isn't AlreadyStored. The key is judged before the
  // duplicate, so an outdated key can't find out which records exist.
  EXPECT_EQ(insert("u1", kKey), SignedInsert::KeyNotCurrent) << "not even taken as a resent row";
  // The refusal made the worker drop its copy, so even a call that may use memory now reads the
  // new key from the store.
  EXPECT_EQ(remembered(false), kNewKey) << "a refused key is forgotten";
  EXPECT_EQ(insert("u4", kNewKey), SignedInsert::Stored);

  // Removed elsewhere.
  ASSERT_TRUE(wardix::RemoveAgent(other.get(), "web-01").value);
  // A missing agent gives the same result as a changed key, though the worker still remembers the
  // key that was valid a moment ago.
  EXPECT_EQ(insert("u5", kNewKey), SignedInsert::KeyNotCurrent);
  EXPECT_EQ(remembered(true), "(none)");
  // u1, u3 and the u4 sent with the new key. They outlive both removals of the agent.
  EXPECT_EQ(wardix_test::TotalRecords(other.get()), 3u);
}

TEST_P(Limits, NamesWithOuterBlanksAreRefusedAndFoundTrimmed) {
  ASSERT_EQ(Enrol("192.0.2.1", "web-01", kPin), 201);
  // "new " and " new" aren't taken in any form, so their 400 is about the blanks and not about a
  // name already in use.
  for (const char* name : {"web-01 ", " web-01", "new ", " new"}) {
    SCOPED_TRACE(std::string("\"") + name + "\"");
    EXPECT_EQ(Enrol("192.0.2.1", name, kPin), 400);
  }
  auto db = Store();
  auto found = wardix::FindAgent(db.get(), "web-01 ");
  ASSERT_TRUE(found.ok() && found.value);
  EXPECT_EQ(found.value->name, "web-01");
  EXPECT_TRUE(wardix::SetArmed(db.get(), "  web-01", true).value);
  auto all = wardix::ListAgents(db.get());
  // One agent only: none of the refused names left a row behind.
  ASSERT_EQ(all.value.size(), 1u);
}

TEST_P(Limits, OperatorsRemoveAndRekeyThroughTheApi) {
  ASSERT_EQ(Enrol("192.0.2.1", "web-01", kPin), 201);
  ASSERT_EQ(Enrol("192.0.2.1", "web-02", kPin), 201);
  auto client = Client();
  auto login = client->Post("/api/login", json{{"name", "alice"}, {"password", kPassword}}.dump(), "application/json");
  ASSERT_TRUE(login && login->status == 200);
  std::string set = login->get_header_value("Set-Cookie");
  // Keeps the name=value part of the cookie, up to the first semicolon, and drops its attributes,
  // which a client doesn't send back. The CSRF token comes from the login reply's body and has to
  // go in its own header.
  httplib::Headers auth{{"Cookie", set.substr(0, set.find(';'))},
                        {"X-CSRF-Token", json::parse(login->body).at("csrf").get<std::string>()}};
  auto call = [&](const char* path, const std::string& name, bool csrf = true) {
    // A copy, so leaving the token out of one call doesn't affect the later ones.
    httplib::Headers h = auth;
    if (!csrf) h.erase("X-CSRF-Token");
    auto r = client->Post(path, h, json{{"name", name}}.dump(), "application/json");
    return r ? r->status : -1;
  };
  EXPECT_EQ(call("/api/agents/remove", "web-01", false), 403);
  // The 200 also shows that the call refused for its missing token removed nothing.
  EXPECT_EQ(call("/api/agents/remove", "web-01 "), 200);
  EXPECT_EQ(call("/api/agents/remove", "web-01"), 404);
  EXPECT_EQ(call("/api/agents/rekey", "web-02"), 200);
  EXPECT_EQ(call("/api/agents/rekey", "web-01"), 404);
  json agents = json::parse(client->Get("/api/agents", auth)->body);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].at("name"), "web-02");
  EXPECT_GT(agents[0].at("rekeyUntil").get<std::int64_t>(), Now());
  // Follows the permission through to its use: the name is taken, so without the rekey call this
  // would be a 409.
  EXPECT_EQ(Enrol("192.0.2.1", "web-02", kPin, kNewKey), 201);
}

// Runs every Limits test once per store kind, so both must count, trim and re-key alike.
// StoreLabel supplies the names for the two sets of runs.
INSTANTIATE_TEST_SUITE_P(Stores, Limits,
                         ::testing::Values(wardix::StoreKind::Sqlite, wardix::StoreKind::Postgres),
                         wardix_test::StoreLabel);

TEST(StoreFile, ForcedToOwnerOnlyAtOpen) {
  wardix_test::TempDir dir;
  const std::string path = (dir.path / "console.db").string();
  {
    auto db = wardix::OpenStore(path);
    ASSERT_TRUE(db.ok()) << db.error;
  }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // SQLite keeps shared memory for its write-ahead log in a file with this suffix. It is created
  // here so that one with a loose mode is sure to exist before the open.
  std::ofstream(path + "-shm") << "";
  ASSERT_EQ(::chmod((path + "-shm").c_str(), 0644), 0);
  auto db = wardix::OpenStore(path);
  ASSERT_TRUE(db.ok()) << db.error;
  for (const std::string& p : {path, path + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask also keeps the setuid, setgid and sticky bits, so the mode must be exactly 0600
    // with none of them set.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
  }
}

}  // namespace
