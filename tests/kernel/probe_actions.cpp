// Small actions the probe tests trigger from a process of their choosing:
// copied under another name it shows another executable name to the probes.
// Exit status: 0 when the action succeeded, otherwise the errno it met.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int LoadBpf() {
  struct bpf_insn insns[] = {
      {BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0},  // r0 = 0
      {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
  };
  union bpf_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  attr.insns = reinterpret_cast<__u64>(insns);
  attr.insn_cnt = 2;
  attr.license = reinterpret_cast<__u64>("GPL");
  long fd = syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr);
  if (fd < 0) return errno;
  close(static_cast<int>(fd));
  return 0;
}

int Mount(const char* dir) {
  if (mount("none", dir, "tmpfs", 0, nullptr) != 0) return errno;
  umount(dir);
  return 0;
}

// Mounts from a grandchild that init has adopted, as a service would.
int OrphanMount(const char* dir) {
  int p[2];
  if (pipe(p) != 0) return errno;
  pid_t child = fork();
  if (child == 0) {
    if (fork() == 0) {
      for (int i = 0; i < 500 && getppid() != 1; ++i) usleep(10000);
      int r = getppid() == 1 ? Mount(dir) : ECHILD;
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

int Kill(int pid, int sig) { return kill(pid, sig) == 0 ? 0 : errno; }

int PtraceAttach(int pid) {
  if (ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) != 0) return errno;
  waitpid(pid, nullptr, 0);
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  return 0;
}

int FinitModule(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string p(path);
  unsigned flags = 0;
  // Compressed modules are handed to the kernel to decompress (flag value
  // MODULE_INIT_COMPRESSED_FILE).
  if (p.ends_with(".xz") || p.ends_with(".zst")) flags |= 4;
  long r = syscall(SYS_finit_module, fd, "", flags);
  int e = r == 0 ? 0 : errno;
  close(fd);
  return e;
}

// dlopen through the C library's own symbol, the one the dlopen probe
// watches; "NULL" asks for the main program's handle.
int Dlopen(const char* lib) {
  void* h = dlopen(std::strcmp(lib, "NULL") == 0 ? nullptr : lib, RTLD_NOW);
  return h ? 0 : ENOENT;
}

// The tracee side of ptrace: asks to be traced by its parent, which is not
// an attach.
int TraceMe() {
  pid_t child = fork();
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(1);
    raise(SIGSTOP);
    _exit(0);
  }
  int st = 0;
  if (waitpid(child, &st, 0) != child || !WIFSTOPPED(st)) return ECHILD;
  ptrace(PTRACE_CONT, child, nullptr, nullptr);
  if (waitpid(child, &st, 0) != child) return ECHILD;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : EIO;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  // Some kernel reports are judged by the caller's working directory.
  if (const char* cwd = std::getenv("PROBE_ACTIONS_CWD"); cwd && chdir(cwd) != 0) return errno;
  int r = -1;
  if (what == "load-bpf") r = LoadBpf();
  if (what == "mount" && argc == 3) r = Mount(argv[2]);
  if (what == "orphan-mount" && argc == 3) r = OrphanMount(argv[2]);
  if (what == "kill" && argc == 4) r = Kill(std::atoi(argv[2]), std::atoi(argv[3]));
  if (what == "ptrace-attach" && argc == 3) r = PtraceAttach(std::atoi(argv[2]));
  if (what == "finit-module" && argc == 3) r = FinitModule(argv[2]);
  if (what == "dlopen" && argc == 3) r = Dlopen(argv[2]);
  if (what == "traceme") r = TraceMe();
  if (what == "sleep") {
    pause();
    r = 0;
  }
  // Some tests need the process alive after its action, so that the
  // agent's look at /proc finds it.
  if (const char* linger = std::getenv("PROBE_ACTIONS_LINGER_MS"); linger && r >= 0) {
    usleep(static_cast<useconds_t>(std::atoi(linger)) * 1000);
  }
  if (r < 0) {
    std::fprintf(stderr, "usage: probe_actions load-bpf|mount DIR|orphan-mount DIR|kill PID SIG|"
                         "ptrace-attach PID|finit-module PATH|dlopen LIB|NULL|traceme|sleep\n");
    return 100;
  }
  return r;
}
