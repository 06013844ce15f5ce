// Run inside a guest kernel (tools/kvm/run-in-vm --kernel 6.12 -- <build>/bench/net_connect_bench):
// what recording every IPv4 connect costs. Loopback TCP connects are timed
// with no agent, then with the real agent armed (its network monitor
// attached); the second loop's connects are then followed to stored rows
// (the agent's database plus what the uplink already moved to the console)
// and to rows at the console.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>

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

  Product product;
  std::string err = product.Start("", {"NetLog Running\n"});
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

  auto t0 = Clock::now();
  double watched = ConnectLoop(l.port, n);
  double loopEnd = std::chrono::duration<double>(Clock::now() - t0).count();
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
  std::printf("connect latency, network monitor on:  %8.1f us  (%.2fx)\n", watched * 1e6, watched / bare);
  std::printf("connect loop took                     %8.2f s\n", loopEnd);
  std::printf("all %d rows stored after              %8.2f s  -> %.0f rows/s end to end\n", n, stored,
              stored > 0 ? n / stored : 0.0);
  std::printf("all %d rows at the console after      %8.2f s  -> %.0f rows/s (console %zu, local %zu)\n", n,
              forwarded, forwarded > 0 ? n / forwarded : 0.0, atConsole, local);
  std::printf("lost samples reported: %s\n", lost ? "yes" : "no");
  return forwarded > 0 ? 0 : 1;
}
