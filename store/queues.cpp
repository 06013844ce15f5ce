/*
 * Moves messages from blocking senders to a receiver through three bounded deques under one mutex.
 * A sender waits on its own queue's room condition while that queue is full, appends, then signals
 * ready. The receiving calls wait on ready or just look, pop from a picked queue, and signal room
 * for the queues they took from. The kind constants index room and the counts, so they must keep
 * matching the order of Message's alternatives.
 */
#include "store/queues.h"

#include "common/counters.h"

#include <type_traits>

namespace dorvane {
namespace {

template <typename T>
void Push(MessageQueues& q, std::deque<T>& dq, std::condition_variable& room, T m) {
  std::unique_lock lock(q.mu);
  room.wait(lock, [&] { return dq.size() < q.capacity; });
  dq.push_back(std::move(m));
  // One signal is enough because a single receiver waits on ready. Unlocking first keeps the woken
  // thread from finding the mutex still held.
  lock.unlock();
  q.ready.notify_one();
}

}  // namespace

void Send(MessageQueues& q, MessageIncident m) {
  Push(q, q.incidents, q.room[kIncidentKind], std::move(m));
  // Counted once Push has found room, so a sender still blocked on a full queue does not show up
  // yet.
  CountQueued(kIncidentKind);
}
void Send(MessageQueues& q, MessageCMD m) {
  Push(q, q.commands, q.room[kCommandKind], std::move(m));
  CountQueued(kCommandKind);
}
void Send(MessageQueues& q, MessageNet m) {
  Push(q, q.connections, q.room[kConnectionKind], std::move(m));
  CountQueued(kConnectionKind);
}

void WaitForAny(MessageQueues& q) {
  std::unique_lock lock(q.mu);
  q.ready.wait(lock, [&] {
    return !q.incidents.empty() || !q.commands.empty() || !q.connections.empty();
  });
}

bool WaitForAnyFor(MessageQueues& q, std::chrono::milliseconds timeout) {
  std::unique_lock lock(q.mu);
  return q.ready.wait_for(lock, timeout, [&] {
    return !q.incidents.empty() || !q.commands.empty() || !q.connections.empty();
  });
}

namespace {

// With q.mu held and some queue non-empty; which queue it took from.
int PopLocked(MessageQueues& q, const std::function<size_t(size_t)>& pick, Message& out) {
  int nonEmpty[3];
  size_t n = 0;
  if (!q.incidents.empty()) nonEmpty[n++] = kIncidentKind;
  if (!q.commands.empty()) nonEmpty[n++] = kCommandKind;
  if (!q.connections.empty()) nonEmpty[n++] = kConnectionKind;
  // pick is asked only when there is a choice. With just commands and connections waiting, n is 2
  // and a pick of 1 takes the connection; a result of n or more would index past the filled slots.
  int which = nonEmpty[n == 1 ? 0 : pick(n)];
  switch (which) {
    case kIncidentKind:
      out = std::move(q.incidents.front());
      q.incidents.pop_front();
      break;
    case kCommandKind:
      out = std::move(q.commands.front());
      q.commands.pop_front();
      break;
    default:
      out = std::move(q.connections.front());
      q.connections.pop_front();
      break;
  }
  return which;
}

// With q.mu held and some queue non-empty.
Message TakeLocked(std::unique_lock<std::mutex>& lock, MessageQueues& q,
                   const std::function<size_t(size_t)>& pick) {
  Message out;
  const int which = PopLocked(q, pick, out);
  lock.unlock();
  q.room[which].notify_one();
  return out;
}

bool AnyWaiting(const MessageQueues& q) {
  return !q.incidents.empty() || !q.commands.empty() || !q.connections.empty();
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

std::vector<Message> TakeBatch(MessageQueues& q, const std::function<size_t(size_t)>& pick, size_t maxCount,
                               size_t maxBytes) {
  std::vector<Message> batch;
  bool freed[3] = {false, false, false};
  {
    std::lock_guard lock(q.mu);
    size_t bytes = 0;
    // Both bounds are tested before a message is taken, so the last one may overshoot: with
    // maxBytes 100 and 60-byte messages, the sum goes 0, 60, 120 and two are returned.
    while (batch.size() < maxCount && bytes < maxBytes && AnyWaiting(q)) {
      Message m;
      freed[PopLocked(q, pick, m)] = true;
      bytes += MessageBytes(m);
      batch.push_back(std::move(m));
    }
  }
  // Every sender blocked on a full queue may go on now, not one per message.
  for (size_t k = 0; k < 3; ++k)
    if (freed[k]) q.room[k].notify_all();
  return batch;
}

size_t MessageBytes(const Message& m) {
  return std::visit(
      [](const auto& msg) {
        using M = std::decay_t<decltype(msg)>;
        size_t n = 0;
        for (const auto& f : RecordSpec<M>::fields)
          if (f.field != nullptr) n += (msg.*f.field).size();
        return n;
      },
      m);
}

std::array<size_t, 3> Waiting(MessageQueues& q) {
  std::lock_guard lock(q.mu);
  return {q.incidents.size(), q.commands.size(), q.connections.size()};
}

}  // namespace dorvane
