// The three message records and the bounded queues from the monitors to the
// store writer. A full queue makes its sender wait: nothing is dropped here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace dorvane {

struct MessageIncident {
  std::string command;
  std::string parcommand;
  std::string pid;
  std::string parpid;
  std::string username;
  std::string integrity;
  std::string itext;
  std::string audit;
  std::string preload;
  std::string modulepath;
  std::string modulestring;
  std::string dirfile;
  std::string filetouched;
  std::string libloaded;
  std::string binstring;
};

struct MessageCMD {
  std::string command;
  std::string parcommand;
  std::string pid;
  std::string parpid;
  std::string username;
};

struct MessageNet {
  std::string remoteaddr;
  std::string protocol;
  std::string command;
  std::string remoteport;
};

using Message = std::variant<MessageIncident, MessageCMD, MessageNet>;

inline constexpr size_t kQueueCapacity = 100000;

// One lock guards the three queues so the single receiver can wait for
// "any of them non-empty" and pick among the non-empty ones fairly.
struct MessageQueues {
  explicit MessageQueues(size_t cap = kQueueCapacity) : capacity(cap) {}
  size_t capacity;
  std::mutex mu;
  std::condition_variable ready;    // some queue became non-empty
  std::condition_variable room[3];  // queue i has a free place
  std::deque<MessageIncident> incidents;
  std::deque<MessageNet> connections;
  std::deque<MessageCMD> commands;
};

void Send(MessageQueues& q, MessageIncident m);
void Send(MessageQueues& q, MessageCMD m);
void Send(MessageQueues& q, MessageNet m);

// Waits until a queue holds a message, without taking it.
void WaitForAny(MessageQueues& q);

// Waits until a queue holds a message, picks one of the non-empty queues with
// equal chance (pick(n) returns a number in [0, n)), and takes its oldest.
Message TakeAny(MessageQueues& q, const std::function<size_t(size_t)>& pick);

// As TakeAny, but returns nothing at once when every queue is empty.
std::optional<Message> TryTakeAny(MessageQueues& q, const std::function<size_t(size_t)>& pick);

// Messages waiting now, indexed like the alternatives of Message (incident,
// command, connection).
std::array<size_t, 3> Waiting(MessageQueues& q);

}  // namespace dorvane
