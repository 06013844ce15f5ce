#include "store/queues.h"

#include "agent/counters.h"

namespace dorvane {
namespace {

template <typename T>
void Push(MessageQueues& q, std::deque<T>& dq, std::condition_variable& room, T m) {
  std::unique_lock lock(q.mu);
  room.wait(lock, [&] { return dq.size() < q.capacity; });
  dq.push_back(std::move(m));
  lock.unlock();
  q.ready.notify_one();
}

}  // namespace

void Send(MessageQueues& q, MessageIncident m) {
  Push(q, q.incidents, q.room[0], std::move(m));
  CountQueued(kIncidentKind);
}
void Send(MessageQueues& q, MessageNet m) {
  Push(q, q.connections, q.room[1], std::move(m));
  CountQueued(kConnectionKind);
}
void Send(MessageQueues& q, MessageCMD m) {
  Push(q, q.commands, q.room[2], std::move(m));
  CountQueued(kCommandKind);
}

void WaitForAny(MessageQueues& q) {
  std::unique_lock lock(q.mu);
  q.ready.wait(lock, [&] {
    return !q.incidents.empty() || !q.connections.empty() || !q.commands.empty();
  });
}

namespace {

// With q.mu held and some queue non-empty.
Message TakeLocked(std::unique_lock<std::mutex>& lock, MessageQueues& q,
                   const std::function<size_t(size_t)>& pick) {
  int nonEmpty[3];
  size_t n = 0;
  if (!q.incidents.empty()) nonEmpty[n++] = 0;
  if (!q.connections.empty()) nonEmpty[n++] = 1;
  if (!q.commands.empty()) nonEmpty[n++] = 2;
  int which = nonEmpty[n == 1 ? 0 : pick(n)];
  Message out;
  switch (which) {
    case 0:
      out = std::move(q.incidents.front());
      q.incidents.pop_front();
      break;
    case 1:
      out = std::move(q.connections.front());
      q.connections.pop_front();
      break;
    default:
      out = std::move(q.commands.front());
      q.commands.pop_front();
      break;
  }
  lock.unlock();
  q.room[which].notify_one();
  return out;
}

bool AnyWaiting(const MessageQueues& q) {
  return !q.incidents.empty() || !q.connections.empty() || !q.commands.empty();
}

}  // namespace

Message TakeAny(MessageQueues& q, const std::function<size_t(size_t)>& pick) {
  std::unique_lock lock(q.mu);
  q.ready.wait(lock, [&] { return AnyWaiting(q); });
  return TakeLocked(lock, q, pick);
}

std::optional<Message> TryTakeAny(MessageQueues& q, const std::function<size_t(size_t)>& pick) {
  std::unique_lock lock(q.mu);
  if (!AnyWaiting(q)) return std::nullopt;
  return TakeLocked(lock, q, pick);
}

std::array<size_t, 3> Waiting(MessageQueues& q) {
  std::lock_guard lock(q.mu);
  return {q.incidents.size(), q.commands.size(), q.connections.size()};
}

}  // namespace dorvane
