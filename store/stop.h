// The process-wide word that the agent is ending (SIGINT, SIGTERM or the
// emergency marker): the uplink breaks off and releases the database, and the
// store writer stores what is queued before the process exits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dorvane {

inline std::atomic<bool>& StoreStopping() {
  static std::atomic<bool> stopping{false};
  return stopping;
}

// Whether the uplink is inside a cycle. Rows the console has accepted are
// deleted at the end of the cycle; a stop that ended the process before that
// deletion would have them sent again by the next run.
struct UplinkActivity {
  std::mutex m;
  std::condition_variable changed;
  bool inCycle = false;
};

inline UplinkActivity& TheUplinkActivity() {
  static UplinkActivity a;
  return a;
}

inline void SetUplinkInCycle(UplinkActivity& a, bool in) {
  {
    std::lock_guard lock(a.m);
    a.inCycle = in;
  }
  a.changed.notify_all();
}

// True when the uplink is out of its cycle before the deadline.
inline bool WaitUplinkOutOfCycle(UplinkActivity& a, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(a.m);
  return a.changed.wait_until(lock, deadline, [&] { return !a.inCycle; });
}

}  // namespace dorvane
