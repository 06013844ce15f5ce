// Slow and idle clients against the console: however many of them there are,
// an agent's signed poll is answered at once, and a request that does not
// arrive within its deadline is cut off.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/hmac.h"
#include "console/http_server.h"
#include "console/server.h"
#include "console/store.h"
#include "console_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kKey(100, 'S');

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Fd Connect(int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return s;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits for the peer to close; what arrives before is returned.
std::optional<std::string> ReadUntilClosed(int fd, std::chrono::milliseconds within) {
  std::string got;
  auto end = Clock::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

class SlowClients : public ::testing::Test {
 protected:
  wardix_test::TempDir dir;
  std::unique_ptr<wardix::Console> console;

  void Start(const wardix::Settings& extra = {}) {
    wardix::Settings s = extra;
    s.port = 0;
    s.pin = "pin-slow-1";
    s.db = (dir.path / "console.db").string();
    auto r = wardix::StartConsole(s);
    ASSERT_TRUE(r.ok()) << r.error;
    console = std::move(r.value);
    httplib::Client c("127.0.0.1", console->port);
    auto e = c.Post("/sondas/enroll", httplib::Params{{"agent", "web1"}, {"apikey", kKey},
                                                      {"pin", "pin-slow-1"}, {"so", ""}});
    ASSERT_TRUE(e && e->status == 201);
  }

  // A signed poll on a fresh connection: how long until the agent has a
  // word it would accept, or nothing.
  std::optional<std::chrono::milliseconds> TimedPoll() {
    const auto t0 = Clock::now();
    httplib::Client c("127.0.0.1", console->port);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    const std::string nonce = std::to_string(Clock::now().time_since_epoch().count());
    auto r = c.Get("/sondas/action/web1", {{"Nonce", nonce}});
    if (!r || r->status != 200) return std::nullopt;
    const std::string action = nlohmann::json::parse(r->body).at("action");
    const std::string word = action.substr(0, action.find('-'));
    if (action.substr(action.find('-') + 1) != dorvane::HmacHex(kKey, nonce + word)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  }
};

struct Attack {
  const char* what;
  int sockets;
  std::string opening;  // sent at once on connect
  std::string trickle;  // then one byte a second
  bool reconnect;       // open a new socket when the console closes one
};

TEST_F(SlowClients, PollsAreAnsweredWithinASecondUnderAttack) {
  Start();
  const std::string post = "POST /sondas/insertcommands HTTP/1.1\r\nHost: c\r\nContent-Type: application/json\r\n"
                           "Content-Length: 100000\r\n\r\n";
  const std::vector<Attack> attacks = {
      {"headers a byte a second", 200, "", "GET /sondas/action/web1 HTTP/1.1\r\nHost: c\r\nX-Pad: aaaaaaaaaaaaaaaa", true},
      {"body a byte a second", 200, post, std::string(64, '{'), true},
      {"idle kept-alive connections", 200, "GET /sondas/action/ghost HTTP/1.1\r\nHost: c\r\nNonce: 1\r\n\r\n", "", true},
      {"half-open sockets that send nothing", 200, "", "", false},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.what);
    std::atomic<bool> stop{false};
    std::atomic<int> open{0};
    std::thread attacker([&] {
      std::vector<Fd> socks;
      std::vector<std::size_t> sent;
      auto fresh = [&] {
        Fd s = Connect(console->port);
        if (s.fd >= 0 && !a.opening.empty()) SendAll(s.fd, a.opening);
        return s;
      };
      for (int i = 0; i < a.sockets; ++i) {
        socks.push_back(fresh());
        sent.push_back(0);
      }
      open = a.sockets;
      while (!stop) {
        for (std::size_t i = 0; i < socks.size(); ++i) {
          if (!a.trickle.empty()) {
            if (!SendAll(socks[i].fd, a.trickle.substr(sent[i] % a.trickle.size(), 1)) && a.reconnect) {
              socks[i] = fresh();
            }
            ++sent[i];
          } else if (a.reconnect) {
            // Drains the answer; a closed socket is replaced.
            char buf[512];
            ssize_t n = ::recv(socks[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) socks[i] = fresh();
          }
        }
        for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(100ms);
      }
    });
    while (open.load() == 0) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);
    // The attack lasts past the idle close (5 s), so closed idle sockets are
    // replaced while polls go on.
    for (int i = 0; i < 8; ++i) {
      auto took = TimedPoll();
      ASSERT_TRUE(took.has_value()) << "poll " << i << " was not answered";
      EXPECT_LT(took->count(), 1000) << "poll " << i;
      std::this_thread::sleep_for(700ms);
    }
    stop = true;
    attacker.join();
  }
}

TEST_F(SlowClients, RequestsAndIdleConnectionsHaveDeadlines) {
  wardix::Settings s;
  s.requestTimeout = 2s;
  s.idleTimeout = 1s;
  Start(s);
  struct Case {
    const char* what;
    std::string opening;
    std::string trickle;  // a byte every 200 ms: a per-byte timer would never fire
    std::chrono::milliseconds closedBy;
  };
  const std::vector<Case> cases = {
      {"header block never finished", "", "GET /sondas/action/web1 HTTP/1.1\r\nX-Pad: " + std::string(200, 'a'),
       3500ms},
      {"body never finished",
       "POST /sondas/insertcommands HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 5000\r\n\r\n",
       std::string(200, 'a'), 3500ms},
      {"connection never used", "", "", 2500ms},
      {"kept alive after an answer", "GET /sondas/action/ghost HTTP/1.1\r\nHost: c\r\nNonce: 1\r\n\r\n", "", 2500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fd sock = Connect(console->port);
    ASSERT_GE(sock.fd, 0);
    const auto t0 = Clock::now();
    ASSERT_TRUE(SendAll(sock.fd, c.opening));
    bool closed = false;
    std::string got;
    for (std::size_t i = 0; i < c.trickle.size() && !closed; ++i) {
      if (!SendAll(sock.fd, c.trickle.substr(i, 1))) closed = true;
      std::this_thread::sleep_for(200ms);
      if (Clock::now() - t0 > c.closedBy) break;
      char buf[1024];
      ssize_t n = ::recv(sock.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) closed = true;
    }
    if (!closed) closed = ReadUntilClosed(sock.fd, c.closedBy).has_value();
    const auto took = Clock::now() - t0;
    EXPECT_TRUE(closed);
    EXPECT_LT(took, c.closedBy);
    EXPECT_GE(took, 900ms) << "closed before its time";
  }
  EXPECT_TRUE(TimedPoll().has_value());
}

TEST_F(SlowClients, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  wardix::Settings s;
  s.maxConnections = 5;
  Start(s);
  // The enrolment's connection is closed by its client, but the server may
  // count it until it reads the end; held connections taken while it still
  // counts would be turned away and its place given to the extra one.
  auto openReaches = [&](std::size_t n) {
    const auto end = Clock::now() + 5s;
    while (wardix::HttpOpenConnections(*console->http) != n && Clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    return wardix::HttpOpenConnections(*console->http) == n;
  };
  ASSERT_TRUE(openReaches(0));
  std::vector<Fd> held;
  for (int i = 0; i < 5; ++i) held.push_back(Connect(console->port));
  ASSERT_TRUE(openReaches(5)) << "the held connections were not all taken";
  Fd extra = Connect(console->port);
  ASSERT_GE(extra.fd, 0);
  ASSERT_TRUE(SendAll(extra.fd, "GET /sondas/action/web1 HTTP/1.1\r\nNonce: 1\r\n\r\n"));
  auto got = ReadUntilClosed(extra.fd, 1000ms);
  ASSERT_TRUE(got.has_value()) << "the connection over the bound was kept";
  EXPECT_TRUE(got->empty()) << *got;
  held.clear();
  ASSERT_TRUE(openReaches(0)) << "closed connections kept their places";
  EXPECT_TRUE(TimedPoll().has_value()) << "a freed place is taken again";
}

TEST(HttpServer, BodyOverTheCapIsRefusedBeforeItIsRead) {
  auto router = std::make_shared<wardix::HttpRouter>();
  std::atomic<int> called{0};
  router->Post("/p", [&](const httplib::Request&, httplib::Response& res) {
    ++called;
    res.set_content("ok", "text/plain");
  });
  wardix::HttpLimits limits;
  limits.maxBody = 1000;
  auto server = wardix::StartHttp({}, limits, router);
  ASSERT_TRUE(server.ok()) << server.error;
  const int port = wardix::HttpPort(*server.value);
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"declared length over the cap, nothing sent",
       "POST /p HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n", "HTTP/1.1 413 "},
      {"chunks past the cap", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'x') +
                                  "\r\n",
       "HTTP/1.1 413 "},
      {"within the cap", "POST /p HTTP/1.1\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" +
                             std::string(1000, 'x'),
       "HTTP/1.1 200 "},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fd s = Connect(port);
    ASSERT_TRUE(SendAll(s.fd, c.request));
    auto got = ReadUntilClosed(s.fd, 3000ms);
    ASSERT_TRUE(got.has_value()) << "not closed";
    EXPECT_EQ(got->rfind(c.status, 0), 0u) << *got;
  }
  EXPECT_EQ(called.load(), 1);
}

// An answer from a content provider goes out piece by piece as the reader
// takes it: the provider is never far ahead of the client, so the server
// holds about one piece however long the answer is. (Measured by what was
// produced against what was read, since the sanitizers' quarantine would
// hide a flat RSS.)
TEST(HttpServer, StreamedAnswersFollowTheReader) {
  constexpr std::size_t kPiece = 64 << 10, kPieces = 4096;  // 256 MiB
  // Loopback socket buffers hold some MB; a server holding the answer would
  // be 256 MiB ahead.
  constexpr std::size_t kMostAhead = 24u << 20;
  std::atomic<std::size_t> produced{0};
  auto piece = [&](std::size_t offset, httplib::DataSink& sink) {
    std::string bytes(kPiece, static_cast<char>('a' + (offset / kPiece) % 26));
    produced += kPiece;
    return sink.write(bytes.data(), bytes.size());
  };
  auto router = std::make_shared<wardix::HttpRouter>();
  router->Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/csv", [&](std::size_t offset, httplib::DataSink& sink) {
      if (!piece(offset, sink)) return false;
      if (offset + kPiece >= kPiece * kPieces) sink.done();
      return true;
    });
  });
  router->Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kPiece * kPieces, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) { return piece(offset, sink); });
  });
  auto server = wardix::StartHttp({}, {}, router);
  ASSERT_TRUE(server.ok()) << server.error;
  httplib::Client c("127.0.0.1", wardix::HttpPort(*server.value));
  c.set_read_timeout(120, 0);
  for (const char* path : {"/chunked", "/sized"}) {
    SCOPED_TRACE(path);
    produced = 0;
    std::size_t got = 0, mostAhead = 0;
    bool inOrder = true;
    auto r = c.Get(path, [&](const char* data, std::size_t n) {
      for (std::size_t i = 0; i < n; i += 4096) {
        inOrder = inOrder && data[i] == static_cast<char>('a' + ((got + i) / kPiece) % 26);
      }
      got += n;
      mostAhead = std::max(mostAhead, produced.load() - got);
      // A slow reader at the start: a server that buffered would run ahead.
      if (got < (8u << 20)) std::this_thread::sleep_for(std::chrono::microseconds(200));
      return true;
    });
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(got, kPiece * kPieces);
    EXPECT_TRUE(inOrder);
    EXPECT_LT(mostAhead, kMostAhead);
  }
}

}  // namespace
