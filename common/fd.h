// A file descriptor closed when its owner goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace dorvane {

struct UniqueFd {
  int fd = -1;

  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    // The argument empties o before reset closes the old descriptor, so two owners never hold the
    // same one.
    if (this != &o) reset(std::exchange(o.fd, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  // The caller must now close the descriptor; the destructor finds -1 and does nothing.
  int release() { return std::exchange(fd, -1); }
};

}  // namespace dorvane
