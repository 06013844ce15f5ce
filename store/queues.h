// The bounded queues from the monitors to the store writer. A full queue
// makes its sender wait: nothing is dropped here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/records.h"

namespace dorvane {

inline constexpr size_t kQueueCapacity = 100000;

// One lock guards the three queues so the single receiver can wait for
// "any of them non-empty" and pick among the non-empty ones fairly.
struct MessageQueues {
  explicit MessageQueues(size_t cap = kQueueCapacity) : capacity(cap) {}
  size_t capacity;
  std::mutex mu;
  std::condition_variable ready;    // some queue became non-empty
  // Indexed like the alternatives of Message: incident, command, connection.
  std::condition_variable room[3];  // queue i has a free place
  std::deque<MessageIncident> incidents;
  std::deque<MessageCMD> commands;
  std::deque<MessageNet> connections;
};

void Send(MessageQueues& q, MessageIncident m);
void Send(MessageQueues& q, MessageCMD m);
void Send(MessageQueues& q, MessageNet m);

// Waits until a queue holds a message, without taking it.
void WaitForAny(MessageQueues& q);
// As WaitForAny, for at most timeout; whether a message is there.
bool WaitForAnyFor(MessageQueues& q, std::chrono::milliseconds timeout);

// Waits until a queue holds a message, picks one of the non-empty queues with
// equal chance (pick(n) returns a number in [0, n)), and takes its oldest.
Message TakeAny(MessageQueues& q, const std::function<size_t(size_t)>& pick);

// As TakeAny, but returns nothing at once when every queue is empty.
std::optional<Message> TryTakeAny(MessageQueues& q, const std::function<size_t(size_t)>& pick);

// Takes, without waiting, the oldest messages of the queues (each one from a
// non-empty queue picked as TakeAny picks) until maxCount are taken or their
// fields add up to maxBytes or more; the first message is taken whatever its
// size. Empty when every queue is.
std::vector<Message> TakeBatch(MessageQueues& q, const std::function<size_t(size_t)>& pick, size_t maxCount,
                               size_t maxBytes);

// The bytes of a message's fields.
size_t MessageBytes(const Message& m);

// Messages waiting now, indexed like the alternatives of Message (incident,
// command, connection).
std::array<size_t, 3> Waiting(MessageQueues& q);

}  // namespace dorvane
