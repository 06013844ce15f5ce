#include "investigate/forensic.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "investigate/evidence.h"
#include "investigate/procinfo.h"

namespace dorvane {
namespace {

// A process that is gone leaves every field but pid empty, with the user
// name rule's "not available" for the unreadable status.
ProcessIdentity Describe(int32_t pid) {
  ProcessIdentity d;
  d.pid = pid;
  Result<ProcStat> stat = ReadStat(pid);
  d.parpid = stat.ok() ? stat.value.ppid : 0;
  Result<uid_t> uid = ReadStatusUid(pid);
  d.username = uid.ok() ? UserName(uid.value) : "not available";
  d.exe = ReadExe(pid).value;
  d.parexe = d.parpid > 0 ? ReadExe(d.parpid).value : "";
  return d;
}

ForensicInfo Forensic(int32_t pid) {
  ForensicInfo f;
  f.process = Describe(pid);
  return f;
}

}  // namespace

namespace {

bool IsNumber(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The state letter of a process's stat; 0 when the process is gone.
char StateOf(int32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// The TracerPid line of a status file; -1 when it cannot be read.
int32_t TracerPidIn(const std::filesystem::path& status) {
  std::ifstream f(status);
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10);
  }
  return -1;
}

std::set<int32_t> ThreadsOf(int32_t pid) {
  std::set<int32_t> ids;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename();
    if (IsNumber(name)) ids.insert(std::atoi(name.c_str()));
  }
  return ids;
}

// Status files of the threads whose tracer is one of `tracer`'s threads: the
// attach names the tracing thread, which need not be the process's first.
std::vector<std::filesystem::path> TracedBy(const std::set<int32_t>& tracer) {
  std::vector<std::filesystem::path> traced;
  std::error_code ec;
  for (auto p = std::filesystem::directory_iterator("/proc", ec);
       !ec && p != std::filesystem::directory_iterator(); p.increment(ec)) {
    if (!IsNumber(p->path().filename())) continue;
    std::error_code tec;
    for (auto t = std::filesystem::directory_iterator(p->path() / "task", tec);
         !tec && t != std::filesystem::directory_iterator(); t.increment(tec)) {
      std::filesystem::path status = t->path() / "status";
      if (tracer.count(TracerPidIn(status))) traced.push_back(status);
    }
  }
  return traced;
}

// Polls `done` every few milliseconds until it holds or `limit` has passed.
template <typename Done>
void WaitFor(Done done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// The probe stopped the tracer on its way into the attach. It is ended with
// SIGKILL, the one signal a stopped process acts on; a tracee that an attach
// left in a stop would stay frozen after its tracer's death, so each one is
// continued once the kernel has detached it.
ForensicInfo TestPtrace(int32_t pid) {
  RequireProc();
  ForensicInfo f = Forensic(pid);
  // The stop lands when the attach returns; only then is the tracee listed.
  WaitFor([pid] {
    char s = StateOf(pid);
    return s == 0 || s == 'T' || s == 't' || s == 'Z' || s == 'X';
  }, std::chrono::seconds(2));
  std::set<int32_t> threads = ThreadsOf(pid);
  std::vector<std::filesystem::path> traced = threads.empty() ? std::vector<std::filesystem::path>{}
                                                              : TracedBy(threads);
  ::kill(pid, SIGKILL);
  for (const std::filesystem::path& status : traced) {
    WaitFor([&] { return !threads.count(TracerPidIn(status)); }, std::chrono::seconds(2));
    // /proc/<pid>/task/<tid>/status: a stop and its end are the process's.
    int32_t tgid = std::atoi(status.parent_path().parent_path().parent_path().filename().c_str());
    if (TracerPidIn(status) == 0) ::kill(tgid, SIGCONT);
  }
  return f;
}

ForensicInfo TestModule(int32_t pid, const std::string& name) {
  RequireProc();
  ForensicInfo f = Forensic(pid);
  f.modulepath = ReadCwd(pid).value + "/" + name;
  f.modulestring = ToB64(f.modulepath);
  ::kill(pid, SIGCONT);
  return f;
}

Result<LibInfo> TestLib(const InstalledFiles& installed, int32_t pid, const std::string& lib) {
  RequireProc();
  Result<LibInfo> r;
  if (!ProcessExists(pid) || !ReadStatusUid(pid).ok()) {
    r.error = "Not analiced";
    return r;
  }
  LibInfo& info = r.value;
  info.process = Describe(pid);
  // rpm's own tools under its own path; the name elsewhere earns nothing.
  if (info.process.exe.empty() || info.process.exe.starts_with("/usr/bin/rpm")) {
    return {{}, "Not analiced"};
  }
  info.libloaded = lib;
  std::string verdict = "good";
  // The probe fires as dlopen is entered, before the loader has mapped the
  // file: a look at the maps that came too soon would call any library
  // good. The mapping is waited for, within a bound; a library that never
  // shows up was not loaded (a missing file, a refused open).
  const auto until = std::chrono::steady_clock::now() + kLibMapWait;
  std::string mapped;  // the matching mapping as /proc/<pid>/map_files names it
  for (;;) {
    const std::vector<MapsEntry> maps = ReadMaps(pid).value;
    const auto named = std::find_if(maps.begin(), maps.end(),
                                    [&](const MapsEntry& m) { return m.path.find(lib) != std::string::npos; });
    if (named != maps.end()) {
      verdict = signedornot(installed, named->path);
      mapped = "/proc/" + std::to_string(pid) + "/map_files/" + named->range;
      break;
    }
    if (std::chrono::steady_clock::now() >= until || !ProcessExists(pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (verdict != "good") {
    // The copy is of the file the process mapped, read through the process
    // before it is told to end. The library's text is the caller's: a bare
    // or relative name would be looked up from the agent's directory, and a
    // path in a mount namespace of the caller's may name another file here.
    info.libstring = ToB64(mapped);
    ::kill(pid, SIGTERM);
  }
  info.integrity = verdict;
  return r;
}

}  // namespace dorvane
