// What the agent learns about a process from /proc and the user database.
// Every read here runs once or more per kernel event, so each /proc file is
// read with one open and a few reads into a per-thread buffer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane {

struct ProcInfo {
  std::string exe;
  std::string parexe;
  std::string preload;
  std::string audit;
  int32_t pid = 0;
  int32_t parpid = 0;
  std::string username;
  std::string preloadstring;
  std::string auditstring;
  std::string binstring;
  std::string integrity;
  std::string cmdline;

  bool operator==(const ProcInfo&) const = default;
};

struct FileActInfo {
  std::string exe;
  int32_t pid = 0;
  int32_t parpid = 0;
  std::string parexe;
  std::string username;
  std::string filetouched;
  std::string dirfile;

  bool operator==(const FileActInfo&) const = default;
};

// Results of the single reads: the value, and an error text that is empty on
// success. On failure the value is empty (or 0).
struct UidRead {
  uid_t uid = 0;  // the first (real) id of the "Uid" line
  std::string error;
};

struct StatRead {
  int32_t ppid = 0;
  int32_t ttyNr = 0;  // controlling terminal, 0 for none
  std::string error;
  char state = 0;  // R, S, D, Z, ...
};

struct TextRead {
  std::string value;
  std::string error;
};

struct ListRead {
  std::vector<std::string> entries;
  std::string error;
};

// The process reads, each of one file under /proc/<pid>.
bool ProcessExists(int32_t pid);
UidRead ReadStatusUid(int32_t pid);
StatRead ReadStat(int32_t pid);
TextRead ReadExe(int32_t pid);       // target of the exe link as the kernel prints it
TextRead ReadCmdline(int32_t pid);   // arguments joined with one space

// Waits, at most `limit`, until the program a task is starting has its
// arguments and environment in place. The exec probe fires inside the exec,
// after the task has its new, still empty address space and before the
// loader has copied them there; read in that window, the command line and
// the environment are empty and an injected LD_PRELOAD goes unseen. Every
// started program has at least one byte of arguments (an empty argv[0] is
// one NUL), so an empty read of a live task means "not yet". Returns false
// when the task ended, became a zombie or the limit passed.
bool AwaitExecComplete(int32_t pid, std::chrono::milliseconds limit);
ListRead ReadEnviron(int32_t pid);   // "NAME=value" entries in order
ListRead ReadMapsPaths(int32_t pid); // path column of every mapping, "" for anonymous ones
TextRead ReadCwd(int32_t pid);

// Login name of uid, or "not available" when the user database has none.
std::string UserName(uid_t uid);

// Ends the process (status 1, reason logged) when /proc is not the mounted
// proc file system: every read above would fail and every process would look
// gone, so the agent would report nothing while seeming to run.
void RequireProc();

// The text forms behind the reads, kept apart from the I/O so their edge
// cases can be checked on fixed bytes.
UidRead ParseStatusUid(std::string_view status);
StatRead ParseStat(std::string_view stat);
std::string JoinCmdline(std::string_view raw);
std::vector<std::string> SplitEnviron(std::string_view raw);
std::vector<std::string> ParseMapsPaths(std::string_view maps);

// Snapshot of pid with the executable of parpid. Never fails: a process that
// is gone, or whose status cannot be read, gives the all-empty record (pid and
// parpid 0 too). Leaves the fields of the exec investigation empty.
ProcInfo SearchProc(int32_t pid, int32_t parpid);

// SearchProc for the file monitors; pid, parpid, file and dir are the
// caller's values even when the process is gone. comm is not used.
FileActInfo SearchFileAct(int32_t parpid, int32_t pid, const std::string& file,
                          const std::string& dir, const std::string& comm);

// A 25-byte name field of an event record as text: the bytes up to the first
// NUL, except that a NUL in the first place is skipped over.
std::string B2S(const char (&field)[25]);

}  // namespace dorvane
