#include "investigate/forensic.h"

#include <signal.h>

#include "investigate/evidence.h"
#include "investigate/procinfo.h"

namespace dorvane {
namespace {

struct Described {
  std::string exe;
  std::string parexe;
  int32_t parpid = 0;
  std::string username;
};

// A process that is gone leaves every field empty, with the user name rule's
// "not available" for the unreadable status.
Described Describe(int32_t pid) {
  Described d;
  StatRead stat = ReadStat(pid);
  d.parpid = stat.error.empty() ? stat.ppid : 0;
  UidRead uid = ReadStatusUid(pid);
  d.username = uid.error.empty() ? UserName(uid.uid) : "not available";
  d.exe = ReadExe(pid).value;
  d.parexe = d.parpid > 0 ? ReadExe(d.parpid).value : "";
  return d;
}

ForensicInfo ToForensic(Described d, int32_t pid) {
  ForensicInfo f;
  f.exe = std::move(d.exe);
  f.parexe = std::move(d.parexe);
  f.pid = pid;
  f.parpid = d.parpid;
  f.username = std::move(d.username);
  return f;
}

}  // namespace

ForensicInfo TestPtrace(int32_t pid) {
  RequireProc();
  ForensicInfo f = ToForensic(Describe(pid), pid);
  ::kill(pid, SIGTERM);
  return f;
}

ForensicInfo TestModule(int32_t pid, const std::string& name) {
  RequireProc();
  ForensicInfo f = ToForensic(Describe(pid), pid);
  f.modulepath = ReadCwd(pid).value + "/" + name;
  f.modulestring = ToB64(f.modulepath);
  ::kill(pid, SIGCONT);
  return f;
}

LibResult TestLib(const InstalledFiles& installed, int32_t pid, const std::string& lib) {
  RequireProc();
  LibResult r;
  if (!ProcessExists(pid) || !ReadStatusUid(pid).error.empty()) {
    r.error = "Not analiced";
    return r;
  }
  Described d = Describe(pid);
  if (d.exe.empty() || d.exe.find("/usr/bin/rpm") != std::string::npos) {
    r.error = "Not analiced";
    return r;
  }
  LibInfo& info = r.info;
  info.exe = std::move(d.exe);
  info.parexe = std::move(d.parexe);
  info.pid = pid;
  info.parpid = d.parpid;
  info.username = std::move(d.username);
  info.libloaded = lib;
  std::string verdict = "good";
  for (const std::string& path : ReadMapsPaths(pid).entries) {
    if (path.find(lib) != std::string::npos) {
      verdict = signedornot(installed, path);
      break;
    }
  }
  if (verdict != "good") {
    ::kill(pid, SIGTERM);
    // Opened by the text as reported: a bare name resolves against the
    // agent's working directory, as the evidence has always been taken.
    info.libstring = ToB64(lib);
  }
  info.integrity = verdict;
  return r;
}

}  // namespace dorvane
