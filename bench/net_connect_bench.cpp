// Run inside a guest kernel (tools/kvm/run-in-vm --kernel 6.12 -- <build>/bench/net_connect_bench):
// what recording every IPv4 connect and guarding the database costs.
// Loopback TCP connects and unix stream connects (to an ordinary socket, and
// by a listed client to a socket where the database server listens) are
// timed with no agent, then with the real agent armed (its network monitor
// and database guard attached; the console, which a deployment runs
// elsewhere, held still while they are timed); the second TCP loop's
// connects are then
// followed to stored rows (the agent's database plus what the uplink already
// moved to the console) and to rows at the console.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "agent_harness.h"
#include "loopback_listener.h"

namespace {

using namespace dorvane::test;
using Clock = std::chrono::steady_clock;

// Seconds per connect over n connects, each socket closed at once.
double ConnectLoop(int port, int n) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("connect");
    close(fd);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count() / n;
}

// A unix stream listener that accepts and closes at once on its own thread.
struct UnixAcceptor {
  std::string path;
  int fd = -1;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  explicit UnixAcceptor(std::string p) : path(std::move(p)) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ::unlink(path.c_str());
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) std::perror(path.c_str());
    acceptor = std::thread([this] {
      while (!stop) {
        int c = accept(fd, nullptr, nullptr);
        if (c >= 0) close(c);
      }
    });
  }
  ~UnixAcceptor() {
    stop = true;
    shutdown(fd, SHUT_RDWR);
    acceptor.join();
    close(fd);
    ::unlink(path.c_str());
  }
};

double UnixLoop(const std::string& path, int n) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror(path.c_str());
    close(fd);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count() / n;
}

// An executable name cut to the 14 characters that are compared, so it fits
// a 15-byte list entry.
std::string ListedName(const std::string& exeLink) {
  std::error_code ec;
  return std::filesystem::read_symlink(exeLink, ec).filename().string().substr(0, 14);
}

size_t CountRows(const std::string& db, const std::string& prefix) {
  size_t n = 0;
  for (auto& r : Rows(db, "connections"))
    if (r["command"].compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 3000;
  AcceptingListener l;
  ConnectLoop(l.port, 200);  // warm-up
  double bare = ConnectLoop(l.port, n);
  UnixAcceptor other("/tmp/bench-other.sock");
  UnixAcceptor database("/run/mysqld/bench.sock");
  UnixLoop(other.path, 200);
  double bareOther = UnixLoop(other.path, n);
  double bareDb = UnixLoop(database.path, n);

  // This program and its parent may reach the database.
  std::string listed = ListedName("/proc/self/exe") + "," + ListedName("/proc/" + std::to_string(getppid()) + "/exe");
  Product product;
  std::string err = product.Start("bpfprotection=1\ndbaccess=" + listed + "\n",
                                  {"NetLog Running\n", "DB protection Running\n"});
  if (err.empty()) err = product.Arm();
  if (!err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  // The loop's connects are recorded under this process's task name.
  char comm[17] = {};
  std::FILE* f = std::fopen("/proc/self/comm", "r");
  if (!f || !std::fgets(comm, sizeof comm, f)) return 1;
  std::fclose(f);
  std::string name(comm);
  if (!name.empty() && name.back() == '\n') name.pop_back();

  // The unix loops first, while the agent has no recorded connect to handle.
  double watchedOther = 0, watchedDb = 0, watched = 0, loopEnd = 0;
  Clock::time_point t0;
  {
    ConsoleHeld held(product);
    watchedOther = UnixLoop(other.path, n);
    watchedDb = UnixLoop(database.path, n);
    t0 = Clock::now();
    watched = ConnectLoop(l.port, n);
    loopEnd = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  double stored = -1, forwarded = -1;
  size_t atConsole = 0, local = 0;
  while (std::chrono::duration<double>(Clock::now() - t0).count() < 600) {
    atConsole = CountRows(product.dir + "/console.db", name);
    local = CountRows(product.db, name);
    double now = std::chrono::duration<double>(Clock::now() - t0).count();
    // A row accepted by the console and not yet deleted counts twice for a
    // moment; that can only bring "stored" forward by a few rows' time.
    if (stored < 0 && atConsole + local >= static_cast<size_t>(n)) stored = now;
    if (atConsole >= static_cast<size_t>(n)) {
      forwarded = now;
      break;
    }
    // Stored rows move on only once the store writer has stored another
    // message (it waits for one holding the store semaphore): one more
    // recorded connect makes one.
    if (stored >= 0) ConnectLoop(l.port, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string log = ReadFile(product.agentLog);
  bool lost = log.find("perf event ring buffer full (tcp)") != std::string::npos;

  std::printf("connects: %d loopback TCP connects per loop\n", n);
  std::printf("connect latency, no agent:            %8.1f us\n", bare * 1e6);
  std::printf("connect latency, agent armed:         %8.1f us  (%.2fx)\n", watched * 1e6, watched / bare);
  std::printf("unix connect, other socket, no agent:  %8.1f us\n", bareOther * 1e6);
  std::printf("unix connect, other socket, guarded:   %8.1f us  (%.2fx)\n", watchedOther * 1e6,
              watchedOther / bareOther);
  std::printf("unix connect, database, no agent:      %8.1f us\n", bareDb * 1e6);
  std::printf("unix connect, database, listed client: %8.1f us  (%.2fx)\n", watchedDb * 1e6, watchedDb / bareDb);
  std::printf("connect loop took                     %8.2f s\n", loopEnd);
  std::printf("all %d rows stored after              %8.2f s  -> %.0f rows/s end to end\n", n, stored,
              stored > 0 ? n / stored : 0.0);
  std::printf("all %d rows at the console after      %8.2f s  -> %.0f rows/s (console %zu, local %zu)\n", n,
              forwarded, forwarded > 0 ? n / forwarded : 0.0, atConsole, local);
  std::printf("lost samples reported: %s\n", lost ? "yes" : "no");
  return forwarded > 0 ? 0 : 1;
}
