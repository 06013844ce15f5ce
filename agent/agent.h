// Process-wide state of the agent, set up once at start and shared by tasks.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/inventory.h"
#include "store/queues.h"

namespace dorvane {

struct AgentState {
  std::atomic<int> armed{0};  // one writer: the supervision loop
  std::unique_ptr<MessageQueues> queues;
  // Complete before any monitor starts; replaced whole by the supervision
  // loop when the package database changes. Readers judge against a Snapshot.
  SharedInstalled installed;
};

// One row of the start table: a task started when its switch asks for it.
struct StartEntry {
  const char* name;
  bool (*wanted)(const ConfigGlobal&);
  void (*run)(AgentState&);
};

const std::vector<StartEntry>& StartTable();

// Names of the tasks the configuration asks for, in start order.
std::vector<std::string> WantedTasks(const ConfigGlobal& cfg);

// Starts every wanted task that this build has, each on a detached thread.
void StartTasks(AgentState& state, const ConfigGlobal& cfg);

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts later) and starts the task that ends the process on the first one.
void StartSignalTask();

}  // namespace dorvane
