#include "investigate/exec_investigation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "agent/config.h"
#include "investigate/evidence.h"

namespace dorvane {
namespace {

constexpr size_t kMaxMountinfoLine = 65535;
// How long an investigation waits for a starting program to be in place; a
// loaded guest under emulation needs milliseconds, a native host far less.
constexpr std::chrono::milliseconds kExecCompleteLimit{50};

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

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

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

LayersRead MountinfoLayers(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return {{}, "open " + path + ": " + std::strerror(errno)};
  LayersRead r;
  std::string line;
  char buf[16384];
  auto endLine = [&] {
    for (auto& l : LowerDirs(line)) r.layers.push_back(std::move(l));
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
  return r;
}

EnvEntry SplitEnvEntry(std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return {entry, {}};
  std::string_view rest = entry.substr(eq + 1);
  return {entry.substr(0, eq), rest.substr(0, rest.find('='))};
}

ExecResult SearchProcWithConf(int32_t pid, int32_t parpid, const std::vector<std::string>& excluded,
                              const std::string& noscript, const std::string& docker,
                              const ExecContext& ctx) {
  auto fail = [] { return ExecResult{{}, kNotAnalysed}; };
  RequireProc();
  if (!ProcessExists(pid)) return fail();
  // Read before the exec is complete, the arguments, the environment and a
  // set-user-id program's owner would still be missing or the old ones.
  AwaitExecComplete(pid, kExecCompleteLimit);
  UidRead uid = ReadStatusUid(pid);
  if (!uid.error.empty()) return fail();
  StatRead stat = ReadStat(pid);
  if (!stat.error.empty()) return fail();

  ExecResult res;
  ProcInfo& p = res.info;
  p.exe = ReadExe(pid).value;
  p.username = UserName(uid.uid);
  p.cmdline = ReadCmdline(pid).value;
  p.parexe = ReadExe(parpid).value;
  p.pid = pid;
  p.parpid = parpid;

  // The package manager and the agent itself are never judged.
  if (p.exe.empty() ||
      ContainsAny(p.exe, {"/usr/bin/rpm", "/opt/dorvane/Dorvane", "/usr/bin/dpkg", "/usr/bin/dpkg-query"})) {
    return fail();
  }

  // Device and inode together: the root of every ext4 file system is inode
  // 2, so the inode alone would take a chroot onto another disk for the
  // host's own root.
  RootId hostRoot = StatRoot("/proc/1/root/");
  RootId procRoot = StatRoot("/proc/" + std::to_string(pid) + "/root");
  if (!hostRoot.ok || !procRoot.ok) return fail();
  bool otherRoot = hostRoot.dev != procRoot.dev || hostRoot.ino != procRoot.ino;

  if (otherRoot && IsOn(docker)) {
    LayersRead layers = MountinfoLayers("/proc/" + std::to_string(pid) + "/mountinfo");
    if (!layers.error.empty()) return fail();
    bool found = false;
    std::string exe = p.exe;
    for (const auto& layer : layers.layers) {
      std::string candidate = layer + exe;
      if (Exists(candidate)) {
        p.exe = candidate;
        found = true;
      }
    }
    p.integrity = found ? "good" : "badroot";
    return res;
  }

  if (ContainsAny(p.exe, {"python", "perl", "ruby", "ld-linux"}) && stat.ttyNr != 0 &&
      ContainsAny(p.parexe, {"bash", "csh", "zsh"}) && IsOn(noscript) &&
      !Contains(p.cmdline, "/usr/bin/register-python-argcomplete")) {
    if (ctx.armed.load() == 1) ::kill(pid, SIGKILL);
    p.integrity = "badscript";
    return res;
  }

  if (StartsWithAny(p.exe, {"/tmp", "/home", "/dev/shm", "/var/lock", "/run"})) {
    p.integrity = "badmd5";
    StopCopyKill(pid, p.exe, p.binstring, ctx);
    return res;
  }

  p.integrity = signedornot(ctx.installed, p.exe);
  if (p.integrity != "good" && !Listed(excluded, p.exe)) {
    StopCopyKill(pid, p.exe, p.binstring, ctx);
    return res;
  }

  for (const auto& entry : ReadEnviron(pid).entries) {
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
  return res;
}

}  // namespace dorvane
