// File operations the file probe tests trigger from a process of their
// choosing: copied under another name it shows another executable name to
// the probes. Exit status: 0 when the operation succeeded, otherwise its errno.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Open(const char* path, int flags) {
  int fd = open(path, flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// Opens the write end of a pipe again through /proc: the pipe's directory
// entry has an empty name.
int ReopenPipe() {
  int p[2];
  if (pipe(p) != 0) return errno;
  std::string path = "/proc/self/fd/" + std::to_string(p[1]);
  return Open(path.c_str(), O_WRONLY);
}

int Act(int argc, char** argv) {
  std::string what = argc > 0 ? argv[0] : "";
  if (what == "open-r" && argc == 2) return Open(argv[1], O_RDONLY);
  if (what == "open-w" && argc == 2) return Open(argv[1], O_WRONLY);
  if (what == "open-rw" && argc == 2) return Open(argv[1], O_RDWR);
  if (what == "create-w" && argc == 2) return Open(argv[1], O_WRONLY | O_CREAT);
  if (what == "reopen-pipe-w" && argc == 1) return ReopenPipe();
  if (what == "unlink" && argc == 2) return unlink(argv[1]) == 0 ? 0 : errno;
  if (what == "rmdir" && argc == 2) return rmdir(argv[1]) == 0 ? 0 : errno;
  if (what == "mkdir" && argc == 2) return mkdir(argv[1], 0755) == 0 ? 0 : errno;
  if (what == "rename" && argc == 3) return rename(argv[1], argv[2]) == 0 ? 0 : errno;
  if (what == "chmod" && argc == 3) {
    return chmod(argv[1], static_cast<mode_t>(std::strtol(argv[2], nullptr, 8))) == 0 ? 0 : errno;
  }
  return -1;
}

// Runs the operation in a grandchild that init has adopted, as a service's
// process would be.
int Orphan(int argc, char** argv) {
  int p[2];
  if (pipe(p) != 0) return errno;
  pid_t child = fork();
  if (child == 0) {
    if (fork() == 0) {
      for (int i = 0; i < 500 && getppid() != 1; ++i) usleep(10000);
      int r = getppid() == 1 ? Act(argc, argv) : ECHILD;
      if (write(p[1], &r, sizeof r) != sizeof r) _exit(1);
      _exit(0);
    }
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  int r = EIO;
  if (read(p[0], &r, sizeof r) != sizeof r) return EIO;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int r = -1;
  if (argc > 1 && std::strcmp(argv[1], "orphan") == 0) {
    r = Orphan(argc - 2, argv + 2);
  } else {
    r = Act(argc - 1, argv + 1);
  }
  // Some tests need the process alive after its operation, so that the
  // agent's look at /proc finds it.
  if (const char* linger = std::getenv("FILE_ACTIONS_LINGER_MS"); linger && r >= 0) {
    usleep(static_cast<useconds_t>(std::atoi(linger)) * 1000);
  }
  if (r < 0) {
    std::fprintf(stderr, "usage: file_actions [orphan] open-r|open-w|open-rw|create-w PATH | "
                         "reopen-pipe-w | unlink|rmdir|mkdir PATH | rename OLD NEW | chmod PATH MODE\n");
    return 100;
  }
  return r;
}
