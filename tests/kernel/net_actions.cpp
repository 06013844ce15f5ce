// Connects the network and database probe tests make from a process of their
// choosing: copied under another name it shows another executable name and
// task name. Exit status: 0 when the connect succeeded, otherwise its errno.
//
//   tcp4 ADDR PORT | udp4 ADDR PORT      connect an IPv4 socket
//   tcp6 ADDR PORT | udp6 ADDR PORT      connect an IPv6 socket (mapped v4 too)
//   udp4-send ADDR PORT                  send one datagram without connecting
//   unix PATH                            connect a unix stream socket
//   unix-abstract NAME                   the same to an abstract name
//   unix-full PREFIX                     a path of exactly 108 bytes, no NUL
//   tcp4-family FAMILY PORT              a TCP socket, address of another family
//   loop-tcp4 ADDR PORT COUNT            COUNT connects, each closed at once
//   as-uid UID ACTION...                 the action under another real user id
//   in DIR ACTION...                     the action from another working directory
//   on-cpu CPU ACTION...                 the action bound to one CPU
//   listen PATH READY                    a unix stream listener bound to PATH;
//   listen-abstract NAME READY           or to an abstract name; creates READY
//                                        once it listens, then waits to be killed
//   child EXE ACTION...                  runs EXE ACTION... and exits with its status
//
// PROBE_ACTIONS_LINGER_MS keeps the process alive after the action, so a
// monitor can still find it in /proc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Connect(int domain, int type, const sockaddr* addr, socklen_t len) {
  int fd = socket(domain, type, 0);
  if (fd < 0) return errno;
  int rc = connect(fd, addr, len) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

int Inet4(int type, const char* host, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) return EINVAL;
  return Connect(AF_INET, type, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

int Inet6(int type, const char* host, const char* port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(std::atoi(port)));
  if (inet_pton(AF_INET6, host, &a.sin6_addr) != 1) return EINVAL;
  return Connect(AF_INET6, type, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

int Udp4Send(const char* host, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) return EINVAL;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return errno;
  int rc = sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 1 ? 0 : errno;
  close(fd);
  return rc;
}

int Unix(const std::string& path, bool abstract) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  size_t off = abstract ? 1 : 0;
  std::memcpy(a.sun_path + off, path.data(), std::min(path.size(), sizeof a.sun_path - off));
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + path.size());
  return Connect(AF_UNIX, SOCK_STREAM, reinterpret_cast<sockaddr*>(&a), len);
}

// Fills all 108 bytes of the path, the prefix first, then 'x'.
int UnixFull(const std::string& prefix) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memset(a.sun_path, 'x', sizeof a.sun_path);
  std::memcpy(a.sun_path, prefix.data(), std::min(prefix.size(), sizeof a.sun_path));
  return Connect(AF_UNIX, SOCK_STREAM, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// The port bytes where an IPv4 address keeps them, under a foreign family.
int Tcp4Family(const char* family, const char* port) {
  sockaddr_in a{};
  a.sin_family = static_cast<sa_family_t>(std::atoi(family));
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return Connect(AF_INET, SOCK_STREAM, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Never accepts: connects complete in the backlog.
int UnixListen(const std::string& name, bool abstract, const char* ready) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  size_t off = abstract ? 1 : 0;
  std::memcpy(a.sun_path + off, name.data(), std::min(name.size(), sizeof a.sun_path - off));
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + name.size());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 64) != 0) return errno;
  int r = open(ready, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (r < 0) return errno;
  close(r);
  for (;;) pause();
}

int LoopTcp4(const char* host, const char* port, const char* count) {
  for (long i = 0, n = std::atol(count); i < n; ++i) {
    if (int rc = Inet4(SOCK_STREAM, host, port); rc != 0) return rc;
  }
  return 0;
}

int Child(char** argv) {
  pid_t pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return errno;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

int Run(int argc, char** argv) {
  if (argc < 2) return EINVAL;
  std::string a = argv[1];
  if (a == "tcp4" && argc == 4) return Inet4(SOCK_STREAM, argv[2], argv[3]);
  if (a == "udp4" && argc == 4) return Inet4(SOCK_DGRAM, argv[2], argv[3]);
  if (a == "tcp6" && argc == 4) return Inet6(SOCK_STREAM, argv[2], argv[3]);
  if (a == "udp6" && argc == 4) return Inet6(SOCK_DGRAM, argv[2], argv[3]);
  if (a == "udp4-send" && argc == 4) return Udp4Send(argv[2], argv[3]);
  if (a == "unix" && argc == 3) return Unix(argv[2], false);
  if (a == "unix-abstract" && argc == 3) return Unix(argv[2], true);
  if (a == "unix-full" && argc == 3) return UnixFull(argv[2]);
  if (a == "tcp4-family" && argc == 4) return Tcp4Family(argv[2], argv[3]);
  if (a == "loop-tcp4" && argc == 5) return LoopTcp4(argv[2], argv[3], argv[4]);
  if (a == "as-uid" && argc >= 4) {
    if (setresuid(static_cast<uid_t>(std::atoi(argv[2])), 0, 0) != 0) return errno;
    return Run(argc - 2, argv + 2);
  }
  if (a == "on-cpu" && argc >= 4) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(std::atoi(argv[2]), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return errno;
    return Run(argc - 2, argv + 2);
  }
  if (a == "in" && argc >= 4) {
    if (chdir(argv[2]) != 0) return errno;
    return Run(argc - 2, argv + 2);
  }
  if (a == "listen" && argc == 4) return UnixListen(argv[2], false, argv[3]);
  if (a == "listen-abstract" && argc == 4) return UnixListen(argv[2], true, argv[3]);
  if (a == "child" && argc >= 4) return Child(argv + 2);
  return EINVAL;
}

}  // namespace

int main(int argc, char** argv) {
  int rc = Run(argc, argv);
  if (const char* linger = std::getenv("PROBE_ACTIONS_LINGER_MS")) usleep(std::atoi(linger) * 1000);
  return rc;
}
