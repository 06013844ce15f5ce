#include "installer/installer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/fd.h"

extern char** environ;

namespace tembra_installer {
namespace {

std::string ErrnoText(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// Whitespace as the agent's INI reader sees it (C isspace in the "C" locale).
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view LSkip(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view RStrip(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Position of the first of `chars` in s, or of an inline comment (";" right
// after whitespace), or s.size(): the reader's own scan, so that this file
// and the agent agree on where a name or a value ends.
std::size_t FindCharsOrComment(std::string_view s, std::string_view chars) {
  bool wasSpace = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (chars.find(s[i]) != std::string_view::npos) return i;
    if (wasSpace && s[i] == ';') return i;
    wasSpace = IsSpace(s[i]);
  }
  return s.size();
}

enum class LineKind { Comment, Continuation, Section, Pair, Invalid };

struct Line {
  LineKind kind = LineKind::Comment;
  std::string_view name;     // Pair
  std::string_view section;  // Section: the text between "[" and "]"
  std::string_view comment;  // Pair: an inline comment, from its ";"
};

// Classifies one line (without its line feed) as the agent's reader does:
// comments and blank lines first; then, once a name has been seen, an indented
// line continues that name's value; then section headers; then name=value or
// name:value. A line the reader rejects is Invalid and left alone.
Line Classify(std::string_view raw, bool first, bool havePrevName) {
  std::string_view line = raw;
  if (first && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  const bool indented = !line.empty() && IsSpace(line.front());
  std::string_view start = LSkip(RStrip(line));
  Line out;
  if (start.empty() || start.front() == ';' || start.front() == '#') return out;
  if (havePrevName && indented) {
    out.kind = LineKind::Continuation;
    return out;
  }
  if (start.front() == '[') {
    std::size_t end = FindCharsOrComment(start.substr(1), "]");
    if (end < start.size() - 1 && start[1 + end] == ']') {
      out.kind = LineKind::Section;
      out.section = start.substr(1, end);
    } else {
      out.kind = LineKind::Invalid;
    }
    return out;
  }
  std::size_t end = FindCharsOrComment(start, "=:");
  if (end == start.size() || (start[end] != '=' && start[end] != ':')) {
    out.kind = LineKind::Invalid;
    return out;
  }
  out.kind = LineKind::Pair;
  out.name = RStrip(start.substr(0, end));
  std::string_view value = start.substr(end + 1);
  std::size_t comment = FindCharsOrComment(value, "");
  if (comment < value.size()) out.comment = value.substr(comment);
  return out;
}

}  // namespace

std::size_t AppendKeyChars(std::string& key, std::size_t want,
                           std::span<const unsigned char> batch) {
  std::size_t used = 0;
  for (unsigned char b : batch) {
    if (key.size() >= want) break;
    ++used;
    if (b > 247) continue;
    key.push_back(kKeyAlphabet[b % kKeyAlphabet.size()]);
  }
  return used;
}

KeyResult MakeKey() {
  KeyResult res;
  res.value.reserve(kKeyLength);
  unsigned char batch[128];
  while (res.value.size() < kKeyLength) {
    ssize_t n = ::getrandom(batch, sizeof batch, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      res.error = std::string("getrandom: ") + std::strerror(errno);
      res.value.clear();
      break;
    }
    AppendKeyChars(res.value, kKeyLength,
                   std::span<const unsigned char>(batch, static_cast<std::size_t>(n)));
  }
  ::explicit_bzero(batch, sizeof batch);
  return res;
}

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    for (char c : text) {
      const auto b = static_cast<unsigned char>(c);
      if (std::isalnum(b) != 0 && b < 0x80) {
        out.push_back(c);
      } else if (c == '*' || c == '-' || c == '.' || c == '_') {
        out.push_back(c);
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

// No INI library keeps comments and the order of lines when it writes a file
// back, so the keys are set by rewriting only their own lines. The rules follow
// the agent's reader, because a line this function does not recognise as the
// key it sets would be read by the agent as a second value for that key (the
// reader joins repeated keys and indented continuation lines into one value):
// - the unnamed section is every line before the first header and after any
//   "[]" header; other sections are left alone;
// - the first line of a key is replaced by "key=value" (an inline comment on
//   it is kept); later lines of the same key, and the continuation lines of
//   every replaced or dropped key, are dropped;
// - a key not present is added at the end of the leading unnamed section.
std::string SetIniKeys(std::string_view text,
                       const std::vector<std::pair<std::string, std::string>>& keys) {
  struct Piece {
    std::string_view body;  // without line end
    std::string_view end;   // "\n", "\r\n" or "" for a last line without one
  };
  std::vector<Piece> pieces;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      pieces.push_back({text.substr(pos), {}});
      break;
    }
    std::size_t bodyEnd = nl;
    if (bodyEnd > pos && text[bodyEnd - 1] == '\r') --bodyEnd;
    pieces.push_back({text.substr(pos, bodyEnd - pos), text.substr(bodyEnd, nl + 1 - bodyEnd)});
    pos = nl + 1;
  }

  auto wanted = [&](std::string_view name) -> const std::pair<std::string, std::string>* {
    for (const auto& kv : keys) {
      if (kv.first == name) return &kv;
    }
    return nullptr;
  };

  std::vector<bool> written(keys.size(), false);
  std::string out;
  out.reserve(text.size() + 256);
  bool unnamed = true;
  bool leadingSection = true;  // still before the first header
  bool havePrevName = false;
  bool dropContinuations = false;
  std::string_view lineEnd = "\n";

  auto addMissing = [&] {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (written[i]) continue;
      if (!out.empty() && out.back() != '\n') out.append(lineEnd);
      out.append(keys[i].first).append("=").append(keys[i].second).append(lineEnd);
      written[i] = true;
    }
  };

  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (!p.end.empty()) lineEnd = p.end;
    Line line = Classify(p.body, i == 0, havePrevName);
    switch (line.kind) {
      case LineKind::Comment:
      case LineKind::Invalid:
        break;
      case LineKind::Continuation:
        if (dropContinuations) continue;
        break;
      case LineKind::Section:
        if (leadingSection) {
          addMissing();
          leadingSection = false;
        }
        unnamed = line.section.empty();
        havePrevName = false;
        dropContinuations = false;
        break;
      case LineKind::Pair: {
        havePrevName = true;
        dropContinuations = false;
        const auto* kv = unnamed ? wanted(line.name) : nullptr;
        if (kv == nullptr) break;
        dropContinuations = true;
        std::size_t idx = static_cast<std::size_t>(kv - keys.data());
        if (written[idx]) continue;  // a repeat would be joined to the value
        written[idx] = true;
        if (i == 0 && p.body.substr(0, 3) == "\xEF\xBB\xBF") out.append("\xEF\xBB\xBF");
        out.append(kv->first).append("=").append(kv->second);
        if (!line.comment.empty()) out.append(" ").append(line.comment);
        out.append(p.end.empty() ? std::string_view() : p.end);
        continue;
      }
    }
    out.append(p.body).append(p.end);
  }
  if (leadingSection) addMissing();
  return out;
}

std::string IniValueProblem(std::string_view value) {
  if (value.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
    return "it holds a line feed or a NUL byte, which would end the line";
  }
  if (!value.empty() && (IsSpace(value.front()) || IsSpace(value.back()))) {
    return "it begins or ends with white space, which the configuration reader drops";
  }
  if (FindCharsOrComment(value, "") < value.size()) {
    return "it holds a \";\" after white space, which the configuration reader takes for a comment";
  }
  return {};
}

void RunQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return;
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

dorvane::Status MakeDestDir(const std::string& dir) {
  // Created closed and opened up only once it belongs to root: the service
  // runs the program in here as root, so nobody else may ever write to it.
  if (::mkdir(dir.c_str(), 0700) != 0) return {ErrnoText("mkdir", dir, errno)};
  if (::geteuid() == 0 && ::chown(dir.c_str(), 0, 0) != 0) return {ErrnoText("chown", dir, errno)};
  if (::chmod(dir.c_str(), 0755) != 0) return {ErrnoText("chmod", dir, errno)};
  return {};
}

ReadResult ReadWholeFile(const std::string& path) {
  ReadResult res;
  dorvane::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) {
    res.error = ErrnoText("open", path, errno);
    return res;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      res.error = ErrnoText("read", path, errno);
      res.value.clear();
      break;
    }
    if (n == 0) break;
    res.value.append(buf, static_cast<std::size_t>(n));
  }
  return res;
}

dorvane::Status ReplaceFile(const std::string& path, std::string_view content, unsigned mode) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + "." + base + ".XXXXXX";
  dorvane::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.fd < 0) return {ErrnoText("create a temporary file in", dir, errno)};
  auto fail = [&](const std::string& what) {
    int err = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return dorvane::Status{ErrnoText(what, tmp, err)};
  };
  if (::fchmod(fd.fd, static_cast<mode_t>(mode)) != 0) return fail("chmod");
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && ::geteuid() == 0 &&
      ::fchown(fd.fd, old.st_uid, old.st_gid) != 0) {
    return fail("chown");
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.fd) != 0) return fail("fsync");
  // close reports what a delayed write-back could not store.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return {ErrnoText("close", tmp, err)};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return {ErrnoText("rename to", path, err)};
  }
  // The rename is durable only once the directory is written out.
  dorvane::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.fd >= 0) ::fsync(dfd.fd);
  return {};
}

}  // namespace tembra_installer
