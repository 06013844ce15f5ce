// What the agent learns about a process from /proc and the user database.
// Every read here runs once or more per kernel event, so each /proc file is
// read with one open and a few reads into a per-thread buffer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace dorvane {

// Who acted: the process, its parent, and the user it runs as. Every
// snapshot of an acting process carries one, and every incident names its
// actor from it.
struct ProcessIdentity {
  std::string exe;
  std::string parexe;
  int32_t pid = 0;
  int32_t parpid = 0;
  std::string username;

  bool operator==(const ProcessIdentity&) const = default;
};

struct ProcInfo {
  ProcessIdentity process;
  std::string preload;
  std::string audit;
  std::string preloadstring;
  std::string auditstring;
  std::string binstring;
  std::string integrity;
  std::string cmdline;

  bool operator==(const ProcInfo&) const = default;
};

struct FileActInfo {
  ProcessIdentity process;
  std::string filetouched;
  std::string dirfile;

  bool operator==(const FileActInfo&) const = default;
};

// The fields of /proc/<pid>/stat the agent uses.
struct ProcStat {
  int32_t ppid = 0;
  int32_t ttyNr = 0;  // controlling terminal, 0 for none
  char state = 0;     // R, S, D, Z, ...
};

// The process reads, each of one file under /proc/<pid>. On failure the
// value is empty (or 0).
bool ProcessExists(int32_t pid);
Result<uid_t> ReadStatusUid(int32_t pid);  // the first (real) id of the "Uid" line
Result<ProcStat> ReadStat(int32_t pid);
Result<std::string> ReadExe(int32_t pid);      // target of the exe link as the kernel prints it
Result<std::string> ReadCmdline(int32_t pid);  // arguments joined with one space

Result<std::vector<std::string>> ReadEnviron(int32_t pid);    // "NAME=value" entries in order
// One mapping: its address range as /proc/<pid>/map_files names it
// ("start-end") and its path column ("" for an anonymous one).
struct MapsEntry {
  std::string range;
  std::string path;
  bool operator==(const MapsEntry&) const = default;
};
Result<std::vector<MapsEntry>> ReadMaps(int32_t pid);
Result<std::string> ReadCwd(int32_t pid);

// Login name of uid, or "not available" when the user database has none.
std::string UserName(uid_t uid);

// Names already looked up, kept while the account file stays the same file
// with the same size and change time: a lookup through the user database
// costs more than the rest of a program start's judgement.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool exists = false;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity IdentityOf(const std::string& path);

struct UserNameCache {
  std::string accountFile = "/etc/passwd";
  std::mutex m;
  FileIdentity seen;
  std::unordered_map<uid_t, std::string> names;
};
// lookup answers a uid the cache does not hold (UserName by default).
std::string CachedUserName(UserNameCache& cache, uid_t uid,
                           const std::function<std::string(uid_t)>& lookup = UserName);
// The agent's one cache, over /etc/passwd.
std::string CachedUserName(uid_t uid);

// Ends the process (status 1, reason logged) when /proc is not the mounted
// proc file system: every read above would fail and every process would look
// gone, so the agent would report nothing while seeming to run.
void RequireProc();

// The text forms behind the reads, kept apart from the I/O so their edge
// cases can be checked on fixed bytes.
Result<uid_t> ParseStatusUid(std::string_view status);
Result<ProcStat> ParseStat(std::string_view stat);
std::string JoinCmdline(std::string_view raw);
std::vector<std::string> SplitEnviron(std::string_view raw);
std::vector<MapsEntry> ParseMaps(std::string_view maps);

// Snapshot of pid with the executable of parpid. Never fails: a process that
// is gone, or whose status cannot be read, gives the all-empty record (pid and
// parpid 0 too). Leaves the fields of the exec investigation empty.
ProcInfo SearchProc(int32_t pid, int32_t parpid);

// SearchProc for the file monitors; pid, parpid, file and dir are the
// caller's values even when the process is gone. comm is not used.
FileActInfo SearchFileAct(int32_t parpid, int32_t pid, const std::string& file,
                          const std::string& dir, const std::string& comm);

}  // namespace dorvane
