// Monitors of the network probes: every IPv4 TCP or UDP connect becomes a
// connection row; every refused connect to the local database server becomes
// an incident.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "monitors/state.h"
#include "monitors/events.h"
#include "store/queues.h"

namespace dorvane {

void TCPUDPLog(AgentState& state);
void DBAccess(AgentState& state);

// The connection row for one record, or nothing for the agent's own
// connections (its probes do not know the agent's pid). The command keeps all
// 16 bytes of the task name, NULs included: the uplink strips them.
std::optional<MessageNet> NetMessage(const bpfEventnet& ev, pid_t ownPid);

// The incident for one refused connect; `username` is the account of the
// record's user id, or "not available".
MessageIncident DbIncident(const bpfEventdb& ev, const std::string& username);

}  // namespace dorvane
