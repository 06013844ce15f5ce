#include "monitors/execmon.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <cstring>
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
  MessageIncident m = IncidentOf(p.process, itext);
  m.command = CommandText(p);
  m.integrity = p.integrity;
  m.audit = p.audit;
  m.preload = p.preload;
  m.binstring = binstring;
  return m;
}

}  // namespace

ExecLists ExecListsFrom(const ConfigGlobal& cfg) {
  return {SplitList(cfg.parentsuspect), SplitList(cfg.excludedbins), cfg.noscript, cfg.docker};
}

std::string CommandText(const ProcInfo& p) { return p.process.exe + "\t[" + p.cmdline + "]"; }

ExecMessage KernelActionMessage(const bpfEventexec& ev, const ExecLists& lists) {
  std::string comm = FieldText(ev.comm);
  std::string comcito = B2S(ev.commcito);
  MessageIncident m;
  switch (ev.wich) {
    case EXEC_WEBSHELL_KILLED:
      // The kernel compares 14 bytes; only whole-text equality is filed.
      if (!Listed(lists.parentsuspect, comcito) || Listed(lists.parentsuspect, comm)) return {};
      m.command = comm;
      m.parcommand = comcito;
      m.pid = std::to_string(ev.pid);
      m.itext = "WebShell Execution";
      return m;
    case EXEC_BANNED_KILLED:
      m.command = comcito;
      m.pid = std::to_string(ev.pid);
      m.parpid = std::to_string(ev.ppid);
      m.itext = "Banned Command attempt";
      return m;
    default:
      return {};
  }
}

ExecMessage InvestigatedMessage(const Result<ProcInfo>& r, const ExecLists& lists) {
  const ProcInfo& p = r.value;
  if (!r.ok() || p.process.exe.empty()) return {};
  // A program from a memory file is always filed as such; a listed name
  // only goes without the kill and the copy.
  std::string memfd = MemfdName(p.process.exe);
  if (!memfd.empty() && p.integrity == "badmd5" && !Listed(lists.excluded, memfd))
    return Incident(p, "MemFD Execution", p.binstring);
  if (memfd.empty() && p.integrity == "badmd5" && !Listed(lists.excluded, p.process.exe))
    return Incident(p, "Command Execution", p.binstring);
  if (p.integrity == "badscript") return Incident(p, "Script Execution", p.binstring);
  if (p.preload.size() > 1) return Incident(p, "LD_PRELOAD attempt", p.preloadstring);
  if (p.audit.size() > 1) return Incident(p, "LD_AUDIT attempt", p.auditstring);
  if (!memfd.empty()) return Incident(p, "MemFD Execution", p.binstring);
  MessageCMD c;
  NameActor(p.process, c);
  c.command = CommandText(p);
  return c;
}

void HandleExecEvent(const bpfEventexec& ev, const ExecLists& lists, const ExecContext& ctx,
                     MessageQueues& queues) {
  // A start from a memory file seen while armed is judged like every other
  // start, which is where the kill is decided.
  bool start = ev.wich == EXEC_STARTED || ev.wich == EXEC_MEMFD;
  ExecMessage msg =
      start ? InvestigatedMessage(
                  SearchProcWithConf(ev.pid, ev.ppid, lists.excluded, lists.noscript, lists.docker, ctx), lists)
            : KernelActionMessage(ev, lists);
  if (auto* i = std::get_if<MessageIncident>(&msg)) Send(queues, std::move(*i));
  if (auto* c = std::get_if<MessageCMD>(&msg)) Send(queues, std::move(*c));
}

namespace {

// A kernel device number (major << 20 | minor) as stat reports devices.
dev_t UserDev(uint32_t kdev) { return makedev(kdev >> 20, kdev & 0xfffff); }

std::string RecordText(const char* field, size_t width) {
  return std::string(field, strnlen(field, width));
}

// The record holds the kernel's own path of the file, as the process sees
// it; when that could not be had, the path the exec was given, unresolved:
// relative to the caller's directory, through symbolic links, or a
// descriptor's /dev/fd name. While the process still runs that file, its exe
// link prints the path as the agent sees it. Once it has ended, the recorded
// text is resolved here, but only while it still names the very file that
// ran: a relative text would otherwise be looked up from the agent's own
// directory, a /dev/fd name through the agent's own descriptors. A text that
// names some other file is returned as it is, and the judgement finds it
// names no running file.
std::string LiveOrRecordedExe(int32_t pid, const ExecFacts& f, std::string recorded) {
  if (!f.exeIdKnown) return recorded;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  struct stat st;
  if (::stat(link.c_str(), &st) == 0 && IsRecordedFile(link, st, f)) {
    if (Result<std::string> live = ReadExe(pid); live.ok() && !live.value.empty()) return live.value;
    return recorded;
  }
  if (::stat(recorded.c_str(), &st) != 0 || !IsRecordedFile(recorded, st, f)) return recorded;
  char* resolved = ::realpath(recorded.c_str(), nullptr);
  if (resolved == nullptr) return recorded;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

void Send(MessageQueues& queues, ExecMessage& msg) {
  if (auto* i = std::get_if<MessageIncident>(&msg)) dorvane::Send(queues, std::move(*i));
  if (auto* c = std::get_if<MessageCMD>(&msg)) dorvane::Send(queues, std::move(*c));
}

}  // namespace

std::vector<std::string> EnvironmentEntries(std::string_view env) {
  std::vector<std::string> out;
  size_t at = 0;
  // An entry without its closing NUL was cut by the copy: it is not known whole.
  for (size_t end = env.find('\0'); end != std::string_view::npos; end = env.find('\0', at)) {
    if (end > at) out.emplace_back(env.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

Result<ExecFacts> ExecFactsFromRecord(const unsigned char* sample, size_t size) {
  bpfEventexecrec rec{};
  std::memcpy(&rec, sample, std::min(size, sizeof rec));
  ExecFacts f;
  f.pid = rec.pid;
  f.parpid = rec.ppid;
  f.uid = rec.uid;
  f.tty = rec.flags & EXECREC_TTY;
  f.exeIdKnown = rec.exeino != 0;
  f.exeDev = UserDev(rec.exedev);
  f.exeIno = static_cast<ino_t>(rec.exeino);
  f.exe = LiveOrRecordedExe(rec.pid, f, RecordText(rec.exe, sizeof rec.exe));
  size_t argslen = std::min<size_t>({rec.argslen, sizeof rec.args, size - EXECREC_HEAD_SIZE});
  f.cmdline = JoinCmdline(std::string_view(rec.args, argslen));
  if (rec.flags & EXECREC_ARGS_CUT) {
    if (Result<std::string> live = ReadCmdline(rec.pid); live.ok() && live.value.size() > f.cmdline.size())
      f.cmdline = std::move(live.value);
  }
  Result<bool> otherRoot = HostRootDiffers(UserDev(rec.rootdev), static_cast<ino_t>(rec.rootino));
  if (!otherRoot.ok()) return {{}, std::move(otherRoot.error)};
  f.otherRoot = otherRoot.value;
  // Past the copied prefix the whole environment is read while it can be.
  Result<std::vector<std::string>> env;
  if (rec.flags & EXECREC_ENV_CUT) env = ReadEnviron(rec.pid);
  if ((rec.flags & EXECREC_ENV_CUT) && env.ok()) {
    f.environment = std::move(env.value);
  } else {
    f.environment =
        EnvironmentEntries(std::string_view(rec.env, std::min<size_t>(rec.envlen, sizeof rec.env)));
  }
  return {std::move(f), {}};
}

ExecMessage RecordedStartMessage(const unsigned char* sample, size_t size, const ExecLists& lists,
                                 const ExecContext& ctx) {
  Result<ExecFacts> f = ExecFactsFromRecord(sample, size);
  if (!f.ok()) return {};
  return InvestigatedMessage(JudgeExec(f.value, lists.excluded, lists.noscript, lists.docker, ctx), lists);
}

void HandleExecSample(const unsigned char* sample, size_t size, const ExecLists& lists, const ExecContext& ctx,
                      MessageQueues& queues) {
  ExecMessage msg;
  if (size >= EXECREC_HEAD_SIZE) {
    // wich 3 is a start from a memory file seen while armed: judged like
    // every other start, which is where the kill is decided.
    msg = RecordedStartMessage(sample, size, lists, ctx);
  } else {
    bpfEventexec ev{};
    if (!Decode(sample, size, ev).ok()) return;
    // A rename by a running program (prctl, /proc/<pid>/comm): the process
    // is there to be read.
    msg = ev.wich == 2 ? InvestigatedMessage(SearchProcWithConf(ev.pid, ev.ppid, lists.excluded, lists.noscript,
                                                                lists.docker, ctx),
                                             lists)
                       : KernelActionMessage(ev, lists);
  }
  Send(queues, msg);
}

uint32_t ExecSampleShard(const unsigned char* sample, size_t size) {
  int32_t pid = 0;
  if (size >= sizeof pid) std::memcpy(&pid, sample, sizeof pid);
  return static_cast<uint32_t>(pid);
}

MonitorSpec ExecMonitorSpec(const ConfigGlobal& cfg) {
  MonitorSpec s;
  s.name = "ExecInv";
  if (IsOn(cfg.shouldmem)) {
    s.programs.push_back({Prog::trace_memfd, AttachKind::Lsm, ""});
  } else {
    s.programs.push_back({Prog::bpf_prog, AttachKind::Tracepoint, "syscalls/sys_enter_execve"});
  }
  s.programs.push_back({Prog::task_rename, AttachKind::Tracepoint, "task/task_rename"});
  s.programs.push_back({Prog::exec_path, AttachKind::Lsm, ""});
  s.programs.push_back({Prog::exec_done, AttachKind::Fentry, ""});
  s.writesOwnpid = true;
  s.lists = {{"parentsuspect", &ConfigGlobal::parentsuspect, MapId::parentsuspect, PARENTSUSPECT_WIDTH},
             {"bannedcom", &ConfigGlobal::bannedcom, MapId::bannedcom, BANNEDCOM_WIDTH}};
  s.startLine = "Exec protection Running\n";
  s.eventMap = MapId::eventsexec;
  s.recordSize = sizeof(bpfEventexec);
  s.lostTag = "exe";
  s.handlerKind = HandlerKind::Sharded;
  s.shardKey = ExecSampleShard;
  s.variableRecords = true;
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
    // One list for the whole judgement, even if a rebuild lands meanwhile.
    auto installed = Snapshot(state.installed);
    ExecContext ctx{*installed, state.armed};
    HandleExecSample(sample.data(), sample.size(), lists, ctx, *state.queues);
  };
  RunMonitor(s, state, &cfg);
}

}  // namespace dorvane
