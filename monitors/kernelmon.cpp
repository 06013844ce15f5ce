#include "monitors/kernelmon.h"

#include <string>

#include "agent/config.h"
#include "monitors/monitor.h"

namespace dorvane {

namespace {

// The process the check described, as every forensic incident names it.
MessageIncident Described(const ForensicInfo& f, const char* itext) {
  MessageIncident m;
  m.command = f.exe;
  m.parcommand = f.parexe;
  m.pid = std::to_string(f.pid);
  m.parpid = std::to_string(f.parpid);
  m.username = f.username;
  m.itext = itext;
  return m;
}

}  // namespace

MessageIncident ModuleIncident(const ForensicInfo& f) {
  MessageIncident m = Described(f, "Kernel module insert attempt");
  m.modulepath = f.modulepath;
  m.modulestring = f.modulestring;
  return m;
}

MessageIncident CredIncident(const bpfEventkernel& ev) {
  MessageIncident m;
  m.command = FieldText(ev.comm);
  m.pid = std::to_string(ev.pid);
  m.parpid = std::to_string(ev.ppid);
  m.itext = "Kernel Privilege Escalation Attempt";
  return m;
}

MessageIncident PtraceIncident(const ForensicInfo& f) { return Described(f, "Ptrace Attempt"); }

MessageIncident DlopenIncident(const LibInfo& l) {
  MessageIncident m;
  m.command = l.exe;
  m.parcommand = l.parexe;
  m.pid = std::to_string(l.pid);
  m.parpid = std::to_string(l.parpid);
  m.username = l.username;
  m.integrity = l.integrity;
  m.itext = "Dlopen attempt";
  m.libloaded = l.libloaded;
  return m;
}

KernelOutcome HandleKernelEvent(const bpfEventkernel& ev,
                                ForensicInfo (*testModule)(int32_t, const std::string&)) {
  switch (ev.wich) {
    case 1:
      return {true, ModuleIncident(testModule(ev.pid, FieldText(ev.comm)))};
    case 2:
      return {true, CredIncident(ev)};
    default:
      return {};
  }
}

void KernelMonit(AgentState& state) {
  MonitorSpec s;
  s.name = "KernelMonit";
  s.programs = {{"kernel_read_file", AttachKind::Lsm, ""},
                {"kernel_cred", AttachKind::Kprobe, "prepare_kernel_cred"}};
  s.startLine = "Kernel protection Running\n";
  s.eventMap = "eventskernel";
  s.recordSize = sizeof(bpfEventkernel);
  s.logReadErrors = true;
  s.lostTag = "kernel";
  s.handlerKind = HandlerKind::Inline;
  s.handler = [&state](std::vector<unsigned char> sample) {
    bpfEventkernel ev{};
    Decode(sample.data(), sample.size(), ev);
    // Inline: the stopped loader is continued by the check before the next
    // event is read, so events are settled in the order they came.
    KernelOutcome out = HandleKernelEvent(ev, TestModule);
    if (out.send) Send(*state.queues, std::move(out.incident));
  };
  RunMonitor(s, state);
}

void Ptracewatch(AgentState& state) {
  MonitorSpec s;
  s.name = "Ptracewatch";
  s.programs = {{"ptrace_block", AttachKind::Kprobe, "ptrace_attach"}};
  s.startLine = "Ptrace protection Running\n";
  s.eventMap = "eventsptrace";
  s.recordSize = sizeof(bpfEventptrace);
  s.logReadErrors = true;
  s.lostTag = "ptrace";
  s.logDecodeErrors = true;
  s.handlerKind = HandlerKind::Task;
  s.handler = [&state](std::vector<unsigned char> sample) {
    bpfEventptrace ev{};
    Decode(sample.data(), sample.size(), ev);
    Send(*state.queues, PtraceIncident(TestPtrace(ev.pid)));
  };
  RunMonitor(s, state);
}

void DlOpenwatch(AgentState& state) {
  ConfigGlobal cfg = ReadConfig();
  MonitorSpec s;
  s.name = "DlOpenwatch";
  s.programs = {{"dlopen_trace", AttachKind::Uprobe, cfg.dlopenfile, "dlopen"}};
  s.startLine = "Dlopen protection Running\n";
  s.eventMap = "eventsdlopen";
  s.recordSize = sizeof(bpfEventdlopen);
  s.logReadErrors = true;
  s.lostTag = "dll";
  s.logDecodeErrors = true;
  s.handlerKind = HandlerKind::Task;
  s.handler = [&state](std::vector<unsigned char> sample) {
    bpfEventdlopen ev{};
    Decode(sample.data(), sample.size(), ev);
    std::string lib = FieldText(ev.lib);
    if (lib.empty()) return;
    LibResult r = TestLib(*Snapshot(state.installed), ev.pid, lib);
    if (!r.error.empty() || r.info.exe.empty() || r.info.integrity == "good") return;
    Send(*state.queues, DlopenIncident(r.info));
  };
  RunMonitor(s, state);
}

}  // namespace dorvane
