// Loads a minimal BPF LSM program into the running kernel and checks that the
// kernel enforces its decision and that user space can flip it at run time:
// everything the agent's probes stand on. Runs only inside a guest booted by
// tools/kvm/run-in-vm (the CTest entries do that).
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "lsm_smoke.skel.h"

namespace {

std::string read_file(const char* path) {
  std::ifstream f(path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool has_token(const std::string& list, const std::string& token) {
  std::istringstream s(list);
  for (std::string item; std::getline(s, item, ',');) {
    while (!item.empty() && (item.back() == '\n' || item.back() == ' ')) item.pop_back();
    if (item == token) return true;
  }
  return false;
}

TEST(KernelUnderTest, IsTheRequestedSeriesWithBpfLsmActive) {
  const char* want = std::getenv("RVM_KERNEL");
  ASSERT_NE(want, nullptr) << "RVM_KERNEL is unset: run this through tools/kvm/run-in-vm";
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_TRUE(std::string(u.release).starts_with(std::string(want) + "."))
      << "running " << u.release << ", expected " << want;
  const std::string lsms = read_file("/sys/kernel/security/lsm");
  EXPECT_TRUE(has_token(lsms, "bpf")) << "active LSMs: " << lsms;
}

// A child that reports, through a pipe, each SIGUSR1 or SIGUSR2 it receives.
// Other signals take their default action on it.
class Child {
 public:
  Child() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    sigset_t wanted, old;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGUSR1);
    sigaddset(&wanted, SIGUSR2);
    // Blocked before fork, so a signal sent right after it is queued, not lost.
    sigprocmask(SIG_BLOCK, &wanted, &old);
    pid_ = fork();
    if (pid_ < 0) {
      sigprocmask(SIG_SETMASK, &old, nullptr);
      close(fds[0]);
      close(fds[1]);
      return;
    }
    if (pid_ == 0) {
      close(fds[0]);
      // Signals the kernel sends on its own are not subject to task_kill, so
      // the child cannot outlive a test that died with the switch on.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) {
        int sig = 0;
        if (sigwait(&wanted, &sig) == 0) {
          const auto b = static_cast<unsigned char>(sig);
          if (write(fds[1], &b, 1) != 1) _exit(3);
        }
      }
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close(fds[1]);
    reports_ = fds[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // A refused SIGKILL (a faulty program) must fail the test, not hang it:
    // the child then goes with this process through its death signal.
    if (pid_ > 0 && !reaped_ && kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
    if (reports_ >= 0) close(reports_);
  }

  pid_t pid() const { return pid_; }

  // The signal the child reported within timeout_ms, 0 if none, -1 on error.
  int received(int timeout_ms) const {
    pollfd p{reports_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return 0;
    unsigned char b = 0;
    return read(reports_, &b, 1) == 1 ? b : -1;
  }

  bool alive() {
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }

  // Waits for the child's end and returns the signal that ended it, or 0.
  int wait_for_death_signal() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
  int reports_ = -1;
  bool reaped_ = false;
};

class LsmSmoke : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // 6.1 charges BPF memory to the cgroup; older accounting used this limit.
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_MEMLOCK, &unlimited);
  }

  void SetUp() override {
    skel_ = lsm_smoke__open_and_load();
    ASSERT_NE(skel_, nullptr) << "loading the program: " << std::strerror(errno);
    ASSERT_EQ(lsm_smoke__attach(skel_), 0) << "attaching to lsm/task_kill";
    target_.emplace();
    ASSERT_GT(target_->pid(), 0) << "fork: " << std::strerror(errno);
    skel_->bss->target_tgid = target_->pid();
  }

  void TearDown() override {
    // Switch off before the children are killed, or their SIGKILL is refused.
    if (skel_ != nullptr) skel_->bss->refuse_signals = 0;
    target_.reset();
    if (skel_ != nullptr) lsm_smoke__destroy(skel_);
  }

  void set_switch(bool on) { skel_->bss->refuse_signals = on ? 1 : 0; }
  unsigned long long refused() const { return skel_->bss->refused; }

  // kill() and the errno it left, 0 on success.
  static int send(pid_t pid, int sig) {
    errno = 0;
    return kill(pid, sig) == 0 ? 0 : errno;
  }

  lsm_smoke* skel_ = nullptr;
  std::optional<Child> target_;
};

TEST_F(LsmSmoke, RefusesEverySignalToTheTargetWhileOn) {
  set_switch(true);
  const struct {
    int sig;
    const char* name;
  } cases[] = {{SIGUSR1, "SIGUSR1"}, {SIGTERM, "SIGTERM"}, {SIGKILL, "SIGKILL"}, {0, "signal 0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(target_->pid(), c.sig), EPERM);
  }
  EXPECT_EQ(target_->received(200), 0) << "a refused signal was delivered";
  EXPECT_TRUE(target_->alive()) << "a refused SIGTERM or SIGKILL ended the target";
  EXPECT_EQ(refused(), std::size(cases));
}

TEST_F(LsmSmoke, RefusesOnlyWhileTheSwitchIsOn) {
  set_switch(true);
  EXPECT_EQ(send(target_->pid(), SIGUSR1), EPERM);
  EXPECT_EQ(target_->received(200), 0);

  set_switch(false);
  EXPECT_EQ(send(target_->pid(), SIGUSR1), 0);
  EXPECT_EQ(target_->received(5000), SIGUSR1);

  set_switch(true);
  EXPECT_EQ(send(target_->pid(), SIGUSR2), EPERM);
  EXPECT_EQ(target_->received(200), 0);
  EXPECT_EQ(refused(), 2u);

  set_switch(false);
  ASSERT_EQ(send(target_->pid(), SIGKILL), 0);
  EXPECT_EQ(target_->wait_for_death_signal(), SIGKILL);
}

TEST_F(LsmSmoke, LeavesOtherProcessesAlone) {
  Child bystander;
  ASSERT_GT(bystander.pid(), 0);
  set_switch(true);
  EXPECT_EQ(send(bystander.pid(), SIGUSR1), 0);
  EXPECT_EQ(bystander.received(5000), SIGUSR1);
  EXPECT_EQ(send(target_->pid(), SIGUSR1), EPERM);
  EXPECT_EQ(refused(), 1u);
}

}  // namespace
