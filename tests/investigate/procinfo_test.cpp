// Process snapshots of real processes in known states, and the text forms of
// the /proc files on fixed bytes.
#include "investigate/procinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace dorvane {
namespace {

using ::testing::ExitedWithCode;

// ---------------------------------------------------------------- parsers

TEST(ProcParse, StatTakesFieldsAfterTheLastParenthesis) {
  // Cutting at the first closing parenthesis would go wrong on "9 () 5 5 5 5 () Z 3 9 9 1025":
  // state 5 and parent 5. Cutting at the last one gives state Z, parent 3 and, three fields
  // further on, terminal 1025.
  struct Case {
    const char* name;
    std::string text;
    int32_t ppid, tty;
    char state;
  } cases[] = {
      {"plain", "412 (bash) S 1 412 412 34816 500 4194560 0 0\n", 1, 34816, 'S'},
      {"blank in name", "9 (Web Content) R 77 9 9 0 -1 0\n", 77, 0, 'R'},
      {"name that looks like fields", "9 () 5 5 5 5 () Z 3 9 9 1025 -1 0\n", 3, 1025, 'Z'},
      {"name of one parenthesis", "9 ()) S 8 9 9 0 -1\n", 8, 0, 'S'},
  };
  for (const auto& c : cases) {
    Result<ProcStat> r = ParseStat(c.text);
    EXPECT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.value.ppid, c.ppid) << c.name;
    EXPECT_EQ(r.value.ttyNr, c.tty) << c.name;
    EXPECT_EQ(r.value.state, c.state) << c.name;
  }
  // In order: nothing at all, no parentheses, one field short of the terminal number, and a parent
  // that is not a number.
  for (const char* bad : {"", "12 bash S 1 2 3 4", "12 (bash) S 1 2 3", "12 (bash) S x 2 3 4"})
    EXPECT_NE(ParseStat(bad).error, "") << bad;
}

TEST(ProcParse, StatusGivesTheRealUid) {
  // The process name holds "Uid: 7", so searching for that text anywhere would return 7. The real
  // uid is the first of the four columns, here 1000 beside an effective uid of 0.
  Result<uid_t> r = ParseStatusUid(
      "Name:\tUid: 7\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.value, 1000u);
  EXPECT_NE(ParseStatusUid("Name:\tx\nGid:\t0\t0\t0\t0\n").error, "");
  EXPECT_NE(ParseStatusUid("Name:\tx\nUid:\t\n").error, "");
}

TEST(ProcParse, CmdlineDropsTrailingNulsAndJoinsWithOneBlank) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs, where a plain C string would end at the first. The
  // literal is split because "\030" would be read as one octal escape.
  EXPECT_EQ(JoinCmdline("sleep\0"s "30\0"s), "sleep 30");
  // Each NUL between arguments becomes a blank, so the empty argument shows as two blanks in a
  // row. Empty arguments at the end are lost with the trailing NULs.
  EXPECT_EQ(JoinCmdline("a\0\0b\0\0\0"s), "a  b");  // an empty argument stays
  EXPECT_EQ(JoinCmdline("a b\0c\0"s), "a b c");
  EXPECT_EQ(JoinCmdline("rewritten title"), "rewritten title");
  EXPECT_EQ(JoinCmdline(""), "");
}

TEST(ProcParse, EnvironDropsThePieceAfterTheLastNul) {
  using namespace std::string_literals;
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitEnviron("A=1\0B=x=y\0"s), (V{"A=1", "B=x=y"}));
  // A piece without its closing NUL may be cut short, so "cut sho" is dropped rather than reported
  // as a variable.
  EXPECT_EQ(SplitEnviron("A=1\0cut sho"s), (V{"A=1"}));
  // An empty piece that does end in a NUL is kept, unlike the trailing ones of a command line.
  EXPECT_EQ(SplitEnviron("\0A=\0"s), (V{"", "A="}));
  EXPECT_EQ(SplitEnviron(""), V{});
}

TEST(ProcParse, MapsGiveThePathColumnOfEveryLine) {
  // The padding before the path varies, and the path may hold blanks of its own, even two in a
  // row. Anonymous mappings come with and without a blank at the end of the line; both must yield
  // an entry with an empty path.
  const std::string maps =
      "55d0c0a00000-55d0c0a04000 r--p 00000000 fe:01 1835          /usr/bin/dash\n"
      "55d0c1e7c000-55d0c1e9d000 rw-p 00000000 00:00 0                          [heap]\n"
      "7f3c4a000000-7f3c4a021000 rw-p 00000000 00:00 0 \n"
      "7f3c4a200000-7f3c4a226000 r--p 00000000 fe:01 2003   /tmp/my lib  x.so (deleted)\n"
      "7f3c4a300000-7f3c4a301000 r-xp 00000000 00:00 0\n";
  const auto entries = ParseMaps(maps);
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/usr/bin/dash", "[heap]", "", "/tmp/my lib  x.so (deleted)", ""}));
  EXPECT_TRUE(ParseMaps("").empty());
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], (MapsEntry{"55d0c0a00000-55d0c0a04000", "/usr/bin/dash"}));
  EXPECT_EQ(entries[3], (MapsEntry{"7f3c4a200000-7f3c4a226000", "/tmp/my lib  x.so (deleted)"}));
}

// ---------------------------------------------------------------- processes

std::string SelfExe() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Gives "" for a uid without an account, where the code under test says "not available", so it can
// only supply the expected name of a uid that has one.
std::string NameOf(uid_t uid) {
  struct passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : "";
}

// A forked child that runs `body` once it has been started (only
// async-signal-safe calls in there). The child blocks until the test ends,
// when its release pipe closes; it is killed and reaped on every way out.
struct Child {
  // Stays or becomes -1 when there is no child to use: a pipe or fork failed, the body failed, or
  // it was reaped. Tests check for a positive value first.
  pid_t pid = -1;
  // The parent's write end of the release pipe. Nothing is ever written to it; closing it ends the
  // child's blocking read.
  int release = -1;

  // body returns 0 when the child should tell the parent it is ready and
  // then wait; anything else is the child's exit status at once.
  explicit Child(const std::function<int()>& body) {
    int rel[2], ready[2];
    if (::pipe(rel) != 0 || ::pipe(ready) != 0) return;
    pid = ::fork();
    // The child drops its copy of the release pipe's write end, or its own read would never see
    // end of file.
    if (pid == 0) {
      ::close(rel[1]);
      ::close(ready[0]);
      int rc = body();
      if (rc != 0) ::_exit(rc);
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(rel[0], &c, 1);
      ::_exit(0);
    }
    ::close(rel[0]);
    ::close(ready[1]);
    release = rel[1];
    char c;
    // Blocks until the child's byte arrives or the child exits. The exit shows as end of file only
    // because the parent has closed its own copy of the write end.
    ssize_t n = ::read(ready[0], &c, 1);
    ::close(ready[0]);
    if (n != 1) Reap();  // the body failed: the child has exited
  }
  ~Child() {
    if (release >= 0) ::close(release);
    // The check matters: kill with pid -1 would send SIGKILL to every process the caller may
    // signal, and this suite runs as root.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      Reap();
    }
  }
  // Returns the raw wait status, or 0 if there was nothing to wait for. Resetting pid makes a
  // second call harmless and keeps the destructor from signalling a reused pid.
  int Reap() {
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
};

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string t = std::filesystem::temp_directory_path() / "procinfo_XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(SearchProc, LiveProcessIsDescribedFromEveryRead) {
  TempDir cwd;
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // The shell says it is up (dynamic loader done) and then waits on stdin.
  const char* argv[] = {"/bin/sh", "-c", "echo; read x", "argv0", "a b", "", "c", nullptr};
  // execve replaces the whole environment, so the list read back can be compared exactly,
  // including an empty value and one with an equals sign in it.
  const char* envp[] = {"A=1", "EMPTY=", "X=y=z", nullptr};
  pid_t pid = ::fork();
  // The new session has no controlling terminal, hence the terminal number 0 expected below. The
  // child must also close its copy of in[1], or the shell would never see end of file on stdin.
  if (pid == 0) {
    ::setsid();
    if (::chdir(cwd.path.c_str()) != 0) ::_exit(126);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  char c;
  // Waits for the newline from echo. Before the exec, /proc would still show the test binary and
  // its command line.
  ASSERT_EQ(::read(out[0], &c, 1), 1) << "the shell did not start";
  ::close(out[0]);

  char shell[PATH_MAX];
  // /bin/sh may be a symbolic link, while /proc names the file it resolves to.
  ASSERT_NE(::realpath("/bin/sh", shell), nullptr);

  ProcInfo p = SearchProc(pid, ::getpid());
  ProcInfo want;
  want.process.exe = shell;
  want.process.parexe = SelfExe();
  want.process.pid = pid;
  want.process.parpid = ::getpid();
  want.process.username = NameOf(::getuid());
  EXPECT_EQ(p, want);

  EXPECT_TRUE(ProcessExists(pid));
  Result<uid_t> uid = ReadStatusUid(pid);
  EXPECT_EQ(uid.error, "");
  EXPECT_EQ(uid.value, ::getuid());
  Result<ProcStat> st = ReadStat(pid);
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.value.ppid, ::getpid());
  EXPECT_EQ(st.value.ttyNr, 0);
  EXPECT_EQ(ReadCmdline(pid).value, "/bin/sh -c echo; read x argv0 a b  c");
  EXPECT_EQ(ReadEnviron(pid).value, (std::vector<std::string>{"A=1", "EMPTY=", "X=y=z"}));
  EXPECT_EQ(ReadCwd(pid).value, cwd.path);

  Result<std::vector<MapsEntry>> entries = ReadMaps(pid);
  EXPECT_EQ(entries.error, "");
  Result<std::vector<std::string>> maps;
  for (const auto& e : entries.value) maps.value.push_back(e.path);
  auto exeAt = std::find(maps.value.begin(), maps.value.end(), shell);
  auto libcAt = std::find_if(maps.value.begin(), maps.value.end(), [](const std::string& s) {
    return s.find("/libc.so") != std::string::npos;
  });
  EXPECT_NE(exeAt, maps.value.end());
  EXPECT_NE(libcAt, maps.value.end());
  EXPECT_LT(exeAt, libcAt) << "mappings out of file order";
  EXPECT_NE(std::find(maps.value.begin(), maps.value.end(), "[stack]"), maps.value.end());

  ::close(in[1]);  // sh reads end of file and exits
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(SearchProc, ExitedProcessGivesTheEmptyRecord) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  // Reaping comes first, since a zombie still has its /proc entry.
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);

  EXPECT_EQ(SearchProc(pid, ::getpid()), ProcInfo{});

  // The parent comes first here, the reverse of SearchProc. For a vanished process this record
  // still keeps both pids and the names, while SearchProc returns a wholly empty one. The last
  // argument shows up in no expected field.
  FileActInfo f = SearchFileAct(::getpid(), pid, "passwd", "etc", "vi");
  FileActInfo want;
  want.process.pid = pid;
  want.process.parpid = ::getpid();
  want.filetouched = "passwd";
  want.dirfile = "etc";
  EXPECT_EQ(f, want);

  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_NE(ReadStatusUid(pid).error, "");
  EXPECT_NE(ReadStat(pid).error, "");
  EXPECT_NE(ReadExe(pid).error, "");
  EXPECT_NE(ReadCmdline(pid).error, "");
  EXPECT_NE(ReadEnviron(pid).error, "");
  EXPECT_NE(ReadMaps(pid).error, "");
  EXPECT_NE(ReadCwd(pid).error, "");
}

TEST(SearchProc, FileActCarriesTheSnapshotOfALiveProcess) {
  Child child([] { return 0; });
  ASSERT_GT(child.pid, 0);
  FileActInfo f = SearchFileAct(::getpid(), child.pid, "a.txt", "docs", "comm");
  // Both executables are the test binary, because the child was forked without an exec.
  FileActInfo want{{SelfExe(), SelfExe(), child.pid, ::getpid(), NameOf(::getuid())}, "a.txt", "docs"};
  EXPECT_EQ(f, want);
}

TEST(SearchProc, OrphanHasNoParentExecutable) {
  int rel[2], out[2];
  ASSERT_EQ(::pipe(rel), 0);
  ASSERT_EQ(::pipe(out), 0);
  pid_t middle = ::fork();
  if (middle == 0) {
    pid_t orphan = ::fork();
    if (orphan == 0) {
      ::close(rel[1]);
      char c;
      (void)!::read(rel[0], &c, 1);
      ::_exit(0);
    }
    (void)!::write(out[1], &orphan, sizeof orphan);
    ::_exit(0);
  }
  ::close(rel[0]);
  ::close(out[1]);
  // The test is not the orphan's parent, so the middle process has to pass the pid on through a
  // pipe.
  pid_t orphan = -1;
  ASSERT_EQ(::read(out[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  ::close(out[0]);
  // Once the middle process is reaped its /proc entry is gone, so parexe stays empty while parpid
  // still holds the number passed in.
  ASSERT_EQ(::waitpid(middle, nullptr, 0), middle);

  ProcInfo p = SearchProc(orphan, middle);
  ProcInfo want;
  want.process.exe = SelfExe();
  want.process.pid = orphan;
  want.process.parpid = middle;
  want.process.username = NameOf(::getuid());
  EXPECT_EQ(p, want);

  ::kill(orphan, SIGKILL);
  ::close(rel[1]);
}

// Lookups are made once per uid while the account file stays the same; a
// rewrite in place (size or time) or a replacement (inode) drops them.
TEST(CachedUserName, KeptUntilTheAccountFileChanges) {
  char dir[] = "/tmp/usercache-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  UserNameCache cache;
  cache.accountFile = std::string(dir) + "/passwd";
  // Opening with "w" truncates the file but keeps its inode, which makes a second write to the
  // same path a rewrite in place.
  auto write = [&](const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  write(cache.accountFile, "a:x:1:1::/:/bin/sh\n");
  int calls = 0;
  std::string answer = "alice";
  // Ignores the uid and returns the current answer, so a stale name or an unchanged call count
  // reveals that the cache served the request.
  auto lookup = [&](uid_t) {
    ++calls;
    return answer;
  };
  EXPECT_EQ(CachedUserName(cache, 1, lookup), "alice");
  EXPECT_EQ(CachedUserName(cache, 1, lookup), "alice");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(CachedUserName(cache, 2, lookup), "alice");
  EXPECT_EQ(calls, 2);

  answer = "bob";
  // The size grows from 19 to 26 bytes, so the change is visible even if both writes get the same
  // timestamp.
  write(cache.accountFile, "b:x:1:1::/:/bin/sh\nlonger\n");  // rewritten in place
  EXPECT_EQ(CachedUserName(cache, 1, lookup), "bob");
  EXPECT_EQ(calls, 3);

  answer = "carol";
  std::string next = std::string(dir) + "/passwd.new";
  write(next, "c:x:1:1::/:/bin/sh\nlonger\n");  // same size, another inode
  ASSERT_EQ(std::rename(next.c_str(), cache.accountFile.c_str()), 0);
  EXPECT_EQ(CachedUserName(cache, 1, lookup), "carol");
  EXPECT_EQ(calls, 4);

  answer = "dave";
  ASSERT_EQ(std::remove(cache.accountFile.c_str()), 0);  // gone: looked up again
  EXPECT_EQ(CachedUserName(cache, 1, lookup), "dave");
  ::rmdir(dir);
}

TEST(SearchProc, KernelThreadHasNoExecutable) {
  // kthreadd is pid 2 outside a pid namespace.
  Result<ProcStat> st = ReadStat(2);
  // Only inside a pid namespace is it something else, and the suite runs on
  // the host.
  ASSERT_TRUE(st.error.empty() && st.value.ppid == 0 && ReadCmdline(2).value == "")
      << "pid 2 is not a kernel thread: is the suite running in a pid namespace? " << st.error;
  // A missing executable does not empty the record: pid and user name are still filled in, unlike
  // for an exited process.
  ProcInfo p = SearchProc(2, 0);
  ProcInfo want;
  want.process.pid = 2;
  want.process.parpid = 0;
  want.process.username = NameOf(0);
  EXPECT_EQ(p, want);
  EXPECT_NE(ReadExe(2).error, "");
}

TEST(SearchProc, UidWithoutAccountIsNotAvailable) {
  ASSERT_EQ(::geteuid(), 0u) << "the suite runs as root; changing the child's uid needs it";
  uid_t orphanUid = 54321;
  while (::getpwuid(orphanUid) != nullptr) ++orphanUid;
  // If setuid fails, the body returns 3, the child exits and its pid becomes -1, which the next
  // check catches.
  Child child([orphanUid] { return ::setuid(orphanUid) == 0 ? 0 : 3; });
  ASSERT_GT(child.pid, 0) << "setuid failed in the child";

  EXPECT_EQ(ReadStatusUid(child.pid).value, orphanUid);
  ProcInfo p = SearchProc(child.pid, ::getpid());
  EXPECT_EQ(p.process.username, "not available");
  EXPECT_EQ(p.process.exe, SelfExe());
  EXPECT_EQ(p.process.pid, child.pid);
  EXPECT_EQ(UserName(orphanUid), "not available");
  EXPECT_EQ(UserName(0), NameOf(0));
}

TEST(ReadStat, TerminalAndParentOfAProcessWithATrickyName) {
  // O_NOCTTY keeps the test itself from acquiring the terminal. The slave side can be opened only
  // after unlockpt.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string slave = ::ptsname(master);
  struct stat ss;
  ASSERT_EQ(::stat(slave.c_str(), &ss), 0);
  // The kernel's encoding of a device number in the stat file.
  const unsigned maj = major(ss.st_rdev), min = minor(ss.st_rdev);
  // The low 8 bits of the minor stay at the bottom, the major starts at bit 8 and the rest of the
  // minor moves up to bit 20. Major 136 with minor 3 gives 34819.
  const int32_t wantTty = static_cast<int32_t>((min & 0xff) | (maj << 8) | ((min & ~0xffu) << 12));

  const char* path = slave.c_str();
  // The new name imitates the end of the name field plus further fields, so a parser that stops at
  // the first parenthesis would report 7 as the parent. setsid must precede the open, as only a
  // session leader acquires the terminal.
  Child child([path] {
    ::setsid();
    int fd = ::open(path, O_RDWR);  // a session leader's first terminal becomes its own
    if (fd < 0) return 4;
    ::prctl(PR_SET_NAME, ") R 7 7 7 7 (", 0, 0, 0);
    return 0;
  });
  ASSERT_GT(child.pid, 0);
  Result<ProcStat> st = ReadStat(child.pid);
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.value.ppid, ::getpid());
  EXPECT_EQ(st.value.ttyNr, wantTty);
  // Keeps the comparison above from passing merely because both sides are 0.
  EXPECT_NE(wantTty, 0);
  ::close(master);
}

TEST(ProcReaderDeathTest, ProcThatIsNotMountedIsFatal) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // The statement runs in a child process. A failed setup exits with 2 and a SearchProc that
  // returns leads to 0, so only its own exit with status 1 passes. The anchored pattern also
  // demands that this one line is all of stderr.
  EXPECT_EXIT(
      {
        // A private mount namespace, so the host's /proc stays.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::umount2("/proc", MNT_DETACH) != 0) {
          std::fprintf(stderr, "cannot unmount /proc: %s\n", std::strerror(errno));
          ::_exit(2);
        }
        SearchProc(::getpid(), ::getppid());
        ::_exit(0);
      },
      ExitedWithCode(1), "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} open /proc: not the proc file system\n$");
}

}  // namespace
}  // namespace dorvane
