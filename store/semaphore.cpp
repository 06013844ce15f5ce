#include "store/semaphore.h"

namespace dorvane {

void Acquire(StoreSemaphore& s) {
  std::unique_lock lock(s.mu);
  const uint64_t ticket = s.nextTicket++;
  s.turn.wait(lock, [&] { return s.serving == ticket; });
}

void Release(StoreSemaphore& s) {
  {
    std::lock_guard lock(s.mu);
    ++s.serving;
  }
  // Every waiter checks whether its ticket came up; there are only a few.
  s.turn.notify_all();
}

uint64_t Pending(StoreSemaphore& s) {
  std::lock_guard lock(s.mu);
  return s.nextTicket - s.serving;
}

StoreSemaphore& TheStoreSemaphore() {
  static StoreSemaphore s;
  return s;
}

}  // namespace dorvane
