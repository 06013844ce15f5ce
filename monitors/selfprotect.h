// Monitors of attempts against protected processes and the host's own
// protection: signals, BPF use and mounts.
#pragma once

#include "monitors/state.h"
#include "investigate/procinfo.h"
#include "monitors/events.h"
#include "store/queues.h"

namespace dorvane {

void DontKill(AgentState& state);
void DontBPF(AgentState& state);
void DontMOUNT(AgentState& state);

// The incident each handler files, from its event and the snapshot taken.
// The kill probe reports no parent, so DontKill snapshots the sender as its
// own parent; the other two keep the event's ids whatever /proc says.
MessageIncident KillIncident(const bpfEvent& ev, const ProcInfo& sender);
MessageIncident AttemptIncident(const bpfEvent& ev, const ProcInfo& caller, const char* itext);

}  // namespace dorvane
