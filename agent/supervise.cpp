/*
 * Repeats a poll that sets the shared arming flag, until the marker file appears. The marker is
 * tested before each poll, so one that already exists means no poll at all.
 */
#include "agent/supervise.h"

#include <sys/stat.h>

namespace dorvane {

PassOutcome ApplyReply(std::string_view reply, std::string& lastReported, std::atomic<int>& armed) {
  if (reply == lastReported) return {10, std::nullopt};
  if (reply == "Armed") {
    armed.store(1);
    lastReported = "Armed";
    return {5, "Agent Armed\n"};
  }
  if (reply == "Disarmed") {
    armed.store(0);
    lastReported = "Disarmed";
    return {5, "Agent Disarmed\n"};
  }
  // An unknown or empty reply keeps both the flag and lastReported, so the last accepted state
  // holds until the next pass.
  return {5, std::nullopt};
}

void SuperviseUntilMarker(const SupervisorHooks& hooks, std::atomic<int>& armed) {
  std::string lastReported = "Disarmed";
  while (!hooks.markerExists()) {
    PassOutcome out = ApplyReply(hooks.poll(), lastReported, armed);
    if (out.log) hooks.log(*out.log);
    hooks.sleep(out.sleepSeconds);
  }
}

std::string MarkerPath(std::string_view key) { return "/tmp/" + std::string(key); }

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace dorvane
