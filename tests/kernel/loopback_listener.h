// TCP listeners on the loopback at a port the kernel picks, for tests and
// timed loops that need somewhere real to connect to.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

// Never accepts: connects complete in its backlog, so a test's connect is
// over as soon as the handshake is. port stays 0 when the socket could not
// be set up.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(int backlog = 512) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd, backlog) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

// Accepts and closes at once on a thread of its own, so timed connect loops
// never fill the backlog and a measured connect costs a whole handshake
// without any server work.
struct AcceptingListener {
  // A deep backlog: the timed loops connect far faster than one thread
  // accepts.
  Listener l{4096};
  int port = l.port;
  std::atomic<bool> stop{false};
  std::thread acceptor{[this] {
    while (!stop) {
      int c = accept(l.fd, nullptr, nullptr);
      if (c >= 0) close(c);
    }
  }};
  AcceptingListener() = default;
  AcceptingListener(const AcceptingListener&) = delete;
  AcceptingListener& operator=(const AcceptingListener&) = delete;
  ~AcceptingListener() {
    stop = true;
    shutdown(l.fd, SHUT_RDWR);
    acceptor.join();
  }
};
