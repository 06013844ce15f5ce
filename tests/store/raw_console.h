// A console on a raw socket that answers each request with whatever bytes a
// test chooses, including answers no real HTTP server would give: garbage,
// half a status line, a dropped connection, a reply that stalls. It records
// every request with the connection it came on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dorvane::rawconsole {

struct Request {
  int connection = 0;  // 0 for the first connection accepted, 1 for the next, ...
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Answer {
  std::string bytes;   // written as they are
  bool close = false;  // close the connection after writing
  bool stall = false;  // after writing, keep the connection open and silent until the client leaves
};

inline Answer Status(int code, std::string_view reason = "X") {
  return {"HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\nContent-Length: 0\r\n\r\n"};
}

// A listening TCP socket on a free loopback port (written to *port). A
// receive buffer size other than 0 is set before listening, so accepted
// connections get a small window. Throws when it cannot listen.
inline int ListenOnLoopback(int* port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd >= 0 && receiveBuffer != 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("test console: cannot listen on loopback");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

struct RawConsole {
  // Called for every request with its index over the server's life.
  std::function<Answer(const Request&, int index)> answer;

  int listenFd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> handlers;
  std::vector<Request> requests;
  int connections = 0;

  explicit RawConsole(std::function<Answer(const Request&, int)> a) : answer(std::move(a)) {
    listenFd = ListenOnLoopback(&port);
    acceptor = std::thread([this] { AcceptLoop(); });
  }

  ~RawConsole() {
    stopping = true;
    acceptor.join();
    std::vector<std::thread> hs;
    {
      std::lock_guard l(mu);
      hs.swap(handlers);
    }
    for (auto& t : hs) t.join();
    ::close(listenFd);
  }

  std::string Url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  std::vector<Request> Requests() {
    std::lock_guard l(mu);
    return requests;
  }
  int Connections() {
    std::lock_guard l(mu);
    return connections;
  }

 private:
  // Waits for fd to become readable; false on stop.
  bool WaitReadable(int fd) {
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 20);
      if (r > 0) return true;
    }
    return false;
  }

  void AcceptLoop() {
    while (WaitReadable(listenFd)) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard l(mu);
      const int conn = connections++;
      handlers.emplace_back([this, fd, conn] {
        Serve(fd, conn);
        ::close(fd);
      });
    }
  }

  // Reads into buf until it holds n bytes; false when the peer left or on stop.
  bool Fill(int fd, std::string& buf, size_t n) {
    char chunk[65536];
    while (buf.size() < n) {
      if (!WaitReadable(fd)) return false;
      ssize_t r = ::read(fd, chunk, sizeof chunk);
      if (r <= 0) return false;
      buf.append(chunk, static_cast<size_t>(r));
    }
    return true;
  }

  void WriteAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size() && !stopping) {
      ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }

  void Serve(int fd, int conn) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(fd, buf, buf.size() + 1)) return;
      }
      Request req;
      req.connection = conn;
      const std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t lineEnd = head.find("\r\n");
      const std::string first = head.substr(0, lineEnd);
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          std::transform(name.begin(), name.end(), name.begin(),
                         [](unsigned char c) { return std::tolower(c); });
          size_t v = line.find_first_not_of(' ', colon + 1);
          req.headers[name] = v == std::string::npos ? "" : line.substr(v);
        }
        pos = e + 2;
      }
      size_t length = 0;
      if (auto it = req.headers.find("content-length"); it != req.headers.end())
        length = std::stoul(it->second);
      if (!Fill(fd, buf, length)) return;
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      int index;
      {
        std::lock_guard l(mu);
        index = static_cast<int>(requests.size());
        requests.push_back(req);
      }
      const Answer a = answer(req, index);
      WriteAll(fd, a.bytes);
      if (a.stall) {
        // Silent until the client gives up and closes.
        char c;
        while (WaitReadable(fd) && ::read(fd, &c, 1) > 0) {
        }
        return;
      }
      if (a.close) return;
    }
  }
};

// A port on 127.0.0.1 where nothing listens.
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace dorvane::rawconsole
