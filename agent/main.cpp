// Dorvane: the agent's entry. Start-up runs in a fixed order, then the entry
// task becomes the supervision loop for the rest of the process's life.
#include <chrono>
#include <thread>

#include "agent/start.h"
#include "common/counters.h"
#include "common/log.h"
#include "monitors/probe_object.h"
#include "agent/supervise.h"
#include "store/mensajero.h"
#include "store/querystatus.h"
#include "store/uplink.h"

using namespace dorvane;

// The counters line is written once a minute at most, at the start of a pass.
constexpr int kCountersEverySeconds = 60;

int main() {
  static AgentState state;
  state.armed.store(0);
  StartSignalTask();
  state.queues = std::make_unique<MessageQueues>();
  SetStopQueues(*state.queues);
  const bool useRpm = RpmPresent();

  const ConfigGlobal first = ReadConfig();
  // The uplink's own copy of the probe object, maps only: nothing of it is
  // attached, so no program needs the verifier. It stays loaded for the life
  // of the process.
  std::thread([first] {
    static bpfObjects objects;
    if (Status st = loadBpfObjects(objects, LoadOptions{std::vector<Prog>{}}); !st.ok())
      Fatalf("loading objects: %s", st.error.c_str());
    queryDB(first.apiUrl, first.agentname, first.PrivateKey);
  }).detach();
  const std::string marker = MarkerPath(first.PrivateKey);
  Log("Tembra Wardix v1 20240326\n");

  InventoryWatch inventory;
  inventory.dbPath = PackageDbPath(useRpm);
  inventory.inventory = [useRpm] { return RunCommand(InventoryCommand(useRpm)); };
  if (Status st = StartInventory(inventory, state.installed); !st.ok()) {
    Fatal("package inventory failed: " + st.error + ": without the installed-files list every program counts as unowned");
  }

  const ConfigGlobal cfg = ReadConfig();
  StartTasks(state, cfg);

  SupervisorHooks hooks{
      [&] { return PathExists(marker); },
      [&] {
        LogCountersIfDue(kCountersEverySeconds);
        RefreshInstalled(inventory, state.installed);
        return Querystatus(cfg.apiUrl, cfg.agentname, cfg.PrivateKey);
      },
      [](int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); },
      [](std::string_view line) { Log(line); },
  };
  SuperviseUntilMarker(hooks, state.armed);
  // What the monitors reported is stored before the process goes.
  const DrainReport drained = DrainAtStop();
  Log(CountersLine() + LostAtStop(drained));
  Out("Emergency shutdown\n");
  ExitNow(0);
}
