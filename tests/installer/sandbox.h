// What the installer and package tests share: a private mount namespace in
// which /opt and /etc/systemd/system are empty scratch file systems (so the
// host's are never touched), running a program with its output captured, and
// a systemctl stand-in that records its calls.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace installer_test {

namespace fs = std::filesystem;

inline void Must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

inline void MountTmpfs(const char* where) {
  Must(::mount("tmpfs", where, "tmpfs", 0, "mode=0755") == 0, std::string("mount tmpfs on ") + where);
}

// Enters a mount namespace of this process's own. Must run while the process
// has one thread: the threads started later inherit it.
class SandboxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Must(::unshare(CLONE_NEWNS) == 0, "unshare(CLONE_NEWNS) (the tests need root)");
    Must(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
    MountTmpfs("/opt");
    MountTmpfs("/etc/systemd/system");
  }
};

// Registered once for every test file of the program that includes this.
inline ::testing::Environment* const kSandbox =
    ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv with `env` as its whole environment, in `cwd`, standard input
// empty, and collects both outputs.
inline RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& cwd) {
  int out[2], err[2];
  Must(::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0, "pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  RunResult res;
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return res;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const fs::path& p, const std::string& content, mode_t mode) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + p.string());
  }
  Must(::chmod(p.c_str(), mode) == 0, "chmod " + p.string());
}

// Permission bits, or -1 when the path does not exist.
inline int ModeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "installer-test-XXXXXX").string();
    Must(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A directory holding `systemctl`, to be put first in PATH: it records each
// call's arguments, one line per call, prints on both outputs and fails, so a
// test sees at once whether the caller discards its output and ignores its
// status.
struct SystemctlStandIn {
  TempDir dir;
  fs::path log = dir.path / "calls";
  SystemctlStandIn() {
    WriteFile(dir.path / "systemctl",
              "#!/bin/sh\n"
              "printf '%s\\n' \"$*\" >>'" + log.string() + "'\n"
              "echo 'systemctl stand-in output'\n"
              "echo 'systemctl stand-in error' >&2\n"
              "exit 1\n",
              0755);
  }
  std::vector<std::string> Calls() const {
    if (!fs::exists(log)) return {};
    return Lines(ReadFile(log));
  }
  std::string Path() const { return "PATH=" + dir.path.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"; }
};

}  // namespace installer_test
