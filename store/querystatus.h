// The signed arming-state poll of the console.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include "common/result.h"

namespace dorvane {

// A console that accepts the connection and never answers would otherwise
// hold the supervision loop, and with it the emergency marker, forever.
inline constexpr std::chrono::seconds kPollTimeLimit{30};
// A signed action word fits in a few hundred bytes; anything much larger is
// not an answer, and holding it would let the console size the agent's memory.
inline constexpr size_t kPollReplyMax = 64 * 1024;

// "/sondas/action/<name>" on the scheme, host, port and query of apiUrl, the
// name percent-encoded as a path ("/" kept); an error on an unusable URL.
Result<std::string> ActionUrl(std::string_view apiUrl, std::string_view agentname);

// 17 decimal digits drawn from the system's cryptographic random source, so
// an earlier signed answer cannot be matched to a predicted nonce.
std::string NewNonce();

// The word the reply body signs for nonce under key, or "none".
std::string VerifyAction(std::string body, std::string_view nonce, std::string_view key);

// Asks the console which arming state to take. Returns the signed word, or
// "none" when there is no valid answer (unreachable console, time limit, a
// broken reply, a wrong MAC).
std::string Querystatus(std::string_view apiUrl, std::string_view agentname,
                        std::string_view key,
                        std::chrono::milliseconds limit = kPollTimeLimit);

}  // namespace dorvane
