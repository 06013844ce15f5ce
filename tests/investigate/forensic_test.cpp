// The forensic checks on real processes started here: what each reports and
// which signal each sends.
#include "investigate/forensic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "investigate/evidence.h"

namespace dorvane {
namespace {

namespace fs = std::filesystem;

// A child that changes into `cwd`, optionally maps `mapFile`, reports ready
// through a pipe and then waits for signals.
struct Child {
  pid_t pid = -1;
  // mapAfterMs > 0: the child reports ready first and maps the file that
  // much later, as a loader does after the dlopen probe has fired.
  explicit Child(const std::string& cwd, const std::string& mapFile = "", int mapAfterMs = 0) {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(p[0]);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(3);
      char c = 1;
      if (mapAfterMs > 0) {
        if (write(p[1], &c, 1) != 1) _exit(5);
        std::this_thread::sleep_for(std::chrono::milliseconds(mapAfterMs));
      }
      if (!mapFile.empty()) {
        int fd = open(mapFile.c_str(), O_RDONLY);
        if (fd < 0 || mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) _exit(4);
      }
      if (mapAfterMs == 0 && write(p[1], &c, 1) != 1) _exit(5);
      for (;;) pause();
    }
    close(p[1]);
    char c = 0;
    if (read(p[0], &c, 1) != 1) pid = -1;
    close(p[0]);
  }
  // How the child ended, after a SIGKILL if it is still running.
  int End() {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (waitpid(pid, &st, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
      }
    }
    pid = -1;
    return st;
  }
  ~Child() {
    if (pid > 0) End();
  }
};

class Forensic : public ::testing::Test {
 protected:
  std::string dir_;
  void SetUp() override {
    char tmpl[] = "/tmp/forensic-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& rel, const std::string& bytes) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string Self() { return fs::read_symlink("/proc/self/exe"); }
};

TEST_F(Forensic, ModuleCopiedFromTheLoadersDirectoryAndLoaderContinued) {
  std::string bytes(5000, '\x7f');
  Write("mods/fake.ko", bytes);
  fs::create_directories(dir_ + "/elsewhere");
  struct Case {
    const char* cwd;
    const char* name;
    bool copied;
  } cases[] = {
      {"mods", "fake.ko", true},        // loaded by name from where it lies
      {"elsewhere", "fake.ko", false},  // loaded by absolute path from elsewhere
  };
  for (const auto& c : cases) {
    Child child(dir_ + "/" + c.cwd);
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(kill(child.pid, SIGSTOP), 0);  // as the probe leaves it
    int st = 0;
    ASSERT_EQ(waitpid(child.pid, &st, WUNTRACED), child.pid);
    ForensicInfo f = TestModule(child.pid, c.name);
    EXPECT_EQ(f.modulepath, dir_ + "/" + c.cwd + "/" + c.name) << c.cwd;
    EXPECT_EQ(f.modulestring, c.copied ? EncodeBase64(bytes) : "") << c.cwd;
    EXPECT_EQ(f.process.exe, Self());
    EXPECT_EQ(f.process.pid, child.pid);
    EXPECT_EQ(f.process.parpid, getpid());
    EXPECT_EQ(f.process.parexe, Self());
    EXPECT_EQ(f.process.username, "root");
    ASSERT_EQ(waitpid(child.pid, &st, WCONTINUED), child.pid);
    EXPECT_TRUE(WIFCONTINUED(st)) << c.cwd;
  }
}

// SIGKILL, because a tracer the probe stopped keeps a SIGTERM pending.
TEST_F(Forensic, PtraceTracerIsDescribedAndKilled) {
  Child child(dir_);
  ASSERT_GT(child.pid, 0);
  ForensicInfo f = TestPtrace(child.pid);
  EXPECT_EQ(f, (ForensicInfo{{Self(), Self(), child.pid, getpid(), "root"}, "", ""}));
  int st = child.End();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
}

TEST_F(Forensic, VanishedProcessGivesEmptyRecordsAndLibFails) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  ForensicInfo want{{"", "", gone, 0, "not available"}, "", ""};
  EXPECT_EQ(TestPtrace(gone), want);
  ForensicInfo m = TestModule(gone, "x.ko");
  EXPECT_EQ(m.modulepath, "/x.ko");  // no working directory to read
  EXPECT_EQ(m.modulestring, "");
  EXPECT_EQ(m.process.username, "not available");
  InstalledFiles none = BuildInstalledFiles("");
  EXPECT_EQ(TestLib(none, gone, "libx.so").error, "Not analiced");
}

TEST_F(Forensic, LibraryVerdictByTheFirstMappingThatNamesIt) {
  std::string lib = Write("lib/libfake.so", std::string(8192, 'L'));
  std::string libNoDir = "libfake.so";
  struct Case {
    const char* name;
    std::string installed;  // the installed-files list
    std::string libText;
    std::string verdict;
    bool signalled;
    std::string libstring;
    int mapAfterMs = 0;
  } cases[] = {
      {"unowned mapping", "", lib, "badmd5", true, EncodeBase64(std::string(8192, 'L'))},
      {"unowned, mapped after the first look", "", lib, "badmd5", true, EncodeBase64(std::string(8192, 'L')), 150},
      // Copied from the mapping, not from whatever the text names on the
      // agent's side.
      {"unowned, bare name", "", libNoDir, "badmd5", true, EncodeBase64(std::string(8192, 'L'))},
      {"owned mapping", lib + "\n", lib, "good", false, ""},
      {"not mapped yet", "", dir_ + "/lib/libother.so", "good", false, ""},
  };
  for (const auto& c : cases) {
    InstalledFiles installed = BuildInstalledFiles(c.installed);
    Child child(dir_, lib, c.mapAfterMs);
    ASSERT_GT(child.pid, 0);
    Result<LibInfo> r = TestLib(installed, child.pid, c.libText);
    ASSERT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.value.integrity, c.verdict) << c.name;
    EXPECT_EQ(r.value.libloaded, c.libText) << c.name;
    EXPECT_EQ(r.value.libstring, c.libstring) << c.name;
    EXPECT_EQ(r.value.process.exe, Self()) << c.name;
    EXPECT_EQ(r.value.process.parpid, getpid()) << c.name;
    int st = child.End();
    bool terminated = WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM;
    EXPECT_EQ(terminated, c.signalled) << c.name << " status " << st;
  }
}

// A short text that occurs in an earlier mapping's path decides by that one:
// the test binary itself is mapped before the library and is unowned here.
TEST_F(Forensic, ShortLibraryTextMatchesTheEarliestMapping) {
  std::string lib = Write("lib/libfake.so", "x");
  std::string self = Self();
  InstalledFiles installed = BuildInstalledFiles(lib + "\n");
  Child child(dir_, lib);
  ASSERT_GT(child.pid, 0);
  std::string shared = "/";  // in every path, so the first mapping wins
  Result<LibInfo> r = TestLib(installed, child.pid, shared);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.value.integrity, "badmd5");  // the first mapping is the unowned test binary
  InstalledFiles owned = BuildInstalledFiles(self + "\n");
  Child child2(dir_, lib);
  Result<LibInfo> r2 = TestLib(owned, child2.pid, shared);
  EXPECT_EQ(r2.value.integrity, "good");
}

// rpm's path earns the exemption, its name elsewhere does not.
TEST_F(Forensic, ProgramsNamedLikeRpmElsewhereAreJudged) {
  fs::create_directories(dir_ + "/usr/bin");
  std::string rpm = dir_ + "/usr/bin/rpmsleep";
  fs::copy_file("/bin/sleep", rpm);
  pid_t p = fork();
  if (p == 0) {
    execl(rpm.c_str(), "rpmsleep", "30", nullptr);
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  InstalledFiles none = BuildInstalledFiles("");
  Result<LibInfo> r = TestLib(none, p, "libc");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.value.integrity, "badmd5");
  EXPECT_FALSE(r.value.libstring.empty());
  int st = 0;
  EXPECT_EQ(waitpid(p, &st, 0), p);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
}

}  // namespace
}  // namespace dorvane
