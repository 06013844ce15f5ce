// The store semaphore: one holder at a time, between the store writer and the
// uplink. Waiters are served strictly in the order they asked, so the uplink
// that asked while a store cycle ran gets the database before the writer's
// next cycle, and neither can starve the other. std::counting_semaphore
// promises no order, hence the tickets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace dorvane {

struct StoreSemaphore {
  std::mutex mu;
  std::condition_variable turn;
  uint64_t nextTicket = 0;  // handed to the next request
  uint64_t serving = 0;     // the ticket that may hold the semaphore
  std::vector<uint64_t> withdrawn;  // tickets whose holders stopped waiting
};

// Waits without limit until every earlier request has been served and
// released. A request made while others wait goes to the end of the line,
// even if the semaphore is free at that instant.
void Acquire(StoreSemaphore& s);
void Release(StoreSemaphore& s);

// As Acquire, but gives up at deadline: false, and the request leaves the
// line without ever holding the semaphore.
bool AcquireUntil(StoreSemaphore& s, std::chrono::steady_clock::time_point deadline);

// Requests not yet released: the holder, if any, plus every waiter.
uint64_t Pending(StoreSemaphore& s);

// The process's one store semaphore.
StoreSemaphore& TheStoreSemaphore();

// The writer's word to the uplink that rows were committed, so an uplink
// that found nothing to send need not sleep out its whole pause before it
// forwards a fresh incident.
struct StoreNews {
  std::mutex mu;
  std::condition_variable stored;
  uint64_t commits = 0;
};

void AnnounceStored(StoreNews& n);
// Commits announced so far.
uint64_t StoredSoFar(StoreNews& n);
// Waits until more than seen commits were announced, or until deadline;
// whether they were.
bool WaitForStored(StoreNews& n, uint64_t seen, std::chrono::steady_clock::time_point deadline);

// The process's one.
StoreNews& TheStoreNews();

}  // namespace dorvane
