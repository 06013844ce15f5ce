// The start table: which task runs when the configuration asks for it.
#pragma once

#include <string>
#include <vector>

#include "common/config.h"
#include "monitors/state.h"

namespace dorvane {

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
