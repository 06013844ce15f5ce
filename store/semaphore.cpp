/*
 * Keeps a first-come line for the store with tickets, and a counter that announces commits. Each
 * request takes the next ticket and sleeps until serving reaches it; Release moves serving on. An
 * Acquire, or an AcquireUntil that returned true, must be paired with one Release.
 */
#include "store/semaphore.h"

#include <algorithm>

namespace dorvane {

void Acquire(StoreSemaphore& s) {
  std::unique_lock lock(s.mu);
  const uint64_t ticket = s.nextTicket++;
  s.turn.wait(lock, [&] { return s.serving == ticket; });
}

bool AcquireUntil(StoreSemaphore& s, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(s.mu);
  const uint64_t ticket = s.nextTicket++;
  if (s.turn.wait_until(lock, deadline, [&] { return s.serving == ticket; })) return true;
  // Recorded under the same lock as the failed check, so Release cannot stop on this ticket in
  // between.
  s.withdrawn.push_back(ticket);
  return false;
}

void Release(StoreSemaphore& s) {
  {
    std::lock_guard lock(s.mu);
    ++s.serving;
    // A withdrawn ticket is passed over, or the line would wait on it forever.
    for (auto it = std::find(s.withdrawn.begin(), s.withdrawn.end(), s.serving); it != s.withdrawn.end();
         it = std::find(s.withdrawn.begin(), s.withdrawn.end(), s.serving)) {
      s.withdrawn.erase(it);
      ++s.serving;
    }
  }
  // Every waiter checks whether its ticket came up; there are only a few.
  s.turn.notify_all();
}

uint64_t Pending(StoreSemaphore& s) {
  std::lock_guard lock(s.mu);
  // With nextTicket 8, serving 5 and ticket 6 withdrawn, this gives 2: holder 5 and waiter 7.
  return s.nextTicket - s.serving - s.withdrawn.size();
}

StoreSemaphore& TheStoreSemaphore() {
  static StoreSemaphore s;
  return s;
}

void AnnounceStored(StoreNews& n) {
  {
    std::lock_guard lock(n.mu);
    ++n.commits;
  }
  n.stored.notify_all();
}

uint64_t StoredSoFar(StoreNews& n) {
  std::lock_guard lock(n.mu);
  return n.commits;
}

bool WaitForStored(StoreNews& n, uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(n.mu);
  return n.stored.wait_until(lock, deadline, [&] { return n.commits > seen; });
}

StoreNews& TheStoreNews() {
  static StoreNews n;
  return n;
}

}  // namespace dorvane
