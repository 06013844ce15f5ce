// The store semaphore hands the database over strictly in the order of asking.
#include "store/semaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace dorvane {
namespace {

void WaitUntilPending(StoreSemaphore& s, uint64_t n) {
  while (Pending(s) != n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(StoreSemaphore, ServesWaitersInTheOrderTheyAsked) {
  StoreSemaphore s;
  std::mutex mu;
  std::vector<int> order;
  auto record = [&](int who) {
    std::lock_guard lock(mu);
    order.push_back(who);
  };

  Acquire(s);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      Acquire(s);
      record(i);
      Release(s);
    });
    WaitUntilPending(s, static_cast<uint64_t>(i) + 2);  // holder + i+1 waiters: waiter i is in line
  }
  // Free for an instant: a new request still queues behind those waiting.
  Release(s);
  Acquire(s);
  record(99);
  Release(s);
  for (auto& t : waiters) t.join();

  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
  EXPECT_EQ(Pending(s), 0u);
}

TEST(StoreSemaphore, HasOneHolderAtATime) {
  StoreSemaphore s;
  int inside = 0, most = 0;
  std::vector<std::thread> users;
  for (int i = 0; i < 4; ++i)
    users.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        Acquire(s);
        most = std::max(most, ++inside);
        --inside;
        Release(s);
      }
    });
  for (auto& t : users) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(Pending(s), 0u);
}

}  // namespace
}  // namespace dorvane
