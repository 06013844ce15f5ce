// Two consoles on one PostgreSQL store behind the real haproxy, with the
// shipped configuration: agents poll and post, an operator arms and disarms,
// one console is killed mid-run, and nothing is lost or stored twice.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/hmac.h"
#include "console/operators.h"
#include "console/sql.h"
#include "console/store.h"
#include "console_test_util.h"
#include "store_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kHaproxy = "/usr/sbin/haproxy";
const std::string kPassword = "correct horse battery";

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only the first match is replaced. ASSERT_NE leaves this helper, not its caller, so a missing
// address marks the test failed while the caller goes on with the text unchanged.
void Replace(std::string& s, const std::string& from, const std::string& to) {
  std::size_t at = s.find(from);
  ASSERT_NE(at, std::string::npos) << "the example no longer holds " << from;
  s.replace(at, from.size(), to);
}

// Each agent has its own 100-character key: agent 0 gets 99 times 'a' and then "k", agent 3 gets
// 99 times 'd' and then "k". An answer signed for the wrong agent therefore fails the MAC check.
std::string AgentKey(int i) { return std::string(99, 'a' + static_cast<char>(i)) + "k"; }

using wardix_test::Child;
using wardix_test::FreePort;
using wardix_test::WaitHttp;

TEST(ConsoleFleet, TwoConsolesBehindHaproxySurviveLosingOne) {
  ASSERT_EQ(::access(kHaproxy, X_OK), 0) << "haproxy is not installed (tools/setup.sh)";
  wardix_test::TempDir dir;
  auto conninfo = wardix_test::FreshPostgresDatabase();
  ASSERT_TRUE(conninfo.ok()) << conninfo.error;
  const wardix::StoreConfig store{wardix::StoreKind::Postgres, "", conninfo.value};
  constexpr int kAgents = 4;
  {
    // Operator and agents go straight into the database, so no console is needed to create them.
    // The block ends before the consoles start, so this handle is out of scope by then.
    auto db = wardix::OpenStore(store);
    ASSERT_TRUE(db.ok()) << db.error;
    ASSERT_TRUE(wardix::AddOperator(db.value.get(), "alice", kPassword, 0).ok());
    for (int i = 0; i < kAgents; ++i) {
      ASSERT_TRUE(wardix::EnrollAgent(db.value.get(), "web-" + std::to_string(i), "Debian", AgentKey(i), 0).ok());
    }
  }

  // The ports are chosen up front because p1 and p2 must appear both in the console settings and
  // in the balancer's list of servers.
  const int lb = FreePort(), p1 = FreePort(), p2 = FreePort();
  std::vector<std::unique_ptr<Child>> consoles;
  for (int port : {p1, p2}) {
    const std::string ini = (dir.path / ("console-" + std::to_string(port) + ".ini")).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child process opens it.
    std::ofstream(ini) << "listen = 127.0.0.1\nport = " << port << "\nstore = postgresql\npostgres = "
                       << conninfo.value << "\npin = fleet-pin-1234\ntrusted_proxies = 127.0.0.1\n";
    consoles.push_back(std::make_unique<Child>(
        std::vector<std::string>{WARDIX_CONSOLE_BIN, "--config", ini, "serve"}, ini + ".log"));
    // Waiting inside the loop means the second console starts only once the first one answers, so
    // the two do not start on the database at the same moment.
    ASSERT_TRUE(WaitHttp(port, "/", 60s)) << ReadFile(ini + ".log");
  }
  std::string cfg = ReadFile(WARDIX_HAPROXY_EXAMPLE);
  // Only the three addresses are changed; everything else in the example is tested as it ships.
  Replace(cfg, "bind 0.0.0.0:8080", "bind 127.0.0.1:" + std::to_string(lb));
  Replace(cfg, "10.0.0.11:8080", "127.0.0.1:" + std::to_string(p1));
  Replace(cfg, "10.0.0.12:8080", "127.0.0.1:" + std::to_string(p2));
  const std::string cfgPath = (dir.path / "haproxy.cfg").string();
  std::ofstream(cfgPath) << cfg;
  // With -db haproxy stays in the foreground, so the process that Child holds is the balancer
  // itself and not a parent that has already exited.
  Child haproxy({kHaproxy, "-f", cfgPath, "-db"}, cfgPath + ".log");
  ASSERT_TRUE(WaitHttp(lb, "/", 30s)) << ReadFile(cfgPath + ".log");

  // The operator logs in through the balancer; the session is in the store,
  // so whichever console answers later knows it.
  httplib::Client op("127.0.0.1", lb);
  op.set_read_timeout(60, 0);
  auto login = op.Post("/api/login", json{{"name", "alice"}, {"password", kPassword}}.dump(), "application/json");
  ASSERT_TRUE(login && login->status == 200) << (login ? login->body : "no answer");
  std::string set = login->get_header_value("Set-Cookie");
  // The cookie is cut at the first ';', so "sid=x; Path=/" would be sent back as "sid=x". Requests
  // by the operator carry it together with the CSRF token from the login body.
  httplib::Headers auth{{"Cookie", set.substr(0, set.find(';'))},
                        {"X-CSRF-Token", json::parse(login->body).at("csrf").get<std::string>()}};
  auto arm = [&](bool armed) {
    auto r = op.Post(armed ? "/api/agents/arm" : "/api/agents/disarm", auth, json{{"name", "web-0"}}.dump(),
                     "application/json");
    return r ? r->status : -1;
  };

  // Agents as the real one behaves: a signed poll, and each row posted until
  // it gets 201, with a new uuid on every try.
  std::atomic<bool> stop{false};
  std::atomic<int> badPolls{0}, retries{0};
  // Plain ints suffice: each thread touches only its own element, the vector never grows, and the
  // main thread reads it after the joins.
  std::vector<int> accepted(kAgents, 0);
  std::vector<std::thread> agents;
  for (int i = 0; i < kAgents; ++i) {
    // The index is captured by value because the loop variable moves on while the thread runs. The
    // rest is shared by reference and outlives the threads, which are joined below.
    agents.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", lb);
      c.set_read_timeout(30, 0);
      const std::string name = "web-" + std::to_string(i);
      // Starting points lie a million apart, so agent 2 begins at 10000000002000000 and the agents
      // use different nonces unless one polls a million times.
      std::uint64_t nonce = 10000000000000000ull + static_cast<std::uint64_t>(i) * 1000000;
      int uuid = 0;
      // The flag is read only between rows. A row already begun is posted until it gets 201, so no
      // row is left with an unknown outcome when the thread ends.
      for (int row = 0; !stop; ++row) {
        const std::string n = std::to_string(++nonce);
        if (auto r = c.Get(("/sondas/action/" + name).c_str(), {{"Nonce", n}}); r && r->status == 200) {
          std::string action = json::parse(r->body).at("action");
          // The reply is word, dash, MAC. For "Armed-..." the MAC must cover the nonce digits
          // followed by "Armed", as in "10000000000000001Armed".
          std::string word = action.substr(0, action.find('-'));
          if (action.substr(action.find('-') + 1) != dorvane::HmacHex(AgentKey(i), n + word)) ++badPolls;
        } else {
          ++badPolls;
        }
        for (;;) {
          // The row number fixes command and pid, while uuid changes on every try. A resend is
          // thus the same row under another uuid, and the distinct commands in the table count the
          // rows. The signature covers these exact bytes, so the body is built before signing and
          // posted unchanged.
          std::string body = R"({"agent":")" + name + R"(","time":"1700000000","command":"cmd )" +
                             std::to_string(row) + R"(","parcommand":"bash","pid":")" + std::to_string(1000 + row) +
                             R"(","parpid":"1","username":"root","uuid":")" + name + "-" +
                             std::to_string(++uuid) + R"("})";
          auto r = c.Post("/sondas/insertcommands", {{"Signature", dorvane::HmacHex(AgentKey(i), body)}}, body,
                          "application/json");
          if (r && r->status == 201) break;
          ++retries;
          std::this_thread::sleep_for(50ms);
        }
        ++accepted[static_cast<std::size_t>(i)];
      }
    });
  }

  // The word web-0 gets, read through the balancer: whichever console
  // answers, it must be the one the operator set on another.
  auto wordOf0 = [&] {
    // A new client means a new connection on each call, which leaves the balancer free to choose
    // another console.
    httplib::Client c("127.0.0.1", lb);
    const std::string n = "55555555555555555";
    auto r = c.Get("/sondas/action/web-0", {{"Nonce", n}});
    if (!r || r->status != 200) return std::string("no answer");
    std::string action = json::parse(r->body).at("action");
    std::string word = action.substr(0, action.find('-'));
    return action.substr(action.find('-') + 1) == dorvane::HmacHex(AgentKey(0), n + word) ? word : "bad MAC";
  };
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(arm(true), 200);
  // Four polls in a row give both consoles a chance to answer; one that kept an old state would
  // say "Disarmed" here.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(wordOf0(), "Armed") << "poll " << k;

  // The agents are still posting at this moment, so requests can be cut off halfway and their
  // answers lost.
  consoles[1]->Kill();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(arm(false), 200) << "the operator's session outlives the console that made it";
  for (int k = 0; k < 4; ++k) EXPECT_EQ(wordOf0(), "Disarmed") << "poll " << k;
  auto list = op.Get("/api/agents", auth);
  ASSERT_TRUE(list && list->status == 200);
  EXPECT_EQ(json::parse(list->body).size(), static_cast<std::size_t>(kAgents));
  std::this_thread::sleep_for(1500ms);
  // Stop, then join, then read: the counts in accepted are final only after every thread has
  // finished its last row.
  stop = true;
  for (auto& t : agents) t.join();

  auto db = wardix::ConnectStore(store);
  ASSERT_TRUE(db.ok()) << db.error;
  for (int i = 0; i < kAgents; ++i) {
    const std::string name = "web-" + std::to_string(i);
    // The two counts tell loss from duplication. With 40 accepted rows, one lost gives 39 and 39,
    // and one stored twice gives 41 and 40.
    auto r = wardix::Run(db.value.get(),
                         {"SELECT count(*), count(DISTINCT command) FROM commands WHERE agent = ?"},
                         {wardix::BytesParam(name)});
    ASSERT_TRUE(r.ok()) << r.error;
    SCOPED_TRACE(name);
    // Without this an agent that never got through would pass the next two checks with 0 equal to
    // 0.
    EXPECT_GT(accepted[static_cast<std::size_t>(i)], 0);
    EXPECT_EQ(r.value.table.rows[0][0].i, accepted[static_cast<std::size_t>(i)]) << "every accepted row, once";
    EXPECT_EQ(r.value.table.rows[0][1].i, accepted[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(badPolls.load(), 0) << "polls that found no console or a wrong MAC";
  std::cerr << "fleet: accepted rows";
  for (int a : accepted) std::cerr << " " << a;
  // Resends are printed and not checked, since a post that fails while a console dies is expected;
  // failed polls are not.
  std::cerr << ", posts resent " << retries.load() << "\n";
}

}  // namespace
