/*
 * Turns the package manager's file listing into a set that tells whether a path belongs to a
 * package. InventoryCommand picks the program, CaptureOutput runs it and collects the text, and
 * BuildInstalledFiles takes over that text and indexes it for IsInstalled. A lookup is an exact
 * byte match, with no path normalization.
 */
#include "agent/inventory.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace dorvane {

InstalledFiles BuildInstalledFiles(std::string output) {
  InstalledFiles f;
  // The text goes to the heap before views are taken, so moving the InstalledFiles moves only a
  // pointer and the views in paths stay valid.
  f.text = std::make_unique<const std::string>(std::move(output));
  std::string_view all = *f.text;
  // One more than the line feeds: "a\nb\n" holds two and gives three entries, "a", "b" and "".
  size_t estimate = 1;
  for (char c : all) estimate += (c == '\n');
  f.paths.reserve(estimate);
  size_t start = 0;
  for (;;) {
    size_t nl = all.find('\n', start);
    std::string_view line = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    f.paths.insert(line);
    ++f.lines;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return f;
}

bool IsInstalled(const InstalledFiles& files, std::string_view path) {
  return files.paths.find(path) != files.paths.end();
}

bool RpmPresent() {
  struct stat st {};
  return ::stat("/usr/bin/rpm", &st) == 0;
}

std::vector<std::string> InventoryCommand(bool useRpm) {
  if (useRpm) return {"/usr/bin/rpm", "-qla"};
  // The line feed inside the quotes ends each package name with a line.
  return {"bash", "-c", "dpkg-query -W -f='${Package}\n' | xargs dpkg -L"};
}

std::string CaptureOutput(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The agent blocks SIGINT/SIGTERM in every thread for its signal task; the
  // child must not inherit that mask.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  std::string out;
  if (rc == 0) {
    char buf[1 << 16];
    // End of file comes only when no write end is left open, which is why the parent has closed
    // its own by now.
    for (;;) {
      ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    // The child is reaped after the pipe is drained: waiting first could hang on a child blocked
    // by a full pipe.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(pipefd[0]);
  return out;
}

}  // namespace dorvane
