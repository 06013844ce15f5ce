// The supervision loop: emergency marker, arming poll, arming flag.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dorvane {

// What one reply of the console does to the arming state.
struct PassOutcome {
  int sleepSeconds;                // 10 when nothing changed, else 5
  std::optional<std::string> log;  // the line to log, if any
};

// lastReported starts as "Disarmed"; armed is the process-wide arming flag.
PassOutcome ApplyReply(std::string_view reply, std::string& lastReported, std::atomic<int>& armed);

struct SupervisorHooks {
  std::function<bool()> markerExists;
  std::function<std::string()> poll;
  std::function<void(int seconds)> sleep;
  std::function<void(std::string_view line)> log;
};

// Runs passes until the emergency marker exists, then returns so the caller
// can announce the shutdown. In the service it never returns otherwise.
void SuperviseUntilMarker(const SupervisorHooks& hooks, std::atomic<int>& armed);

// The marker is "/tmp/" + key; anything stat can see there counts.
std::string MarkerPath(std::string_view key);
bool PathExists(const std::string& path);

}  // namespace dorvane
