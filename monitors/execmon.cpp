#include "monitors/execmon.h"

#include <mutex>

#include "monitors/monitor.h"

namespace dorvane {
namespace {

bool Listed(const std::vector<std::string>& list, const std::string& s) {
  for (const auto& e : list)
    if (e == s) return true;
  return false;
}

MessageIncident Incident(const ProcInfo& p, const char* itext, const std::string& binstring) {
  MessageIncident m;
  m.command = CommandText(p);
  m.parcommand = p.parexe;
  m.pid = std::to_string(p.pid);
  m.parpid = std::to_string(p.parpid);
  m.username = p.username;
  m.integrity = p.integrity;
  m.itext = itext;
  m.audit = p.audit;
  m.preload = p.preload;
  m.binstring = binstring;
  return m;
}

}  // namespace

ExecLists ExecListsFrom(const ConfigGlobal& cfg) {
  return {SplitList(cfg.parentsuspect), SplitList(cfg.excludedbins), cfg.noscript, cfg.docker};
}

std::string CommandText(const ProcInfo& p) { return p.exe + "\t[" + p.cmdline + "]"; }

ExecMessage KernelActionMessage(const bpfEventexec& ev, const ExecLists& lists) {
  std::string comm = FieldText(ev.comm);
  std::string comcito = B2S(ev.commcito);
  MessageIncident m;
  switch (ev.wich) {
    case 1:
      // The kernel compares 14 bytes; only whole-text equality is filed.
      if (!Listed(lists.parentsuspect, comcito) || Listed(lists.parentsuspect, comm)) return {};
      m.command = comm;
      m.parcommand = comcito;
      m.pid = std::to_string(ev.pid);
      m.itext = "WebShell Execution";
      return m;
    case 4:
      m.command = comcito;
      m.pid = std::to_string(ev.pid);
      m.parpid = std::to_string(ev.ppid);
      m.itext = "Banned Command attempt";
      return m;
    default:
      return {};
  }
}

ExecMessage InvestigatedMessage(const ExecResult& r, const ExecLists& lists) {
  const ProcInfo& p = r.info;
  if (!r.error.empty() || p.exe.empty()) return {};
  // A program from a memory file is always filed as such; a listed name
  // only goes without the kill and the copy.
  std::string memfd = MemfdName(p.exe);
  if (!memfd.empty() && p.integrity == "badmd5" && !Listed(lists.excluded, memfd))
    return Incident(p, "MemFD Execution", p.binstring);
  if (memfd.empty() && p.integrity == "badmd5" && !Listed(lists.excluded, p.exe))
    return Incident(p, "Command Execution", p.binstring);
  if (p.integrity == "badscript") return Incident(p, "Script Execution", p.binstring);
  if (p.preload.size() > 1) return Incident(p, "LD_PRELOAD attempt", p.preloadstring);
  if (p.audit.size() > 1) return Incident(p, "LD_AUDIT attempt", p.auditstring);
  if (!memfd.empty()) return Incident(p, "MemFD Execution", p.binstring);
  MessageCMD c;
  c.command = CommandText(p);
  c.parcommand = p.parexe;
  c.pid = std::to_string(p.pid);
  c.parpid = std::to_string(p.parpid);
  c.username = p.username;
  return c;
}

void HandleExecEvent(const bpfEventexec& ev, const ExecLists& lists, const ExecContext& ctx,
                     MessageQueues& queues) {
  // wich 3 is a start from a memory file seen while armed: judged like every
  // other start, which is where the kill is decided.
  bool start = ev.wich == 2 || ev.wich == 3;
  ExecMessage msg =
      start ? InvestigatedMessage(
                  SearchProcWithConf(ev.pid, ev.ppid, lists.excluded, lists.noscript, lists.docker, ctx), lists)
            : KernelActionMessage(ev, lists);
  if (auto* i = std::get_if<MessageIncident>(&msg)) Send(queues, std::move(*i));
  if (auto* c = std::get_if<MessageCMD>(&msg)) Send(queues, std::move(*c));
}

MonitorSpec ExecMonitorSpec(const ConfigGlobal& cfg) {
  MonitorSpec s;
  s.name = "ExecInv";
  if (IsOn(cfg.shouldmem)) {
    s.programs.push_back({"trace_memfd", AttachKind::Lsm, ""});
  } else {
    s.programs.push_back({"bpf_prog", AttachKind::Tracepoint, "syscalls/sys_enter_execve"});
  }
  s.programs.push_back({"task_rename", AttachKind::Tracepoint, "task/task_rename"});
  s.writesOwnpid = true;
  s.lists = {{"parentsuspect", &ConfigGlobal::parentsuspect, "parentsuspect", PARENTSUSPECT_WIDTH},
             {"bannedcom", &ConfigGlobal::bannedcom, "bannedcom", BANNEDCOM_WIDTH}};
  s.startLine = "Exec protection Running\n";
  s.eventMap = "eventsexec";
  s.recordSize = sizeof(bpfEventexec);
  s.lostTag = "exe";
  s.handlerKind = HandlerKind::TaskAwaited;
  s.loadErrorPrefix = "loading objects2: ";
  return s;
}

void ExecInv(AgentState& state) {
  ConfigGlobal cfg;
  {
    std::lock_guard lock(LoadLock());
    cfg = ReadConfig();
  }
  MonitorSpec s = ExecMonitorSpec(cfg);
  ExecLists lists = ExecListsFrom(cfg);
  s.handler = [&state, lists](std::vector<unsigned char> sample) {
    bpfEventexec ev{};
    Decode(sample.data(), sample.size(), ev);
    // One list for the whole judgement, even if a rebuild lands meanwhile.
    auto installed = Snapshot(state.installed);
    ExecContext ctx{*installed, state.armed};
    HandleExecEvent(ev, lists, ctx, *state.queues);
  };
  RunMonitor(s, state, &cfg);
}

}  // namespace dorvane
