/*
 * Turns kernel records of IPv4 connects and of refused database connects into messages on the
 * agent's queues. Each monitor fills a MonitorSpec and gives it to RunMonitor, which attaches the
 * programs and calls the handler for each sample. The handler decodes the bytes, has NetMessage or
 * DbIncident build the message, and passes it to Send. Both handlers run inline on the thread that
 * reads the ring, so slow work in one holds up reading.
 */
#include "monitors/netmon.h"

#include <unistd.h>

#include "common/log.h"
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
  // A record of another type still yields a row, with an empty protocol.
  m.protocol = ev.type == NET_TCP ? "TCP" : ev.type == NET_UDP ? "UDP" : "";
  m.command.assign(ev.comm, sizeof ev.comm);
  // High byte first: bytes 1 and 187 give 1 << 8 | 187 = 443.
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
  mon.programs = {{Prog::ip4_datagram_connect, AttachKind::Fentry, ""},
                  {Prog::tcp_v4_connect, AttachKind::Fentry, ""}};
  mon.startLine = "NetLog Running\n";
  mon.eventMap = MapId::events_net;
  mon.recordSize = sizeof(bpfEventnet);
  mon.logReadErrors = true;
  mon.lostTag = "tcp";
  mon.logDecodeErrors = true;
  mon.batchedWakeups = true;
  mon.handlerKind = HandlerKind::Inline;
  const pid_t self = ::getpid();
  mon.handler = [&state, self](std::vector<unsigned char> sample) {
    bpfEventnet ev{};
    if (Status st = Decode(sample.data(), sample.size(), ev); !st.ok()) {
      Logf("parsing perf event: %s", st.error.c_str());
      return;
    }
    if (auto m = NetMessage(ev, self)) Send(*state.queues, std::move(*m));
  };
  // Does not return, so `mon`, which the read loop uses by reference, can live on this stack.
  RunMonitor(mon, state);
}

void DBAccess(AgentState& state) {
  MonitorSpec mon;
  mon.name = "DBAccess";
  mon.programs = {{Prog::restrict_db, AttachKind::Lsm, ""}, {Prog::restrict_dbsock, AttachKind::Lsm, ""}};
  // An entry longer than DBYES_WIDTH makes FillList fail, which ends the agent during set-up.
  mon.lists = {{"dbaccess", &ConfigGlobal::dbaccess, MapId::dbyes, DBYES_WIDTH}};
  mon.startLine = "DB protection Running\n";
  mon.eventMap = MapId::eventsdb;
  mon.recordSize = sizeof(bpfEventdb);
  mon.logReadErrors = true;
  mon.lostTag = "db";
  // Samples shorter than the record are dropped without a log line.
  mon.logDecodeErrors = false;
  mon.handlerKind = HandlerKind::Inline;
  mon.handler = [&state](std::vector<unsigned char> sample) {
    bpfEventdb ev{};
    if (!Decode(sample.data(), sample.size(), ev).ok()) return;
    Send(*state.queues, DbIncident(ev, UserName(static_cast<uid_t>(ev.id))));
  };
  RunMonitor(mon, state);
}

}  // namespace dorvane
