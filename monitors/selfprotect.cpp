/*
 * Describes three kernel-probe monitors as data and turns their events into incidents. Each entry
 * point builds a MonitorSpec naming one LSM program, one configured list and one event map, adds a
 * handler, then calls RunMonitor. The handler decodes a sample, looks the process up with
 * SearchProc and queues the resulting incident through state.queues.
 */
#include "monitors/selfprotect.h"

#include "monitors/monitor.h"

namespace dorvane {
namespace {

// Leaves handler unset, so callers must assign it before RunMonitor.
MonitorSpec SelfSpec(const char* name, Prog program, bool ownpid, ListLoad list,
                     const char* startLine, MapId eventMap, const char* lostTag) {
  MonitorSpec s;
  s.name = name;
  s.programs = {{program, AttachKind::Lsm, ""}};
  s.writesOwnpid = ownpid;
  s.lists = {list};
  s.startLine = startLine;
  s.eventMap = eventMap;
  // Must stay the type the handlers decode into; change both together.
  s.recordSize = sizeof(bpfEvent);
  s.lostTag = lostTag;
  s.handlerKind = HandlerKind::Task;
  return s;
}

}  // namespace

MessageIncident KillIncident(const bpfEvent& ev, const ProcInfo& sender) {
  MessageIncident m = IncidentOf(sender.process, "Protected process kill attempt");
  // The event's commcito goes to filetouched here, whereas AttemptIncident uses it as a fallback
  // command.
  m.filetouched = B2S(ev.commcito);
  return m;
}

MessageIncident AttemptIncident(const bpfEvent& ev, const ProcInfo& caller, const char* itext) {
  MessageIncident m = IncidentOf(caller.process, itext);
  // The record's values stand when the caller was gone before it was read.
  if (caller.process.exe.empty()) m.command = B2S(ev.commcito);
  // Written after IncidentOf so the event's ids win: with ppid 640 recorded, parpid stays "640"
  // even if that parent has exited and /proc now shows 1.
  m.pid = std::to_string(ev.pid);
  m.parpid = std::to_string(ev.ppid);
  return m;
}

void DontKill(AgentState& state) {
  MonitorSpec s = SelfSpec("DontKill", Prog::task_kill, true,
                           {"protproc", &ConfigGlobal::protproc, MapId::protproc, PROTPROC_WIDTH},
                           "Selfkill protection Running\n", MapId::events, "");
  s.handler = [&state](std::vector<unsigned char> sample) {
    bpfEvent ev{};
    Decode(sample.data(), sample.size(), ev);
    Send(*state.queues, KillIncident(ev, SearchProc(ev.pid, ev.pid)));
  };
  RunMonitor(s, state);
}

// BPF use and mounts: the caller made the attempt, so its own ids stand.
void RunAttemptMonitor(AgentState& state, MonitorSpec s, const char* itext) {
  // Captures itext as a bare pointer and state by reference, so both must outlive the handler; the
  // callers pass string literals.
  s.handler = [&state, itext](std::vector<unsigned char> sample) {
    bpfEvent ev{};
    Decode(sample.data(), sample.size(), ev);
    Send(*state.queues, AttemptIncident(ev, SearchProc(ev.pid, ev.ppid), itext));
  };
  RunMonitor(s, state);
}

void DontBPF(AgentState& state) {
  RunAttemptMonitor(state,
                    SelfSpec("DontBPF", Prog::dont_bpf, true,
                             {"bpfprog", &ConfigGlobal::bpfprog, MapId::bpfprog, BPFPROG_WIDTH},
                             "BPF protection Running\n", MapId::events_dontbpf, "bpf"),
                    "BPF attempt");
}

// Uses procfile, the list the file probes also consult, and unlike the other two monitors passes
// false for ownpid.
void DontMOUNT(AgentState& state) {
  RunAttemptMonitor(state,
                    SelfSpec("DontMOUNT", Prog::dont_mount, false,
                             {"procfile", &ConfigGlobal::procfile, MapId::procfile, PROCFILE_WIDTH},
                             "Mount protection Running\n", MapId::events_dontmount, "mount"),
                    "MOUNT attempt");
}

}  // namespace dorvane
