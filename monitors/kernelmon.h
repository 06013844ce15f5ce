// Monitors of attacks through the kernel's own services: files the kernel
// reads for a process (modules), kernel credential preparation, ptrace
// attachment and run-time library loading.
#pragma once

#include "monitors/state.h"
#include "investigate/forensic.h"
#include "monitors/events.h"
#include "store/queues.h"

namespace dorvane {

void KernelMonit(AgentState& state);
void Ptracewatch(AgentState& state);
void DlOpenwatch(AgentState& state);

// The incidents, built from the check's result (or, for a credential
// preparation, from the event alone: the kernel has already killed the
// caller, so there is nothing left to look at).
MessageIncident ModuleIncident(const ForensicInfo& f);
MessageIncident CredIncident(const bpfEventkernel& ev);
MessageIncident PtraceIncident(const ForensicInfo& f);
MessageIncident DlopenIncident(const LibInfo& l);

// What KernelMonit files for one event, if anything. The module check runs
// only for Wich 1 and is handed in so the decision can be tested alone.
struct KernelOutcome {
  bool send = false;
  MessageIncident incident;
};
KernelOutcome HandleKernelEvent(const bpfEventkernel& ev,
                                ForensicInfo (*testModule)(int32_t, const std::string&));

}  // namespace dorvane
