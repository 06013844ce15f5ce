// The judgement of every program start: is the new process allowed to run?
// While armed the offender is stopped, its file copied as evidence and then
// killed, before the exec monitor files what was found.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "common/result.h"
#include "investigate/inventory.h"
#include "investigate/procinfo.h"

namespace dorvane {

// What the investigation reads besides the process: the installed-files list
// (read-only once built) and the arming flag (read afresh at each decision).
struct ExecContext {
  const InstalledFiles& installed;
  const std::atomic<int>& armed;
};

// The error of a judgement that could not be made.
inline constexpr const char* kNotAnalysed = "Not analiced";

// What a program start is judged on, as the kernel recorded it when the
// exec was complete, or as read from /proc for a running process.
struct ExecFacts {
  int32_t pid = 0;
  int32_t parpid = 0;
  std::string exe;      // as /proc/<pid>/exe prints it
  std::string cmdline;  // arguments joined with one space
  uid_t uid = 0;        // real user id
  bool tty = false;     // has a controlling terminal
  bool otherRoot = false;
  // The executable's identity, to tell whether exe names the file that
  // runs; without it the process's exe link is compared.
  bool exeIdKnown = false;
  dev_t exeDev = 0;
  ino_t exeIno = 0;
  // Environment entries for the loader check, in order: the whole
  // environment, or only the entries that matter to it.
  std::vector<std::string> environment;
};

// Whether st, from stat(2) of path, is the executable the kernel recorded in
// f (its inode and its super block's device).
bool IsRecordedFile(const std::string& path, const struct stat& st, const ExecFacts& f);

// Judges a program start from its facts; /proc is read only for what needs
// the live process (a container's mounts, the copy of an executable that
// only the process reaches, the parent's executable). Fails with
// kNotAnalysed when the process could not be judged.
Result<ProcInfo> JudgeExec(const ExecFacts& f, const std::vector<std::string>& excluded, const std::string& noscript,
                     const std::string& docker, const ExecContext& ctx);

// Judges process pid (parent parpid). excluded lists executables exempt from
// the package check, and memory-file names ("memfd:<name>") whose programs
// are only reported; noscript and docker are switches ("1" is on).
Result<ProcInfo> SearchProcWithConf(int32_t pid, int32_t parpid, const std::vector<std::string>& excluded,
                                    const std::string& noscript, const std::string& docker,
                                    const ExecContext& ctx);

// Whether a root (device, inode) is not the one process 1 runs in; fails
// with kNotAnalysed when process 1's root cannot be examined.
Result<bool> HostRootDiffers(dev_t dev, ino_t ino);

// The name of the memory file a process runs from ("memfd:<name>", as
// memfd_create made it), taken from its executable link text
// "/memfd:<name> (deleted)"; empty for an executable that is a file on disk.
std::string MemfdName(std::string_view exe);

// Layer directories named by the "lowerdir=" options of one mountinfo line,
// in order: every maximal run of non-comma bytes after "lowerdir=", split at
// ":".
std::vector<std::string> LowerDirs(std::string_view line);

// Every layer directory of a mountinfo file, line by line. A line longer than
// 65,535 bytes ends the reading with an error, as does a file that cannot be
// opened or read. overlayRoot: the mount at "/" (the last one listed there)
// is an overlay file system's own root, not a bind of a directory inside one.
struct MountLayers {
  std::vector<std::string> layers;
  bool overlayRoot = false;
};

// What one mountinfo line says about the reader's root: not a mount at "/",
// or one that is (or is not) the root of an overlay file system.
enum class RootMount { NotAtRoot, OverlayRoot, Other };
RootMount RootMountOf(std::string_view line);
Result<MountLayers> MountinfoLayers(const std::string& path);

// One environment entry split as the loader-injection check sees it: the name
// is the text before the first "=", the value the text between the first
// "=" and the next one (or the end).
struct EnvEntry {
  std::string_view name;
  std::string_view value;
};
EnvEntry SplitEnvEntry(std::string_view entry);

}  // namespace dorvane
