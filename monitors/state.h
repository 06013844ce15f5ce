// What the running monitors share: the arming flag, the queues to the store
// writer and the list of installed files. Set up once by the entry.
#pragma once

#include <atomic>
#include <memory>

#include "investigate/inventory.h"
#include "store/queues.h"

namespace dorvane {

struct AgentState {
  std::atomic<int> armed{0};  // one writer: the supervision loop
  std::unique_ptr<MessageQueues> queues;
  // Complete before any monitor starts; replaced whole by the supervision
  // loop when the package database changes. Readers judge against a Snapshot.
  SharedInstalled installed;
};

}  // namespace dorvane
