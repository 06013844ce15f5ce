/*
 * Defines three monitors that file incidents for kernel file reads and credential preparation, for
 * ptrace attachment and for library loading. Each entry function fills a MonitorSpec, installs a
 * handler and passes the spec to RunMonitor. A handler decodes its sample, runs a check on the
 * process where one is needed and queues the incident built from the result. KernelMonit works
 * inline and leaves the choice to HandleKernelEvent, while the other two use task handlers.
 */
#include "monitors/kernelmon.h"

#include <string>

#include "common/config.h"
#include "monitors/monitor.h"

namespace dorvane {

MessageIncident ModuleIncident(const ForensicInfo& f) {
  MessageIncident m = IncidentOf(f.process, "Kernel module insert attempt");
  m.modulepath = f.modulepath;
  m.modulestring = f.modulestring;
  return m;
}

// Nothing is looked up, so parcommand and username are not filled in here.
MessageIncident CredIncident(const bpfEventkernel& ev) {
  MessageIncident m;
  m.command = FieldText(ev.comm);
  m.pid = std::to_string(ev.pid);
  m.parpid = std::to_string(ev.ppid);
  m.itext = "Kernel Privilege Escalation Attempt";
  return m;
}

MessageIncident PtraceIncident(const ForensicInfo& f) { return IncidentOf(f.process, "Ptrace Attempt"); }

MessageIncident DlopenIncident(const LibInfo& l) {
  MessageIncident m = IncidentOf(l.process, "Dlopen attempt");
  m.integrity = l.integrity;
  m.libloaded = l.libloaded;
  return m;
}

KernelOutcome HandleKernelEvent(const bpfEventkernel& ev,
                                ForensicInfo (*testModule)(int32_t, const std::string&)) {
  switch (ev.wich) {
    case KERNEL_FILE_READ:
      // The check has to return before the incident can be built, so this case holds up the inline
      // handler for as long as testModule takes.
      return {true, ModuleIncident(testModule(ev.pid, FieldText(ev.comm)))};
    case KERNEL_CREDS:
      return {true, CredIncident(ev)};
    // The default outcome has send false, so the handler queues nothing for other values of wich.
    default:
      return {};
  }
}

void KernelMonit(AgentState& state) {
  MonitorSpec s;
  s.name = "KernelMonit";
  s.programs = {{Prog::kernel_read_file, AttachKind::Lsm, ""},
                {Prog::kernel_cred, AttachKind::Kprobe, "prepare_kernel_cred"}};
  s.startLine = "Kernel protection Running\n";
  s.eventMap = MapId::eventskernel;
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
  s.programs = {{Prog::ptrace_block, AttachKind::Kprobe, "ptrace_attach"}};
  s.startLine = "Ptrace protection Running\n";
  s.eventMap = MapId::eventsptrace;
  s.recordSize = sizeof(bpfEventptrace);
  s.logReadErrors = true;
  s.lostTag = "ptrace";
  s.logDecodeErrors = true;
  s.handlerKind = HandlerKind::Task;
  s.handler = [&state](std::vector<unsigned char> sample) {
    bpfEventptrace ev{};
    Decode(sample.data(), sample.size(), ev);
    // There is no filter on the result: an incident is queued whatever TestPtrace finds.
    Send(*state.queues, PtraceIncident(TestPtrace(ev.pid)));
  };
  RunMonitor(s, state);
}

void DlOpenwatch(AgentState& state) {
  ConfigGlobal cfg = ReadConfig();
  MonitorSpec s;
  s.name = "DlOpenwatch";
  // The uprobe's target file comes from the single configuration reading above; this function does
  // not look at dlopenfile again.
  s.programs = {{Prog::dlopen_trace, AttachKind::Uprobe, cfg.dlopenfile, "dlopen"}};
  s.startLine = "Dlopen protection Running\n";
  s.eventMap = MapId::eventsdlopen;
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
    // The temporary returned by Snapshot lives until the end of this statement, so the list it
    // points to can be used throughout the check.
    Result<LibInfo> r = TestLib(*Snapshot(state.installed), ev.pid, lib);
    // Nothing is filed when the check failed, when the process has no known executable or when the
    // library was judged "good"; any other verdict is reported.
    if (!r.ok() || r.value.process.exe.empty() || r.value.integrity == "good") return;
    Send(*state.queues, DlopenIncident(r.value));
  };
  RunMonitor(s, state);
}

}  // namespace dorvane
