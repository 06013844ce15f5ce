#include "monitors/netmon.h"

#include <unistd.h>

#include "agent/log.h"
#include "investigate/procinfo.h"
#include "monitors/monitor.h"

namespace dorvane {

std::optional<MessageNet> NetMessage(const bpfEventnet& ev, pid_t ownPid) {
  if (ev.pid == ownPid) return std::nullopt;
  // Both fields hold the bytes in network order, first byte first.
  unsigned char addr[4];
  std::memcpy(addr, &ev.daddr, sizeof addr);
  unsigned char port[2];
  std::memcpy(port, &ev.dport, sizeof port);
  MessageNet m;
  m.remoteaddr = std::to_string(addr[0]) + "." + std::to_string(addr[1]) + "." +
                 std::to_string(addr[2]) + "." + std::to_string(addr[3]);
  m.protocol = ev.type == 1 ? "TCP" : ev.type == 2 ? "UDP" : "";
  m.command.assign(ev.comm, sizeof ev.comm);
  m.remoteport = std::to_string(port[0] << 8 | port[1]);
  return m;
}

MessageIncident DbIncident(const bpfEventdb& ev, const std::string& username) {
  MessageIncident m;
  m.command.assign(ev.comm, sizeof ev.comm);
  m.pid = std::to_string(ev.pid);
  m.parpid = std::to_string(ev.ppid);
  m.username = username;
  m.itext = "DB Access attempt";
  return m;
}

void TCPUDPLog(AgentState& state) {
  MonitorSpec mon;
  mon.name = "TCPUDPLog";
  mon.programs = {{"ip4_datagram_connect", AttachKind::Fentry, ""},
                  {"tcp_v4_connect", AttachKind::Fentry, ""}};
  mon.startLine = "NetLog Running\n";
  mon.eventMap = "events_net";
  mon.recordSize = sizeof(bpfEventnet);
  mon.logReadErrors = true;
  mon.lostTag = "tcp";
  mon.logDecodeErrors = true;
  mon.handlerKind = HandlerKind::Inline;
  const pid_t self = ::getpid();
  mon.handler = [&state, self](std::vector<unsigned char> sample) {
    bpfEventnet ev{};
    if (std::string err = Decode(sample.data(), sample.size(), ev); !err.empty()) {
      Logf("parsing perf event: %s", err.c_str());
      return;
    }
    if (auto m = NetMessage(ev, self)) Send(*state.queues, std::move(*m));
  };
  RunMonitor(mon, state);
}

void DBAccess(AgentState& state) {
  MonitorSpec mon;
  mon.name = "DBAccess";
  mon.programs = {{"restrict_db", AttachKind::Lsm, ""}, {"restrict_dbsock", AttachKind::Lsm, ""}};
  mon.lists = {{"dbaccess", &ConfigGlobal::dbaccess, "dbyes", DBYES_WIDTH}};
  mon.startLine = "DB protection Running\n";
  mon.eventMap = "eventsdb";
  mon.recordSize = sizeof(bpfEventdb);
  mon.logReadErrors = true;
  mon.lostTag = "db";
  mon.logDecodeErrors = false;
  mon.handlerKind = HandlerKind::Inline;
  mon.handler = [&state](std::vector<unsigned char> sample) {
    bpfEventdb ev{};
    if (!Decode(sample.data(), sample.size(), ev).empty()) return;
    Send(*state.queues, DbIncident(ev, UserName(static_cast<uid_t>(ev.id))));
  };
  RunMonitor(mon, state);
}

}  // namespace dorvane
