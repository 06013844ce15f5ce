// The process-wide word that the agent is ending (SIGINT, SIGTERM or the
// emergency marker): the uplink breaks off and releases the database, and the
// store writer stores what is queued before the process exits.
#pragma once

#include <atomic>

namespace dorvane {

inline std::atomic<bool>& StoreStopping() {
  static std::atomic<bool> stopping{false};
  return stopping;
}

}  // namespace dorvane
