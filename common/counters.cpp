/*
 * Keeps process-wide tallies in function-local statics and renders them as one log line. The
 * registry's mutex guards finding, adding and listing monitors, while the counts themselves are
 * atomics, changed through the returned reference without that lock. Record counts sit in fixed
 * arrays indexed by RecordKind. The line loads its counters one after another while other threads
 * may still add to them, so its figures are no snapshot of a single instant.
 */
#include "common/counters.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <utility>

#include "common/log.h"

namespace dorvane {
namespace {

struct Registry {
  std::mutex mu;
  // A deque keeps the addresses of its elements when it grows at the end.
  std::deque<std::pair<std::string, MonitorCounts>> monitors;
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

struct KindCounts {
  std::atomic<uint64_t> queued[3]{}, stored[3]{}, forwarded[3]{};
};

KindCounts& Kinds() {
  static KindCounts k;
  return k;
}

std::string Triple(const char* what, const std::atomic<uint64_t> (&n)[3]) {
  return Sprintf("%s incidents=%llu commands=%llu connections=%llu", what,
                 static_cast<unsigned long long>(n[kIncidentKind].load()),
                 static_cast<unsigned long long>(n[kCommandKind].load()),
                 static_cast<unsigned long long>(n[kConnectionKind].load()));
}

}  // namespace

MonitorCounts& CountsOf(const std::string& monitor) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  for (auto& [name, counts] : r.monitors)
    if (name == monitor) return counts;
  // The atomics in MonitorCounts can be neither copied nor moved, so the pair is built in place
  // from the name and an empty argument list.
  r.monitors.emplace_back(std::piecewise_construct, std::forward_as_tuple(monitor), std::forward_as_tuple());
  return r.monitors.back().second;
}

// Relaxed order is enough: no other data is published through these counts, only the sums matter.
void CountQueued(RecordKind kind) { Kinds().queued[kind].fetch_add(1, std::memory_order_relaxed); }
void CountStored(RecordKind kind) { Kinds().stored[kind].fetch_add(1, std::memory_order_relaxed); }
void CountForwarded(RecordKind kind) { Kinds().forwarded[kind].fetch_add(1, std::memory_order_relaxed); }

std::string CountersLine() {
  std::string line = "counters:";
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    const char* sep = " ";
    for (auto& [name, counts] : r.monitors) {
      line += Sprintf("%s%s received=%llu lost=%llu", sep, name.c_str(),
                      static_cast<unsigned long long>(counts.received.load()),
                      static_cast<unsigned long long>(counts.lost.load()));
      sep = ", ";
    }
    if (r.monitors.empty()) line += " none";  // before any monitor has set itself up
  }
  KindCounts& k = Kinds();
  line += "; " + Triple("queued", k.queued) + "; " + Triple("stored", k.stored) + "; " +
          Triple("forwarded", k.forwarded);
  return line;
}

void LogCountersIfDue(int everySeconds) {
  using Clock = std::chrono::steady_clock;
  static std::mutex mu;
  static bool started = false;
  static Clock::time_point last;
  std::lock_guard lock(mu);
  const Clock::time_point now = Clock::now();
  if (!started) {
    started = true;
    last = now;
    return;
  }
  if (now - last < std::chrono::seconds(everySeconds)) return;
  // The interval restarts from this call, not from a fixed grid: with 60 seconds and a start at 0,
  // a call at 75 logs and the next line comes at 135 or later.
  last = now;
  Log(CountersLine());
}

}  // namespace dorvane
