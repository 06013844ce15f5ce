// Ways to start a program, for the exec probe tests: plain execve, execveat
// on a file descriptor, execution from a memory file, a start inside a mount
// namespace whose root is an overlay, one in a chroot, and one in a mount
// namespace whose root is a bind of a plain directory. Exit status: the errno of the
// failed step (the started program's own status on success).
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

int ExecveatFd(int fd, char** argv) {
  syscall(SYS_execveat, fd, "", argv, environ, AT_EMPTY_PATH);
  return errno;
}

int MemfdExec(const char* name, const char* path, char** argv) {
  int src = open(path, O_RDONLY | O_CLOEXEC);
  if (src < 0) return errno;
  int mem = memfd_create(name, 0);
  if (mem < 0) return errno;
  char buf[65536];
  for (ssize_t n; (n = read(src, buf, sizeof buf)) > 0;)
    if (write(mem, buf, static_cast<size_t>(n)) != n) return EIO;
  close(src);
  return ExecveatFd(mem, argv);
}

// lowerdirs, upper, work, merged: the overlay becomes the root of a new
// mount namespace, then argv runs in it.
int Container(const char* lower, const char* upper, const char* work, const char* merged, char** argv) {
  if (unshare(CLONE_NEWNS) != 0) return errno;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  std::string opts = std::string("lowerdir=") + lower + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", merged, "overlay", 0, opts.c_str()) != 0) {
    std::perror("mount overlay");
    return errno;
  }
  // Moved over the root rather than pivoted: the real root may be the
  // initial ramfs, which cannot be pivoted away.
  if (chdir(merged) != 0) return errno;
  if (mount(merged, "/", nullptr, MS_MOVE, nullptr) != 0) {
    std::perror("move mount");
    return errno;
  }
  if (chroot(".") != 0 || chdir("/") != 0) return errno;
  execv(argv[0], argv);
  return errno;
}

// dir becomes the root of a new mount namespace as a container's overlay
// would, but it is an ordinary directory, bound onto itself.
int BindRoot(const char* dir, char** argv) {
  if (unshare(CLONE_NEWNS) != 0) return errno;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (mount(dir, dir, nullptr, MS_BIND, nullptr) != 0) return errno;
  if (chdir(dir) != 0) return errno;
  if (mount(dir, "/", nullptr, MS_MOVE, nullptr) != 0) return errno;
  if (chroot(".") != 0 || chdir("/") != 0) return errno;
  execv(argv[0], argv);
  return errno;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "exec" && argc >= 3) {
    execv(argv[2], argv + 2);
    return errno;
  }
  if (what == "execveat" && argc >= 3) {
    int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    return ExecveatFd(fd, argv + 2);
  }
  // The program alone gets the environment entry ("-": none), not this
  // launcher.
  if (what == "execveat-env" && argc >= 4) {
    int fd = open(argv[3], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char* envp[] = {std::strcmp(argv[2], "-") == 0 ? nullptr : argv[2], nullptr};
    syscall(SYS_execveat, fd, "", argv + 3, envp, AT_EMPTY_PATH);
    return errno;
  }
  if (what == "memfd-exec" && argc >= 3) return MemfdExec("payload", argv[2], argv + 2);
  if (what == "memfd-as" && argc >= 4) return MemfdExec(argv[2], argv[3], argv + 3);
  if (what == "chroot" && argc >= 4) {
    if (chroot(argv[2]) != 0 || chdir("/") != 0) return errno;
    execv(argv[3], argv + 3);
    return errno;
  }
  if (what == "bindroot" && argc >= 4) return BindRoot(argv[2], argv + 3);
  if (what == "container" && argc >= 7) return Container(argv[2], argv[3], argv[4], argv[5], argv + 6);
  if (what == "rename" && argc == 3) {
    prctl(PR_SET_NAME, argv[2]);
    pause();
    return 0;
  }
  if (what == "sleep") {
    pause();
    return 0;
  }
  // Run as a script's interpreter ("#!helper nap"), the script's path comes
  // between: the time is the last argument.
  if (what == "nap" && argc >= 3) {
    usleep(static_cast<useconds_t>(std::atoi(argv[argc - 1])) * 1000);
    return 0;
  }
  std::fprintf(stderr, "usage: exec_actions exec PATH ARGS...|execveat PATH ARGS...|execveat-env ENTRY PATH ARGS...|"
                       "memfd-exec PATH ARGS...|"
                       "memfd-as NAME PATH ARGS...|chroot DIR PATH ARGS...|bindroot DIR PATH ARGS...|"
                       "container LOWER UPPER WORK MERGED PATH ARGS...|rename NAME|sleep|nap MS\n");
  return 100;
}
