/*
 * Runs the package manager's listing command, indexes its output as a set of installed paths and
 * keeps that set current. Text flows from RunCommand through InventoryProblem into
 * BuildInstalledFiles, and Publish swaps the finished list in whole, so a holder of a Snapshot
 * keeps its older list alive. StartInventory records the first database stamp; RefreshInstalled
 * compares against it to decide whether to run the command again. Only the published pointer is
 * atomic: InventoryWatch has no lock and belongs to one thread at a time.
 */
#include "investigate/inventory.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/log.h"

extern char** environ;

namespace dorvane {

// "/a\n/b\n" gives lines = 3 and the set {"/a", "/b", ""}; empty output still gives one empty
// entry.
InstalledFiles BuildInstalledFiles(std::string output) {
  InstalledFiles f;
  // Held through a pointer because a short std::string keeps its bytes inside the object: moving
  // the struct would then leave the views dangling.
  f.text = std::make_unique<const std::string>(std::move(output));
  std::string_view all = *f.text;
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

// Compares exact bytes, with no link or ".." resolved, so callers must pass the path as the
// package manager spells it.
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

std::string CaptureOutput(const std::vector<std::string>& argv) { return RunCommand(argv).value; }

CommandOutput RunCommand(const std::vector<std::string>& argv) {
  CommandOutput r;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy on standard output loses the close-on-exec flag, while both original pipe ends close
  // when the program starts.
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
  // The parent's write end is closed by now; were it open, read would never report end of file and
  // the loop would hang.
  if (rc == 0) {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n > 0) {
        r.value.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    // Waiting comes after draining the pipe, since a child blocked on a full pipe would never
    // exit.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) r.error = "ended by signal " + std::to_string(WTERMSIG(status));
  } else {
    // posix_spawnp returns its error number instead of setting errno, and there is no child to
    // wait for here.
    r.error = argv[0] + ": " + std::strerror(rc);
  }
  ::close(pipefd[0]);
  return r;
}

// A run ended by a signal is rejected even if it wrote paths, because its list may be cut short.
// Output of line feeds alone, such as "\n\n", counts as no file.
std::string InventoryProblem(const CommandOutput& run) {
  if (!run.error.empty()) return run.error;
  bool anyPath = std::any_of(run.value.begin(), run.value.end(), [](char c) { return c != '\n'; });
  if (!anyPath) return "it listed no file";
  return {};
}

std::shared_ptr<const InstalledFiles> Snapshot(const SharedInstalled& shared) {
  static const auto empty = std::make_shared<const InstalledFiles>(BuildInstalledFiles(""));
  // Loaded once, so the null test and the return see the same list even if Publish runs in
  // between.
  auto now = shared.current.load();
  return now ? now : empty;
}

void Publish(SharedInstalled& shared, InstalledFiles files) {
  shared.current.store(std::make_shared<const InstalledFiles>(std::move(files)));
}

std::string PackageDbPath(bool useRpm) { return useRpm ? "/var/lib/rpm" : "/var/lib/dpkg/status"; }

namespace {

std::string StatStamp(const std::string& path) {
  struct stat st {};
  // The error text is part of the stamp, so going from missing to permission denied also reads as
  // a change.
  if (::stat(path.c_str(), &st) != 0) return path + " unreadable: " + std::strerror(errno) + "\n";
  return path + " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " +
         std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + "\n";
}

}  // namespace

std::string PackageDbStamp(const std::string& path) {
  // rpm's database is several files changed in place (sqlite and its
  // journal, or the Berkeley DB files): each one is part of the identity,
  // but not the directory itself, whose time changes with every lock file.
  DIR* dir = ::opendir(path.c_str());
  // dpkg's status file takes this way, as opendir fails on a plain file.
  if (!dir) return StatStamp(path);
  std::string stamp = path + " directory\n";
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Files that readers write too (locks, sqlite's shared memory, Berkeley
    // DB's environment): the inventory's own query would count as a change.
    if (name.ends_with(".lock") || name.ends_with("-shm") || name.starts_with("__db")) continue;
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  // readdir promises no order; unsorted, an unchanged directory could yield a different stamp.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) stamp += StatStamp(path + "/" + n);
  return stamp;
}

Status StartInventory(InventoryWatch& watch, SharedInstalled& shared) {
  watch.stamp = PackageDbStamp(watch.dbPath);
  CommandOutput run = watch.inventory();
  if (std::string why = InventoryProblem(run); !why.empty()) return {why};
  Publish(shared, BuildInstalledFiles(std::move(run.value)));
  return {};
}

bool RefreshInstalled(InventoryWatch& watch, SharedInstalled& shared) {
  // Stamped before the run: a change while it runs is seen at the next pass.
  std::string stamp = PackageDbStamp(watch.dbPath);
  if (stamp == watch.stamp) return false;
  // Stored before the outcome is known, so a failed run is not repeated on every pass but only
  // after the next database change.
  watch.stamp = stamp;
  CommandOutput run = watch.inventory();
  if (std::string why = InventoryProblem(run); !why.empty()) {
    if (!watch.failureLogged) {
      Logf("package inventory failed after a change of %s: %s; the previous installed-files list stays in use",
           watch.dbPath.c_str(), why.c_str());
      watch.failureLogged = true;
    }
    return false;
  }
  // Only a successful rebuild rearms the log line.
  watch.failureLogged = false;
  InstalledFiles files = BuildInstalledFiles(std::move(run.value));
  Logf("package inventory rebuilt after a change of %s: %zu entries", watch.dbPath.c_str(), files.lines);
  Publish(shared, std::move(files));
  return true;
}

}  // namespace dorvane
