// Consoles that try to hold the agent: replies too large to keep, replies
// that never end, replies that trickle, and a link too slow for a large
// incident. The poll and the uplink must stay within their time and memory
// bounds and still lose no row.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/hmac.h"
#include "store/mensajero.h"
#include "store/querystatus.h"
#include "store/uplink.h"
#include "tests/store/raw_console.h"
#include "tests/store/store_test_util.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using storetest::Conn;
using storetest::TempDb;

constexpr const char* kAgent = "web-01";
const std::string kKey = "K3y0fTh1sAgent" + std::string(86, 'q');

// A console that answers by writing to the socket itself, so a test can send
// a gigabyte without ever holding it, and reads request bodies at a chosen
// rate. One request at a time per connection.
struct StreamingConsole {
  struct Request {
    std::string head;  // request line and headers
    std::string body;
  };
  // Writes the reply; returns false to close the connection afterwards.
  using Reply = std::function<bool(int fd, const Request&, StreamingConsole&)>;

  Reply reply;
  size_t readBytesPerSecond;  // 0: as fast as it comes
  int listenFd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> handlers;
  std::vector<Request> requests;

  explicit StreamingConsole(Reply r, size_t rate = 0) : reply(std::move(r)), readBytesPerSecond(rate) {
    // A small receive window, so the slow reader throttles the sender
    // rather than the kernel buffering the whole body.
    listenFd = rawconsole::ListenOnLoopback(&port, rate != 0 ? 64 * 1024 : 0);
    acceptor = std::thread([this] {
      while (Readable(listenFd)) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard l(mu);
        handlers.emplace_back([this, fd] {
          Serve(fd);
          ::close(fd);
        });
      }
    });
  }
  ~StreamingConsole() {
    stopping = true;
    acceptor.join();
    for (auto& t : handlers) t.join();
    ::close(listenFd);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::vector<Request> Requests() {
    std::lock_guard l(mu);
    return requests;
  }

  bool Readable(int fd) {
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  // False once the client has gone (or the console stops).
  bool Send(int fd, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      if (stopping) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (p.revents & (POLLERR | POLLHUP)) return false;
      const ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
  // Sleeps, unless the console stops first.
  bool Pause(std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      if (stopping) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  bool Fill(int fd, std::string& buf, size_t n) {
    char chunk[65536];
    while (buf.size() < n) {
      if (!Readable(fd)) return false;
      size_t want = sizeof chunk;
      if (readBytesPerSecond != 0) want = std::min(want, readBytesPerSecond / 10);
      const ssize_t r = ::read(fd, chunk, want);
      if (r <= 0) return false;
      buf.append(chunk, static_cast<size_t>(r));
      if (readBytesPerSecond != 0 &&
          !Pause(std::chrono::milliseconds(1000 * static_cast<size_t>(r) / readBytesPerSecond)))
        return false;
    }
    return true;
  }

  void Serve(int fd) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!Fill(fd, buf, buf.size() + 1)) return;
      Request req;
      req.head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      size_t length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "})
        if (size_t at = req.head.find(name); at != std::string::npos)
          length = std::stoul(req.head.substr(at + std::string_view(name).size()));
      if (!Fill(fd, buf, length)) return;
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard l(mu);
        requests.push_back(req);
      }
      if (!reply(fd, req, *this)) return;
    }
  }
};

std::string HeaderValue(const std::string& head, const std::string& name) {
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

// Peak memory of this process since the last reset, in bytes.
long long PeakBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}
long long ResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}
// Makes VmHWM start again from the present resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

constexpr long long kMemoryBound = 64LL << 20;

// Streams `total` bytes of body (endless when 0) in 64 KiB pieces, or as
// chunks of chunked coding.
bool StreamBody(int fd, StreamingConsole& s, unsigned long long total, bool chunked) {
  const std::string piece(64 * 1024, 'x');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  for (unsigned long long sent = 0; total == 0 || sent < total; sent += piece.size()) {
    if (chunked ? !(s.Send(fd, size) && s.Send(fd, piece) && s.Send(fd, "\r\n")) : !s.Send(fd, piece))
      return false;
  }
  return true;
}

bool Trickle(int fd, StreamingConsole& s) {
  while (s.Send(fd, "x"))
    if (!s.Pause(1s)) return false;
  return false;
}

struct HostileReply {
  const char* what;
  std::string head;  // status line and headers, blank line included
  std::function<bool(int, StreamingConsole&)> body;
};

std::vector<HostileReply> HostileReplies(int status) {
  const std::string line = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  return {
      {"1 GiB body with its length", line + "Content-Length: 1073741824\r\n\r\n",
       [](int fd, StreamingConsole& s) { return StreamBody(fd, s, 1ULL << 30, false); }},
      {"endless chunked body", line + "Transfer-Encoding: chunked\r\n\r\n",
       [](int fd, StreamingConsole& s) { return StreamBody(fd, s, 0, true); }},
      {"endless body until close", line + "Connection: close\r\n\r\n",
       [](int fd, StreamingConsole& s) { return StreamBody(fd, s, 0, false); }},
      {"short announced body, a byte a second", line + "Content-Length: 100\r\n\r\n",
       [](int fd, StreamingConsole& s) { return Trickle(fd, s); }},
      {"chunked body, a byte a second", line + "Transfer-Encoding: chunked\r\n\r\n1\r\n",
       [](int fd, StreamingConsole& s) { return Trickle(fd, s); }},
  };
}

TEST(HostileConsole, ThePollGivesNoneWithinItsLimitAndHoldsNoLargeReply) {
  const auto limit = 4s;
  for (const HostileReply& h : HostileReplies(200)) {
    SCOPED_TRACE(h.what);
    // A body with a length starts with a valid signed answer, so only the
    // bound can turn it into "none".
    StreamingConsole console([&](int fd, const StreamingConsole::Request& r, StreamingConsole& s) {
      const std::string nonce = HeaderValue(r.head, "Nonce");
      const std::string valid = "{\"action\":\"Armed-" + HmacHex(kKey, nonce + "Armed") + "\"}";
      const bool chunked = h.head.find("chunked") != std::string::npos;
      return s.Send(fd, h.head) && (chunked || s.Send(fd, valid)) && h.body(fd, s);
    });
    ResetPeak();
    const long long before = ResidentBytes();
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    const std::string word = Querystatus(console.Url(), kAgent, kKey, limit);
    const auto took = Clock::now() - start;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(word, "none");
    EXPECT_LT(took, limit + 1s);
    EXPECT_LT(PeakBytes() - before, kMemoryBound) << "peak " << PeakBytes() << " before " << before;
    EXPECT_NE(err.find("status poll: "), std::string::npos) << err;
  }
}

TEST(HostileConsole, AReplyJustUnderTheBoundStillArms) {
  StreamingConsole console([&](int fd, const StreamingConsole::Request& r, StreamingConsole& s) {
    const std::string nonce = HeaderValue(r.head, "Nonce");
    std::string body = "{\"action\":\"Armed-" + HmacHex(kKey, nonce + "Armed") + "\"}";
    body.append(kPollReplyMax - body.size(), ' ');
    return s.Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  EXPECT_EQ(Querystatus(console.Url(), kAgent, kKey, 5s), "Armed");
}

TEST(HostileConsole, TheUplinkTakesA201AtItsHeadersWhateverTheBodyDoes) {
  constexpr int kRows = 9;
  for (const HostileReply& h : HostileReplies(201)) {
    SCOPED_TRACE(h.what);
    TempDb db;
    UplinkSettings settings{{db.path, 2000}, 15s, 15s};
    for (int i = 0; i < kRows; ++i)
      StoreMessage(settings.db, MessageCMD{"cmd" + std::to_string(i), "bash", "1", "2", "root"}, 1700000000 + i);
    StreamingConsole console([&](int fd, const StreamingConsole::Request&, StreamingConsole& s) {
      return s.Send(fd, h.head) && h.body(fd, s);
    });
    ResetPeak();
    const long long before = ResidentBytes();
    testing::internal::CaptureStdout();
    const auto start = Clock::now();
    StoreSemaphore sem;
    UplinkCursor cursor;
    const CycleEnd end = UplinkCycle(sem, settings, cursor, console.Url(), kAgent, kKey);
    const auto took = Clock::now() - start;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(end, CycleEnd::Forwarded);
    EXPECT_EQ(out, "");
    EXPECT_EQ(console.Requests().size(), static_cast<size_t>(kRows));
    EXPECT_EQ(Conn(db.path).One("select count(*) from commands"), "0");
    // A body is waited for at most a moment per row, never the post's limit.
    EXPECT_LT(took, kRows * 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_LT(PeakBytes() - before, kMemoryBound);
  }
}

std::string Base64Junk(size_t n) {
  std::string s(n, 'A');
  for (size_t i = 0; i < n; ++i) s[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7919) % 64];
  return s;
}

TEST(HostileConsole, ALargeIncidentOnASlowLinkDoesNotHoldBackTheOthers) {
  struct Case {
    const char* what;
    size_t slowLinkRate;  // the uplink's assumption
    bool bigArrives;
  } cases[] = {
      // 30 MiB at 1 MiB/s needs about 30 s; 15 s plus the size at 256 KiB/s allows 135 s.
      {"limit grown with the size", kSlowLinkBytesPerSecond, true},
      // A link slower than assumed: the big one runs out of time, stays here,
      // and the small ones behind it still go.
      {"link slower than assumed", 1ULL << 40, false},
  };
  const std::string big = Base64Junk(30 << 20);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDb db;
    UplinkSettings settings{{db.path, 2000}, k.bigArrives ? 15s : 2s, 15s};
    settings.slowLinkBytesPerSecond = k.slowLinkRate;
    MessageIncident m;
    m.itext = "big";
    m.binstring = big;
    StoreMessage(settings.db, m, 1700000000);
    for (int i = 0; i < 3; ++i) {
      MessageIncident small;
      small.itext = "small" + std::to_string(i);
      StoreMessage(settings.db, small, 1700000001 + i);
    }
    std::mutex mu;
    std::vector<std::string> arrived;
    StreamingConsole console(
        [&](int fd, const StreamingConsole::Request& r, StreamingConsole& s) {
          const size_t at = r.body.find("\"name\":\"");
          {
            std::lock_guard l(mu);
            arrived.push_back(r.body.substr(at + 8, r.body.find('"', at + 8) - at - 8));
          }
          return s.Send(fd, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
        },
        1 << 20);
    // The big one is a batch of its own; the small ones behind it come in
    // the next cycle, whatever became of it.
    StoreSemaphore sem;
    UplinkCursor cursor;
    testing::internal::CaptureStdout();
    UplinkCycle(sem, settings, cursor, console.Url(), kAgent, kKey);
    UplinkCycle(sem, settings, cursor, console.Url(), kAgent, kKey);
    const std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> want = {"small0", "small1", "small2"};
    if (k.bigArrives) want.insert(want.begin(), "big");
    {
      std::lock_guard l(mu);
      EXPECT_EQ(arrived, want);
    }
    Conn c(db.path);
    EXPECT_EQ(c.One("select group_concat(itext) from incidents"), k.bigArrives ? "" : "big");
    if (!k.bigArrives) {
      EXPECT_NE(out.find("Connection FAIL  "), std::string::npos) << out;
    }
  }
}

TEST(HostileConsole, PostLimitGrowsWithTheBodyUpToItsCap) {
  UplinkSettings s{{"", 0}, 15s, 15s};
  struct Case {
    size_t bytes;
    std::chrono::milliseconds want;
  } cases[] = {
      {0, 15s}, {1000, 15003ms}, {256 * 1024, 16s}, {20 << 20, 95s}, {size_t{1} << 34, kMaxPostLimit},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(PostLimit(s, 15s, k.bytes), k.want) << k.bytes;
  }
}

}  // namespace
}  // namespace dorvane
