#include "investigate/evidence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include "common/fd.h"
#include "common/log.h"

namespace dorvane {

std::string signedornot(const InstalledFiles& files, std::string_view path) {
  if (IsInstalled(files, path)) return "good";
  std::string stripped;
  stripped.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    if (path.compare(i, 4, "/usr") == 0) {
      i += 4;
      continue;
    }
    stripped.push_back(path[i++]);
  }
  return IsInstalled(files, stripped) ? "good" : "badmd5";
}

namespace {

// EVP_EncodeBlock on whole 3-byte groups, so chunks can be encoded one after
// the other and joined; only the final chunk may carry padding.
void AppendBase64(std::string& out, const unsigned char* data, size_t n) {
  if (n == 0) return;
  size_t at = out.size();
  out.resize(at + 4 * ((n + 2) / 3) + 1);
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), data,
                                static_cast<int>(n));
  out.resize(at + static_cast<size_t>(written));
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  AppendBase64(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

EvidenceRead ReadEvidence(const std::string& path, size_t cap) {
  EvidenceRead r;
  // The type is checked on a path handle before anything is opened for
  // reading: opening a device node can act on its own (a watchdog starts, a
  // tape rewinds), and a FIFO without writer would block the reader.
  UniqueFd handle(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (handle.fd < 0) {
    r.openError = std::strerror(errno);
    return r;
  }
  struct stat st{};
  if (::fstat(handle.fd, &st) != 0) {
    r.openError = std::strerror(errno);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.refused = KindOf(st.st_mode);
    return r;
  }
  if (static_cast<unsigned long long>(st.st_size) > cap) {
    r.refused = Sprintf("%lld bytes, over the %zu-byte evidence limit", static_cast<long long>(st.st_size), cap);
    return r;
  }
  // Reopened through the handle, so what is read is the inode just checked,
  // even if the path was swapped for a FIFO in between.
  std::string self = "/proc/self/fd/" + std::to_string(handle.fd);
  UniqueFd fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.fd < 0) {
    r.openError = std::strerror(errno);
    return r;
  }
  r.base64.reserve(4 * ((static_cast<size_t>(st.st_size) + 2) / 3));
  // Read through a 4 KiB buffer; a multiple of 3 bytes is encoded at a time
  // and the rest carried to the next read, so no padding lands mid-text. The
  // size was taken before reading; a file that grows past the cap meanwhile
  // is refused all the same.
  unsigned char buf[4096 + 2];
  size_t carried = 0, total = 0;
  for (;;) {
    ssize_t n = ::read(fd.fd, buf + carried, 4096);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    if (total > cap) {
      r.base64.clear();
      r.base64.shrink_to_fit();
      r.refused = Sprintf("grew over the %zu-byte evidence limit while read", cap);
      return r;
    }
    size_t have = carried + static_cast<size_t>(n);
    size_t whole = have - have % 3;
    AppendBase64(r.base64, buf, whole);
    carried = have - whole;
    for (size_t i = 0; i < carried; ++i) buf[i] = buf[whole + i];
  }
  AppendBase64(r.base64, buf, carried);
  return r;
}

std::string ToB64(const std::string& path) {
  EvidenceRead r = ReadEvidence(path);
  if (!r.refused.empty()) Logf("evidence not copied: %s: %s", path.c_str(), r.refused.c_str());
  return std::move(r.base64);
}

}  // namespace dorvane
