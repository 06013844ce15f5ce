#include "monitors/selfprotect.h"

#include "monitors/monitor.h"

namespace dorvane {
namespace {

MonitorSpec SelfSpec(const char* name, const char* program, bool ownpid, ListLoad list,
                     const char* startLine, const char* eventMap, const char* lostTag) {
  MonitorSpec s;
  s.name = name;
  s.programs = {{program, AttachKind::Lsm, ""}};
  s.writesOwnpid = ownpid;
  s.lists = {list};
  s.startLine = startLine;
  s.eventMap = eventMap;
  s.recordSize = sizeof(bpfEvent);
  s.lostTag = lostTag;
  s.handlerKind = HandlerKind::Task;
  return s;
}

}  // namespace

MessageIncident KillIncident(const bpfEvent& ev, const ProcInfo& sender) {
  MessageIncident m;
  m.command = sender.exe;
  m.parcommand = sender.parexe;
  m.pid = std::to_string(sender.pid);
  m.parpid = std::to_string(sender.parpid);
  m.username = sender.username;
  m.itext = "Protected process kill attempt";
  m.filetouched = B2S(ev.commcito);
  return m;
}

MessageIncident AttemptIncident(const bpfEvent& ev, const ProcInfo& caller, const char* itext) {
  MessageIncident m;
  m.command = caller.exe.empty() ? B2S(ev.commcito) : caller.exe;
  m.parcommand = caller.parexe;
  m.pid = std::to_string(ev.pid);
  m.parpid = std::to_string(ev.ppid);
  m.username = caller.username;
  m.itext = itext;
  return m;
}

void DontKill(AgentState& state) {
  MonitorSpec s = SelfSpec("DontKill", "task_kill", true,
                           {"protproc", &ConfigGlobal::protproc, "protproc", PROTPROC_WIDTH},
                           "Selfkill protection Running\n", "events", "");
  s.handler = [&state](std::vector<unsigned char> sample) {
    bpfEvent ev{};
    Decode(sample.data(), sample.size(), ev);
    Send(*state.queues, KillIncident(ev, SearchProc(ev.pid, ev.pid)));
  };
  RunMonitor(s, state);
}

// BPF use and mounts: the caller made the attempt, so its own ids stand.
void RunAttemptMonitor(AgentState& state, MonitorSpec s, const char* itext) {
  s.handler = [&state, itext](std::vector<unsigned char> sample) {
    bpfEvent ev{};
    Decode(sample.data(), sample.size(), ev);
    Send(*state.queues, AttemptIncident(ev, SearchProc(ev.pid, ev.ppid), itext));
  };
  RunMonitor(s, state);
}

void DontBPF(AgentState& state) {
  RunAttemptMonitor(state,
                    SelfSpec("DontBPF", "dont_bpf", true,
                             {"bpfprog", &ConfigGlobal::bpfprog, "bpfprog", BPFPROG_WIDTH},
                             "BPF protection Running\n", "events_dontbpf", "bpf"),
                    "BPF attempt");
}

void DontMOUNT(AgentState& state) {
  RunAttemptMonitor(state,
                    SelfSpec("DontMOUNT", "dont_mount", false,
                             {"procfile", &ConfigGlobal::procfile, "procfile", PROCFILE_WIDTH},
                             "Mount protection Running\n", "events_dontmount", "mount"),
                    "MOUNT attempt");
}

}  // namespace dorvane
