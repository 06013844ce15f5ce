/*
 * Decides from the configuration which tasks run, starts them, and handles stop signals on a
 * thread of their own. WantedTasks and StartTasks walk the same table with the same predicates, so
 * for one configuration the names match the threads in set and order. StartSignalTask has to come
 * before StartTasks, because a thread inherits its signal mask at creation and one with SIGINT or
 * SIGTERM unblocked could receive the signal in place of sigwait.
 */
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "agent/start.h"
#include "common/counters.h"
#include "common/log.h"
#include "monitors/execmon.h"
#include "monitors/filemon.h"
#include "monitors/kernelmon.h"
#include "monitors/netmon.h"
#include "monitors/selfprotect.h"
#include "store/mensajero.h"

namespace dorvane {
namespace {

bool Always(const ConfigGlobal&) { return true; }

// Fits Mensajero to the table's signature. It dereferences state.queues, so the queues must exist
// before StartTasks.
void RunMensajero(AgentState& state) { Mensajero(*state.queues); }

}  // namespace

const std::vector<StartEntry>& StartTable() {
  static const std::vector<StartEntry> table = {
      {"WriteFile", [](const ConfigGlobal& c) { return IsOn(c.shouldwrite); }, WriteFile},
      {"ExecInv", [](const ConfigGlobal& c) { return IsOn(c.shouldexec); }, ExecInv},
      {"DontKill", Always, DontKill},
      {"KernelMonit", [](const ConfigGlobal& c) { return IsOn(c.shouldkernel); }, KernelMonit},
      {"Unlink", [](const ConfigGlobal& c) { return IsOn(c.shoulddelete); }, Unlink},
      {"TCPUDPLog", Always, TCPUDPLog},
      {"DlOpenwatch", [](const ConfigGlobal& c) { return IsOn(c.shoulddll); }, DlOpenwatch},
      {"Ptracewatch", [](const ConfigGlobal& c) { return IsOn(c.shouldptrace); }, Ptracewatch},
      {"Mensajero", Always, RunMensajero},
      {"DontMOUNT", [](const ConfigGlobal& c) { return IsOn(c.shouldmount); }, DontMOUNT},
      {"DBAccess", [](const ConfigGlobal& c) { return IsOn(c.shoulddb); }, DBAccess},
      {"DontBPF", [](const ConfigGlobal& c) { return IsOn(c.shouldbpf); }, DontBPF},
  };
  return table;
}

std::vector<std::string> WantedTasks(const ConfigGlobal& cfg) {
  std::vector<std::string> names;
  for (const auto& e : StartTable())
    if (e.wanted(cfg)) names.emplace_back(e.name);
  return names;
}

void StartTasks(AgentState& state, const ConfigGlobal& cfg) {
  for (const auto& e : StartTable()) {
    if (!e.wanted(cfg)) continue;
    // std::ref makes the threads share one state instead of copying it; since they are detached,
    // that state must outlive them.
    std::thread(e.run, std::ref(state)).detach();
  }
}

void StartSignalTask() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The set is captured by value because this function returns while the detached thread still
  // waits on it.
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    // A stop asked for by a signal is an orderly one: what the monitors
    // reported is stored first, within a bound.
    const DrainReport drained = DrainAtStop();
    // The last word on what the pipeline saw, for whoever reads the log.
    Log(CountersLine() + LostAtStop(drained));
    Out("Tembra Shutdown");
    ExitNow(0);
  }).detach();
}

}  // namespace dorvane
