// Monitors of the file protection probes: refused opens (WriteFile) and
// refused deletions, renames, directory changes and mode changes (Unlink).
#pragma once

#include "monitors/state.h"
#include "investigate/procinfo.h"
#include "monitors/events.h"
#include "store/queues.h"

namespace dorvane {

void WriteFile(AgentState& state);
void Unlink(AgentState& state);

// The title of an Unlink incident, by the record's operation type.
const char* UnlinkItext(int32_t type);

// The incident filed for one report, from the record and the snapshot of the
// acting process. A process that has already exited leaves the snapshot
// empty; its executable name from the record then names it.
MessageIncident FileIncident(const bpfEventopen& ev, const FileActInfo& act, const char* itext);

}  // namespace dorvane
