/*
 * Tests the poll that asks a console for the agent's action word, which counts only if the reply
 * carries a MAC made with the shared key over the nonce just sent; the replies rejected here yield
 * "none". FakeConsole answers through a real HTTP server with a body each test builds from the
 * received nonce, while RawConsole drives a bare socket for replies that stall or break off. Both
 * run the test's callback on their own thread, so it has to be in place before the poll starts.
 * The other tests check how the address is built and what a nonce looks like, without a console.
 */
#include "store/querystatus.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "common/hmac.h"

namespace dorvane {
namespace {

constexpr const char* kKey = "shared-key-of-this-agent";

// A console on 127.0.0.1 whose answer each test chooses; it records what the
// agent sent.
struct FakeConsole {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Guards the three last* fields, which a server thread writes and the test thread reads.
  std::mutex mu;
  std::string lastPath, lastNonce;
  httplib::Headers lastHeaders;
  // Runs on a server thread without mu held. It must be set before the first request, because
  // calling an empty std::function throws.
  std::function<void(const std::string& nonce, httplib::Response&)> answer;

  FakeConsole() {
    // The pattern takes every path, so a request to an unexpected path is recorded too instead of
    // ending in a 404.
    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::string nonce = req.get_header_value("Nonce");
      {
        // Recorded before the answer goes out, so the values are in place once the poll has its
        // reply.
        std::lock_guard l(mu);
        lastPath = req.path;
        lastNonce = nonce;
        lastHeaders = req.headers;
      }
      answer(nonce, res);
    });
    // Binding happens before the thread starts, so port is known, and Url() valid, as soon as the
    // constructor returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeConsole() {
    // Makes listen_after_bind return; without it the join would wait forever.
    server.stop();
    thread.join();
  }
  std::string Url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

// The MAC covers the nonce directly followed by the word: for nonce 12345678901234567 and Armed it
// is taken over "12345678901234567Armed", and the value becomes "Armed-" plus the hex digits.
std::string Signed(const std::string& word, const std::string& nonce, const std::string& key = kKey) {
  return word + "-" + HmacHex(key, nonce + word);
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the detour through unsigned
  // char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The dash rows fit a split at each dash with the word first and the MAC second: in "Ar-med-" plus
// MAC the second piece is "med", which is no MAC, while a third piece "trailing" changes nothing.
// The HTTP status plays no part, as the signed 500 shows.
TEST(Querystatus, RepliesTable) {
  struct Case {
    const char* name;
    int status;
    std::function<std::string(const std::string& nonce)> body;
    const char* want;
  } cases[] = {
      {"signed Armed", 200, [](auto n) { return R"({"action":")" + Signed("Armed", n) + R"("})"; }, "Armed"},
      {"signed Disarmed", 200, [](auto n) { return R"({"action":")" + Signed("Disarmed", n) + R"("})"; }, "Disarmed"},
      {"array-wrapped", 200, [](auto n) { return R"([{"action":")" + Signed("Armed", n) + R"("}])"; }, "Armed"},
      {"first of two objects", 200,
       [](auto n) { return R"([{"action":")" + Signed("Armed", n) + R"("},{"action":"x"}])"; }, "Armed"},
      {"status 500 still signed", 500, [](auto n) { return R"({"action":")" + Signed("Armed", n) + R"("})"; }, "Armed"},
      {"MAC of another nonce", 200,
       [](auto) { return R"({"action":")" + Signed("Armed", "12345678901234567") + R"("})"; }, "none"},
      {"MAC in upper case", 200,
       [](auto n) { return R"({"action":"Armed-)" + Upper(HmacHex(kKey, n + "Armed")) + R"("})"; }, "none"},
      {"MAC with another key", 200,
       [](auto n) { return R"({"action":")" + Signed("Armed", n, "other-key") + R"("})"; }, "none"},
      {"word without dash", 200, [](auto) { return std::string(R"({"action":"Armed"})"); }, "none"},
      {"word containing a dash", 200,
       [](auto n) { return R"({"action":")" + Signed("Ar-med", n) + R"("})"; }, "none"},
      {"extra pieces ignored", 200,
       [](auto n) { return R"({"action":")" + Signed("Armed", n) + R"(-trailing"})"; }, "Armed"},
      {"action not a string", 200, [](auto) { return std::string(R"({"action":5})"); }, "none"},
      {"missing action", 200, [](auto) { return std::string(R"({"state":"Armed"})"); }, "none"},
      {"garbage", 200, [](auto) { return std::string("<html>proxy error</html>"); }, "none"},
      {"empty body", 204, [](auto) { return std::string(); }, "none"},
      {"escaped word", 200,
       [](auto n) { return R"({"action":"Arm\u0065d-)" + HmacHex(kKey, n + "Armed") + R"("})"; }, "Armed"},
  };
  FakeConsole console;
  for (const auto& c : cases) {
    // Holds c by reference; the poll ends within this pass, before c moves on.
    console.answer = [&](const std::string& nonce, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body(nonce), "application/json");
    };
    EXPECT_EQ(Querystatus(console.Url(), "web-01", kKey), c.want) << c.name;
  }
}

TEST(Querystatus, SendsOnlyTheNonceToTheActionPathOfTheConsole) {
  FakeConsole console;
  console.answer = [](const std::string& n, httplib::Response& res) {
    res.set_content(R"({"action":")" + Signed("Armed", n) + R"("})", "application/json");
  };
  // The base path must be gone from the request, and the space, slash and percent sign in the name
  // must come through encoding and the server's decoding unchanged.
  EXPECT_EQ(Querystatus(console.Url("/some/base/path?x=1"), "web 01/a%b", kKey), "Armed");
  std::lock_guard l(console.mu);
  EXPECT_EQ(console.lastPath, "/sondas/action/web 01/a%b");  // as decoded by the server
  EXPECT_EQ(console.lastNonce.size(), 17u);
  // HTTP client libraries tend to add such headers unasked. httplib ignores case in header names,
  // so another spelling would be found as well.
  EXPECT_EQ(console.lastHeaders.count("Accept"), 0u);
  EXPECT_EQ(console.lastHeaders.count("User-Agent"), 0u);
}

// The path of the address is replaced but its query kept. In the name a space becomes %20 and a
// percent sign %25, while a slash stays a slash.
TEST(ActionUrl, ReplacesThePathAndEncodesTheName) {
  struct Case {
    const char* api;
    const char* name;
    const char* want;
  } cases[] = {
      {"http://c:8080", "web-01", "http://c:8080/sondas/action/web-01"},
      {"https://c/base/", "web-01", "https://c/sondas/action/web-01"},
      {"http://c/base?tenant=2", "a b", "http://c/sondas/action/a%20b?tenant=2"},
      {"http://c", "a/b", "http://c/sondas/action/a/b"},
      {"http://c", "p%q", "http://c/sondas/action/p%25q"},
  };
  for (const auto& c : cases) {
    Result<std::string> url = ActionUrl(c.api, c.name);
    EXPECT_EQ(url.value, c.want) << c.api << " " << c.name << " " << url.error;
  }
  for (const char* bad : {"", "not a url", "console:8080", "ftp://c/x", "http://"}) {
    Result<std::string> url = ActionUrl(bad, "n");
    if (std::string(bad) == "ftp://c/x") continue;  // parses; the transfer itself refuses it
    EXPECT_EQ(url.value, "") << bad;
    EXPECT_NE(url.error, "") << bad;
  }
}

TEST(Querystatus, NoUsableConsoleMeansNone) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(Querystatus("not a url", "n", kKey), "none");
  EXPECT_EQ(Querystatus("ftp://127.0.0.1/x", "n", kKey), "none");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("not a url"), std::string::npos) << log;

  // A port nobody listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one. The socket is closed without ever listening, so a
  // connection to that port is refused.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  EXPECT_EQ(Querystatus("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "n", kKey), "none");
}

// A listener that accepts and then behaves as told, for replies no HTTP
// server library would produce.
struct RawConsole {
  int fd = -1;
  int port = 0;
  std::thread thread;
  // Closed only in the destructor, so a behave that does nothing leaves the client waiting rather
  // than seeing a hang-up.
  std::vector<int> clients;
  explicit RawConsole(std::function<void(int client)> behave) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this, behave] {
      // One connection per console; a second client would wait in the backlog unanswered.
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);  // the request
      (void)n;
      clients.push_back(c);
      behave(c);
    });
  }
  ~RawConsole() {
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown before this wakes an accept that is still blocked because nobody connected.
    thread.join();
    for (int c : clients) ::close(c);
    ::close(fd);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST(Querystatus, AConsoleThatNeverAnswersCountsAsNoneAfterTheLimit) {
  RawConsole silent([](int) {});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Querystatus(silent.Url(), "n", kKey, std::chrono::milliseconds(500)), "none");
  auto took = std::chrono::steady_clock::now() - start;
  // 50 ms of slack below the 500 ms limit; the upper bound only shows that the limit ended the
  // wait.
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(Querystatus, AReplyCutMidBodyIsLoggedAndCountsAsNone) {
  RawConsole cut([](int c) {
    // Promises 200 body bytes and delivers 17, so the transfer fails although the status line says
    // 200.
    const char resp[] = "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n{\"action\":\"Armed-";
    ::send(c, resp, sizeof resp - 1, 0);
    ::shutdown(c, SHUT_RDWR);
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(Querystatus(cut.Url(), "n", kKey), "none");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("status poll: reading the reply failed"), std::string::npos) << log;
}

TEST(NewNonce, SeventeenDigitsWithoutLeadingZeroAndNotRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string n = NewNonce();
    ASSERT_EQ(n.size(), 17u) << n;
    ASSERT_NE(n[0], '0') << n;
    ASSERT_EQ(n.find_first_not_of("0123456789"), std::string::npos) << n;
    seen.insert(n);
  }
  // 2000 draws make about 2 million pairs; if drawn evenly from the 9 * 10^16 possible values, a
  // repeat has a chance of roughly 2 in 10^11.
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace dorvane
