#include "investigate/procinfo.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/fd.h"
#include "common/log.h"

namespace dorvane {
namespace {

constexpr const char* kNotAvailable = "not available";

// "/proc/<pid>/<name>" without allocating.
struct ProcPath {
  char text[64];
  ProcPath(int32_t pid, std::string_view name) {
    std::memcpy(text, "/proc/", 6);
    char* p = std::to_chars(text + 6, text + 24, pid).ptr;
    if (!name.empty()) {
      *p++ = '/';
      std::memcpy(p, name.data(), name.size());
      p += name.size();
    }
    *p = '\0';
  }
};

std::string ErrorText(const char* op, const char* path, int err) {
  std::string s = op;
  s += ' ';
  s += path;
  s += ": ";
  s += std::strerror(err);
  return s;
}

// One buffer per thread, grown to the largest file it has held and never
// shrunk: status, stat and maps are read on every event.
struct ReadBuffer {
  std::string bytes = std::string(4096, '\0');
  size_t len = 0;
  std::string_view view() const { return {bytes.data(), len}; }
};

thread_local ReadBuffer tlsBuf;

// Reads the whole file into tlsBuf. /proc files report size 0 and may come in
// several reads, so read until end of file.
std::string ReadWhole(const char* path) {
  ReadBuffer& b = tlsBuf;
  b.len = 0;
  UniqueFd f(::open(path, O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return ErrorText("open", path, errno);
  for (;;) {
    if (b.len == b.bytes.size()) b.bytes.resize(b.bytes.size() * 2);
    ssize_t n = ::read(f.fd, b.bytes.data() + b.len, b.bytes.size() - b.len);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      b.len = 0;
      return ErrorText("read", path, err);
    }
    if (n == 0) return {};
    b.len += static_cast<size_t>(n);
  }
}

thread_local std::string tlsLink = std::string(4096, '\0');

Result<std::string> ReadLink(int32_t pid, std::string_view name) {
  ProcPath path(pid, name);
  std::string& buf = tlsLink;
  for (;;) {
    ssize_t n = ::readlink(path.text, buf.data(), buf.size());
    if (n < 0) return {{}, ErrorText("readlink", path.text, errno)};
    if (static_cast<size_t>(n) < buf.size()) return {std::string(buf.data(), static_cast<size_t>(n)), {}};
    buf.resize(buf.size() * 2);  // possibly cut short: try again with room to spare
  }
}

template <typename T>
bool ParseNumber(std::string_view& s, T& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec != std::errc()) return false;
  s.remove_prefix(static_cast<size_t>(r.ptr - s.data()));
  return true;
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

}  // namespace

Result<uid_t> ParseStatusUid(std::string_view status) {
  size_t at = status.rfind("Uid:", 0) == 0 ? 0 : status.find("\nUid:");
  if (at == std::string_view::npos) return {0, "status: no Uid line"};
  std::string_view rest = status.substr(at + (status[at] == '\n' ? 5 : 4));
  SkipBlanks(rest);
  Result<uid_t> r;
  if (!ParseNumber(rest, r.value)) return {0, "status: malformed Uid line"};
  return r;
}

Result<ProcStat> ParseStat(std::string_view stat) {
  // The command name in parentheses may itself hold ")" and blanks; the
  // fields after the last ")" are the kernel's own.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return {{}, "stat: no command name"};
  std::string_view rest = stat.substr(close + 1);
  // state, ppid, pgrp, session, tty_nr
  SkipBlanks(rest);
  size_t stateEnd = rest.find(' ');
  if (stateEnd == std::string_view::npos || stateEnd == 0) return {{}, "stat: too few fields"};
  const char state = rest[0];
  rest.remove_prefix(stateEnd);
  int32_t fields[4] = {};
  for (int32_t& f : fields) {
    SkipBlanks(rest);
    if (!ParseNumber(rest, f)) return {{}, "stat: malformed field"};
  }
  return {{fields[0], fields[3], state}, {}};
}

std::string JoinCmdline(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  std::string out(raw);
  for (char& c : out)
    if (c == '\0') c = ' ';
  return out;
}

std::vector<std::string> SplitEnviron(std::string_view raw) {
  std::vector<std::string> out;
  // What follows the last NUL is not an entry, whether empty or cut short.
  for (size_t nul; (nul = raw.find('\0')) != std::string_view::npos; raw.remove_prefix(nul + 1))
    out.emplace_back(raw.substr(0, nul));
  return out;
}

std::vector<MapsEntry> ParseMaps(std::string_view maps) {
  std::vector<MapsEntry> out;
  while (!maps.empty()) {
    size_t eol = maps.find('\n');
    std::string_view line = maps.substr(0, eol);
    maps.remove_prefix(eol == std::string_view::npos ? maps.size() : eol + 1);
    // address perms offset dev inode, then blanks, then the path (which may
    // hold blanks of its own) up to the end of the line.
    std::string_view rest = line;
    MapsEntry e;
    for (int field = 0; field < 5; ++field) {
      SkipBlanks(rest);
      size_t end = rest.find_first_of(" \t");
      if (field == 0) e.range = std::string(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    SkipBlanks(rest);
    e.path = std::string(rest);
    out.push_back(std::move(e));
  }
  return out;
}

bool ProcessExists(int32_t pid) {
  struct stat st;
  return ::stat(ProcPath(pid, {}).text, &st) == 0 && S_ISDIR(st.st_mode);
}

Result<uid_t> ReadStatusUid(int32_t pid) {
  ProcPath path(pid, "status");
  if (std::string err = ReadWhole(path.text); !err.empty()) return {0, std::move(err)};
  return ParseStatusUid(tlsBuf.view());
}

Result<ProcStat> ReadStat(int32_t pid) {
  ProcPath path(pid, "stat");
  if (std::string err = ReadWhole(path.text); !err.empty()) return {{}, std::move(err)};
  return ParseStat(tlsBuf.view());
}

Result<std::string> ReadExe(int32_t pid) { return ReadLink(pid, "exe"); }

Result<std::string> ReadCwd(int32_t pid) { return ReadLink(pid, "cwd"); }

Result<std::string> ReadCmdline(int32_t pid) {
  ProcPath path(pid, "cmdline");
  if (std::string err = ReadWhole(path.text); !err.empty()) return {{}, std::move(err)};
  return {JoinCmdline(tlsBuf.view()), {}};
}

Result<std::vector<std::string>> ReadEnviron(int32_t pid) {
  ProcPath path(pid, "environ");
  if (std::string err = ReadWhole(path.text); !err.empty()) return {{}, std::move(err)};
  return {SplitEnviron(tlsBuf.view()), {}};
}

Result<std::vector<MapsEntry>> ReadMaps(int32_t pid) {
  ProcPath path(pid, "maps");
  if (std::string err = ReadWhole(path.text); !err.empty()) return {{}, std::move(err)};
  return {ParseMaps(tlsBuf.view()), {}};
}

std::string UserName(uid_t uid) {
  thread_local std::string buf(1024, '\0');
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return kNotAvailable;
    return found->pw_name;
  }
}

FileIdentity IdentityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, true};
}

std::string CachedUserName(UserNameCache& cache, uid_t uid, const std::function<std::string(uid_t)>& lookup) {
  // One stat per lookup: an account added, removed or renamed (the tools
  // replace the file, or rewrite it in place) is seen at the next start.
  FileIdentity now = IdentityOf(cache.accountFile);
  {
    std::lock_guard lock(cache.m);
    if (!(now == cache.seen)) {
      cache.names.clear();
      cache.seen = now;
    }
    if (auto it = cache.names.find(uid); it != cache.names.end()) return it->second;
  }
  std::string name = lookup(uid);
  std::lock_guard lock(cache.m);
  // Kept only if the file did not change while the lookup ran.
  if (cache.seen == now) cache.names.emplace(uid, name);
  return name;
}

std::string CachedUserName(uid_t uid) {
  static UserNameCache cache;
  return CachedUserName(cache, uid);
}

void RequireProc() {
  // One system call: this runs for every event.
  struct statfs fs;
  if (::statfs("/proc", &fs) != 0) Fatal(ErrorText("open", "/proc", errno));
  if (fs.f_type != PROC_SUPER_MAGIC) Fatal("open /proc: not the proc file system");
}

ProcInfo SearchProc(int32_t pid, int32_t parpid) {
  RequireProc();
  // A process that is gone has no status to read either, so one read
  // answers both questions.
  Result<uid_t> uid = ReadStatusUid(pid);
  if (!uid.ok()) return {};
  ProcInfo info;
  info.process = {ReadExe(pid).value, ReadExe(parpid).value, pid, parpid, UserName(uid.value)};
  return info;
}

FileActInfo SearchFileAct(int32_t parpid, int32_t pid, const std::string& file, const std::string& dir,
                          const std::string& /*comm*/) {
  FileActInfo f;
  f.process = SearchProc(pid, parpid).process;
  f.process.pid = pid;
  f.process.parpid = parpid;
  f.filetouched = file;
  f.dirfile = dir;
  return f;
}

}  // namespace dorvane
