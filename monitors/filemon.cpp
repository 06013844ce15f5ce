/*
 * Sets up the two monitors that turn file protection records into incidents. WriteFile and Unlink
 * each fill a MonitorSpec with their own programs, lists and event map, then pass it to Run, which
 * adds the shared settings and the handler and calls RunMonitor. For each sample the handler
 * decodes the record, looks up the acting process with SearchFileAct and sends what FileIncident
 * builds from both.
 */
#include "monitors/filemon.h"

#include "monitors/monitor.h"

namespace dorvane {
namespace {

ListLoad HotDirs() { return {"protecteddirs", &ConfigGlobal::protecteddirs, MapId::hotdirs, HOTDIRS_WIDTH}; }
ListLoad DirsExcluded() {
  return {"excludeddirs", &ConfigGlobal::excludeddirs, MapId::dirsexcluded, DIRSEXCLUDED_WIDTH};
}
ListLoad DbYes() { return {"dbaccess", &ConfigGlobal::dbaccess, MapId::dbyes, DBYES_WIDTH}; }
ListLoad FilesExcluded() {
  return {"excludedfiles", &ConfigGlobal::excludedfiles, MapId::filesexcluded, FILESEXCLUDED_WIDTH};
}
ListLoad ProcFile() { return {"procfile", &ConfigGlobal::procfile, MapId::procfile, PROCFILE_WIDTH}; }

// Handled inline: incidents leave in the order the samples were read, and a
// slow snapshot holds the next samples back in the perf rings.
void Run(AgentState& state, MonitorSpec& mon, bool byType) {
  mon.writesOwnpid = true;
  mon.recordSize = sizeof(bpfEventopen);
  mon.handlerKind = HandlerKind::Inline;
  mon.logReadErrors = true;
  // state is held by reference and must outlive the handler; byType is copied.
  mon.handler = [&state, byType](std::vector<unsigned char> sample) {
    bpfEventopen ev{};
    Decode(sample.data(), sample.size(), ev);
    // The parent id goes before the process id here; both are integers, so a swap would compile
    // unnoticed.
    FileActInfo act = SearchFileAct(ev.ppid, ev.pid, B2S(ev.file), B2S(ev.pwd), B2S(ev.comm));
    Send(*state.queues,
         FileIncident(ev, act, byType ? UnlinkItext(ev.type) : "Critical file attempt"));
  };
  RunMonitor(mon, state);
}

}  // namespace

// A type outside the five cases still gets a title, so its record is filed and not dropped.
const char* UnlinkItext(int32_t type) {
  switch (type) {
    case FILE_UNLINK:
      return "Critical File Delete attempt";
    case FILE_RENAME:
      return "Critical File Rename attempt";
    case FILE_RMDIR:
      return "Critical Directory Delete attempt";
    case FILE_MKDIR:
      return "Critical Directory Mkdir attempt";
    case FILE_CHMOD:
      return "Critical File chmod";
    default:
      return "Delete attempt";
  }
}

MessageIncident FileIncident(const bpfEventopen& ev, const FileActInfo& act, const char* itext) {
  MessageIncident m = IncidentOf(act.process, itext);
  // The record's values stand when the actor was gone before it was read.
  if (act.process.exe.empty()) m.command = B2S(ev.comm);
  // Both ids are taken from the record in every case, replacing those IncidentOf copied from the
  // snapshot, so they hold even when the snapshot is empty.
  m.pid = std::to_string(ev.pid);
  m.parpid = std::to_string(ev.ppid);
  m.dirfile = act.dirfile;
  m.filetouched = act.filetouched;
  return m;
}

void WriteFile(AgentState& state) {
  MonitorSpec mon;
  mon.name = "WriteFile";
  mon.programs = {{Prog::read_file, AttachKind::Lsm, ""}};
  mon.lists = {HotDirs(), DirsExcluded(), DbYes(), FilesExcluded(), ProcFile()};
  mon.startLine = "File protection Running\n";
  mon.eventMap = MapId::eventswrite;
  mon.lostTag = "write";
  mon.logDecodeErrors = false;
  Run(state, mon, false);
}

void Unlink(AgentState& state) {
  MonitorSpec mon;
  mon.name = "Unlink";
  mon.programs = {{Prog::unlink, AttachKind::Lsm, ""},
                  {Prog::path_unlink, AttachKind::Lsm, ""},
                  {Prog::rename, AttachKind::Lsm, ""},
                  {Prog::path_mkdir, AttachKind::Lsm, ""},
                  {Prog::path_chmod, AttachKind::Lsm, ""}};
  // Unlike WriteFile, this monitor does not load the dbaccess list.
  mon.lists = {HotDirs(), DirsExcluded(), FilesExcluded(), ProcFile()};
  mon.startLine = "File (unlink) protection Running\n";
  mon.eventMap = MapId::events_unlink;
  mon.lostTag = "unlink";
  mon.logDecodeErrors = true;
  // With true the title follows ev.type, so FILE_RENAME is filed as "Critical File Rename
  // attempt"; WriteFile passes false and gets one fixed title.
  Run(state, mon, true);
}

}  // namespace dorvane
