#include "investigate/exec_investigation.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/config.h"
#include "common/fd.h"
#include "investigate/evidence.h"

namespace dorvane {
namespace {

constexpr size_t kMaxMountinfoLine = 65535;

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts)
    if (Contains(s, p)) return true;
  return false;
}

bool StartsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

bool Listed(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& e : list)
    if (e == s) return true;
  return false;
}

// Stop, copy, continue, kill. The arming flag is read once for the whole
// sequence: a disarm between the stop and the continue must not leave the
// process stopped for ever.
void StopCopyKill(int32_t pid, const std::string& file, std::string& into, const ExecContext& ctx) {
  bool armed = ctx.armed.load() == 1;
  if (armed) ::kill(pid, SIGSTOP);
  into = ToB64(file);
  if (armed) {
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGKILL);
  }
}

struct RootId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool ok = false;
};

RootId StatRoot(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, true};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A container runtime gives its process the root of an overlay mount. A
// chroot (or a bind of some tree) has an ordinary directory for a root, and
// a root inside an overlay that is not the mount's own root is only a
// directory of it: neither has image layers to be judged by.
bool OverlayMountRoot(const std::string& root) {
  struct statfs fs;
  if (::statfs(root.c_str(), &fs) != 0 || fs.f_type != OVERLAYFS_SUPER_MAGIC) return false;
  struct statx sx;
  if (::statx(AT_FDCWD, root.c_str(), 0, STATX_BASIC_STATS, &sx) != 0) return false;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Whether path, looked up from the agent's root, is the file the process
// runs. From another root the kernel may print the executable relative to a
// root the agent does not share, and in a mount namespace of the process's
// own the text can name some other host file, a package-owned one among
// them. While the process still runs the recorded file, path and process are
// compared as stat reports both; once it has ended or started another
// program, path is compared with what the kernel recorded.
bool NamesRunningFile(const std::string& path, const ExecFacts& f, const std::string& exeLink) {
  struct stat a, b;
  if (::stat(path.c_str(), &a) != 0) return false;
  const bool live = ::stat(exeLink.c_str(), &b) == 0 && (!f.exeIdKnown || IsRecordedFile(exeLink, b, f));
  if (live) return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  return f.exeIdKnown && IsRecordedFile(path, a, f);
}

}  // namespace

bool IsRecordedFile(const std::string& path, const struct stat& st, const ExecFacts& f) {
  if (!f.exeIdKnown || st.st_ino != f.exeIno) return false;
  if (st.st_dev == f.exeDev) return true;
  // stat reports the device some file systems give a file rather than their
  // super block's, which is what the kernel recorded: an overlay whose
  // layers lie on other file systems reports its layer's, btrfs a
  // subvolume's. There the inode number has to do.
  struct statfs fs;
  return ::statfs(path.c_str(), &fs) == 0 &&
         (fs.f_type == OVERLAYFS_SUPER_MAGIC || fs.f_type == BTRFS_SUPER_MAGIC);
}

std::string MemfdName(std::string_view exe) {
  static constexpr std::string_view kPrefix = "/memfd:", kDeleted = " (deleted)";
  if (!exe.starts_with(kPrefix) || !exe.ends_with(kDeleted)) return {};
  return std::string(exe.substr(1, exe.size() - 1 - kDeleted.size()));
}

std::vector<std::string> LowerDirs(std::string_view line) {
  static constexpr std::string_view kKey = "lowerdir=";
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = line.find(kKey, from);
    if (at == std::string_view::npos) break;
    size_t start = at + kKey.size();
    size_t end = line.find(',', start);
    if (end == std::string_view::npos) end = line.size();
    if (end == start) {  // "lowerdir=" with nothing before the comma: no match here
      from = at + 1;
      continue;
    }
    std::string_view value = line.substr(start, end - start);
    for (size_t p = 0;;) {
      size_t colon = value.find(':', p);
      out.emplace_back(value.substr(p, colon == std::string_view::npos ? std::string_view::npos : colon - p));
      if (colon == std::string_view::npos) break;
      p = colon + 1;
    }
    from = end;
  }
  return out;
}

RootMount RootMountOf(std::string_view line) {
  // id parent major:minor root mount-point options [optional...] - type source super-options
  std::vector<std::string_view> fields;
  for (size_t at = 0; at <= line.size();) {
    size_t sp = line.find(' ', at);
    if (sp == std::string_view::npos) sp = line.size();
    fields.push_back(line.substr(at, sp - at));
    at = sp + 1;
  }
  if (fields.size() < 5 || fields[4] != "/") return RootMount::NotAtRoot;
  for (size_t i = 5; i + 1 < fields.size(); ++i)
    if (fields[i] == "-") return fields[3] == "/" && fields[i + 1] == "overlay" ? RootMount::OverlayRoot : RootMount::Other;
  return RootMount::Other;
}

Result<MountLayers> MountinfoLayers(const std::string& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return {{}, "open " + path + ": " + std::strerror(errno)};
  MountLayers r;
  std::string line;
  char buf[16384];
  auto endLine = [&] {
    for (auto& l : LowerDirs(line)) r.layers.push_back(std::move(l));
    // Mounts stacked on "/" are listed in the order made: the last is seen.
    if (RootMount m = RootMountOf(line); m != RootMount::NotAtRoot) r.overlayRoot = m == RootMount::OverlayRoot;
    line.clear();
  };
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, "read " + path + ": " + std::strerror(errno)};
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        endLine();
        continue;
      }
      if (line.size() == kMaxMountinfoLine) return {{}, "read " + path + ": line too long"};
      line.push_back(buf[i]);
    }
  }
  if (!line.empty()) endLine();
  return {std::move(r), {}};
}

EnvEntry SplitEnvEntry(std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return {entry, {}};
  std::string_view rest = entry.substr(eq + 1);
  return {entry.substr(0, eq), rest.substr(0, rest.find('='))};
}

namespace {

// Entries of the environment that make the loader run a file of the
// caller's choice; each named file is copied, and the process stopped and
// killed while armed.
void EnvironmentCheck(int32_t pid, const std::vector<std::string>& environment, ProcInfo& p,
                      const ExecContext& ctx) {
  for (const auto& entry : environment) {
    EnvEntry e = SplitEnvEntry(entry);
    if (Contains(e.name, "LD_PRELOAD") && !e.value.empty()) {
      p.preload = entry;
      StopCopyKill(pid, std::string(e.value), p.preloadstring, ctx);
    }
    if (Contains(e.name, "LD_AUDIT")) {
      p.audit = entry;
      StopCopyKill(pid, std::string(e.value), p.auditstring, ctx);
    }
  }
}

}  // namespace

Result<ProcInfo> JudgeExec(const ExecFacts& f, const std::vector<std::string>& excluded,
                           const std::string& noscript, const std::string& docker, const ExecContext& ctx) {
  auto fail = [] { return Result<ProcInfo>{{}, kNotAnalysed}; };
  const int32_t pid = f.pid;
  Result<ProcInfo> res;
  ProcInfo& p = res.value;
  ProcessIdentity& who = p.process;
  who.exe = f.exe;
  p.cmdline = f.cmdline;
  who.parexe = ReadExe(f.parpid).value;
  who.pid = pid;
  who.parpid = f.parpid;

  if (who.exe.empty()) return fail();
  who.username = CachedUserName(f.uid);
  const std::string procDir = "/proc/" + std::to_string(pid);
  const std::string exeLink = procDir + "/exe";

  // A program run from a memory file (memfd_create, then execveat or
  // /proc/self/fd) has no file on disk to own or to find in a layer: it is
  // judged before anything that reads the path's text, so no name it chooses
  // can pass for the package manager's or a container's. Its copy is read
  // through the process. A listed name is only reported: container runtimes
  // re-execute themselves from a memory file.
  if (std::string memfd = MemfdName(who.exe); !memfd.empty()) {
    p.integrity = "badmd5";
    if (!Listed(excluded, memfd)) {
      StopCopyKill(pid, exeLink, p.binstring, ctx);
      return res;
    }
    EnvironmentCheck(pid, f.environment, p, ctx);
    return res;
  }

  // The package manager and the agent itself are never judged: their own
  // files under their own paths, and the tools named after them there
  // (dpkg-deb, dpkg-query, rpmbuild). The same names anywhere else, or a
  // path that names another file (below), earn nothing.
  if (StartsWithAny(who.exe, {"/usr/bin/rpm", "/opt/dorvane/Dorvane", "/usr/bin/dpkg"}) &&
      NamesRunningFile(who.exe, f, exeLink)) {
    return fail();
  }

  if (f.otherRoot && IsOn(docker) && OverlayMountRoot(procDir + "/root")) {
    Result<MountLayers> layers = MountinfoLayers(procDir + "/mountinfo");
    if (!layers.ok()) return fail();
    // A bind of some directory that happens to lie on an overlay is no
    // image's root.
    if (layers.value.overlayRoot) {
      bool found = false;
      std::string exe = who.exe;
      for (const auto& layer : layers.value.layers) {
        std::string candidate = layer + exe;
        if (Exists(candidate)) {
          who.exe = candidate;
          found = true;
        }
      }
      p.integrity = found ? "good" : "badroot";
      return res;
    }
  }

  // Any other root (a chroot, a bind of some tree) is judged as the host's
  // programs are. The kernel prints the executable from the agent's root
  // when it can reach it, and that host path is what is judged; when the
  // text names no such file, or another one, nothing owns what runs, and
  // the copy is read through the process. The same holds for the host's
  // root: a private mount namespace can put any file under a packaged
  // program's path, and a start judged from its record after the process
  // ended carries the path as the kernel had it then.
  const bool named = NamesRunningFile(who.exe, f, exeLink);
  const std::string& copyFrom = named ? who.exe : exeLink;

  if (ContainsAny(who.exe, {"python", "perl", "ruby", "ld-linux"}) && f.tty &&
      ContainsAny(who.parexe, {"bash", "csh", "zsh"}) && IsOn(noscript) &&
      !Contains(p.cmdline, "/usr/bin/register-python-argcomplete")) {
    if (ctx.armed.load() == 1) ::kill(pid, SIGKILL);
    p.integrity = "badscript";
    return res;
  }

  if (StartsWithAny(who.exe, {"/tmp", "/home", "/dev/shm", "/var/lock", "/run"})) {
    p.integrity = "badmd5";
    StopCopyKill(pid, copyFrom, p.binstring, ctx);
    return res;
  }

  p.integrity = named ? signedornot(ctx.installed, who.exe) : "badmd5";
  if (p.integrity != "good" && !(named && Listed(excluded, who.exe))) {
    StopCopyKill(pid, copyFrom, p.binstring, ctx);
    return res;
  }

  EnvironmentCheck(pid, f.environment, p, ctx);
  return res;
}

Result<ProcInfo> SearchProcWithConf(int32_t pid, int32_t parpid, const std::vector<std::string>& excluded,
                                    const std::string& noscript, const std::string& docker,
                                    const ExecContext& ctx) {
  auto fail = [] { return Result<ProcInfo>{{}, kNotAnalysed}; };
  RequireProc();
  if (!ProcessExists(pid)) return fail();
  Result<uid_t> uid = ReadStatusUid(pid);
  if (!uid.ok()) return fail();
  Result<ProcStat> stat = ReadStat(pid);
  if (!stat.ok()) return fail();

  ExecFacts f;
  f.pid = pid;
  f.parpid = parpid;
  f.exe = ReadExe(pid).value;
  f.cmdline = ReadCmdline(pid).value;
  f.uid = uid.value;
  f.tty = stat.value.ttyNr != 0;
  if (f.exe.empty()) return fail();
  // Device and inode together: the root of every ext4 file system is inode
  // 2, so the inode alone would take a chroot onto another disk for the
  // host's own root.
  RootId hostRoot = StatRoot("/proc/1/root/");
  RootId procRoot = StatRoot("/proc/" + std::to_string(pid) + "/root");
  if (!hostRoot.ok || !procRoot.ok) return fail();
  f.otherRoot = hostRoot.dev != procRoot.dev || hostRoot.ino != procRoot.ino;
  f.environment = ReadEnviron(pid).value;
  return JudgeExec(f, excluded, noscript, docker, ctx);
}

Result<bool> HostRootDiffers(dev_t dev, ino_t ino) {
  RootId hostRoot = StatRoot("/proc/1/root/");
  if (!hostRoot.ok) return {false, kNotAnalysed};
  return {hostRoot.dev != dev || hostRoot.ino != ino, {}};
}

}  // namespace dorvane
