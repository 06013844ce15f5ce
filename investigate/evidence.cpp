#include "investigate/evidence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>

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

std::string ToB64(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return "";
  std::string out;
  struct stat st{};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(4 * ((static_cast<size_t>(st.st_size) + 2) / 3));
  // Read through a 4 KiB buffer; a multiple of 3 bytes is encoded at a time
  // and the rest carried to the next read, so no padding lands mid-text.
  unsigned char buf[4096 + 2];
  size_t carried = 0;
  for (;;) {
    ssize_t n = read(fd, buf + carried, 4096);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t have = carried + static_cast<size_t>(n);
    size_t whole = have - have % 3;
    AppendBase64(out, buf, whole);
    carried = have - whole;
    for (size_t i = 0; i < carried; ++i) buf[i] = buf[whole + i];
  }
  AppendBase64(out, buf, carried);
  close(fd);
  return out;
}

}  // namespace dorvane
