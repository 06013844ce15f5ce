// The file protection probes in a real kernel. One table of operations, each
// made by a real process under a chosen executable name on a scratch tree,
// with the errno it sees, the perf map its record reaches and the record's
// fields. The tree sits on a tmpfs of its own, so its root's name is "/".
#include <bpf/btf.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <fstream>
#include <map>

#include "dorvane_probes.skel.h"
#include "probe_support.h"

namespace dorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Mount point of the scratch tmpfs. Fresh detaches and remounts it for each case, and the table's
// relative paths are appended to it after a slash.
const std::string kRoot = "/srv/file-probes";

// The helper installed under a name of the test's choosing.
std::string As(const std::string& exeName) {
  // The copy is made at the first use of a name and reused afterwards, although Run asks for it on
  // each operation.
  return CopyExecutable(FILE_ACTIONS_BIN, "/tmp/file-bin/" + exeName);
}

// A path n levels below etc: etc is the object's n-th ancestor.
std::string Below(int n, const std::string& name) {
  // Below(1, "x") is etc/x. Below(3, "x") is etc/a/b/x, where b is the parent, a the grandparent
  // and etc the third ancestor. The loop therefore adds n - 1 directories, and level 9 ends in h.
  std::string p = "etc";
  for (int i = 0; i < n - 1; ++i) p += "/" + std::string(1, static_cast<char>('a' + i));
  return p + "/" + name;
}

void File(const std::string& rel, mode_t mode = 0644) {
  fs::path p = kRoot + "/" + rel;
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its mode changes. The explicit chmod then sets the exact mode whatever the umask took away at
  // creation.
  std::ofstream(p) << "x";
  ::chmod(p.c_str(), mode);
}

void Dir(const std::string& rel, mode_t mode = 0755) {
  fs::path p = kRoot + "/" + rel;
  fs::create_directories(p);
  ::chmod(p.c_str(), mode);
}

// Leaves a socket's name in the tree with no process behind it: bind creates the inode, and
// closing the descriptor does not remove it. The zeroed address together with the size - 1 copy
// keeps sun_path terminated. A failed bind is recorded as a test failure and ends this helper, not
// BuildTree.
void Socket(const std::string& rel, mode_t mode) {
  std::string p = kRoot + "/" + rel;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << p << ": " << strerror(errno);
  ::close(fd);
  ::chmod(p.c_str(), mode);
}

// The two names used in the tree fall on either side of the dentry's inline storage: 28 characters
// exceed the 25 that are compared but stay under 32, while 40 exceed both. Each must give the same
// cut result, so the storage a name lives in may not change the verdict.
const std::string kLong28 = "twenty-eight-characters-name";           // 28
const std::string kLong40 = "a-name-of-forty-characters-kept-outside";  // 39
const std::string kLong40b = kLong40 + "x";                             // 40

// The whole tree, made afresh before every case while disarmed.
void BuildTree() {
  // Nine levels reach one step past the deepest protected one of each hook. The table expects etc
  // to be found up to 7 levels above an opened file, 6 for unlink, 7 for mkdir, and 8 for rmdir
  // and a rename's destination; the next level down passes in each case.
  for (int n = 1; n <= 9; ++n) {
    File(Below(n, "x"));
    Dir(Below(n, "dir"));
  }
  File("etc/passwd");
  File("etc/keep.conf");
  File("etc/tmp/x");
  Dir("etc/sub/tmp");
  Dir("etc/sub/plain");
  File("etc/NetworkManager/NetworkManager.conf");
  File("etc/NetworkManager/system-connections/wired.nmconnection");
  Dir("etc/NetworkManager/old");
  File("etc/" + kLong28);
  File("etc/" + kLong40b);
  File("www/index.html");
  // Both nestings of tmp and etc exist because an excluded directory is expected to lift the
  // refusal whether it lies above the protected one or below it.
  File("tmp/etc/x");
  File("home/user/plain");
  // A plain file that bears a protected directory's name. No ancestor of it is in hotdirs, so a
  // refusal here can only come from the object's own name.
  File("home/user/etc");
  // The execute bits decide the expected result: writing to or deleting the 0755 file is refused,
  // while the 0744 one passes, so owner-execute alone does not protect a file. The directories
  // srv/a (0755) and srv/c (0700) make the same contrast for rename.
  File("home/user/tool", 0755);
  File("home/user/tool744", 0744);
  File("home/user/" + kLong40b);
  // authorized_key is exactly the first 14 characters of the hotdirs entry authorized_keys, so it
  // matches, as does the longer authorized_keys.d. authorized_ke has 13 and does not. The levels
  // a/b/c make the matched directory the fourth ancestor of x, beyond the parent and grandparent
  // that a record names.
  File("home/authorized_keys.d/a/b/c/x");
  File("home/authorized_key/a/b/c/x");
  File("home/authorized_ke/a/b/c/x");
  File("home/authorized_keys.d/x");
  Dir("home/user/www");
  File("root/hosts");
  File("conf/securitydb");
  // Only this path is expected to be refused for reading. The file directly in mysql and the same
  // layout under lib64 are near misses that must pass, and mysqld and mariadbd may read even this
  // one.
  File("var/lib/mysql/shop/orders.ibd");
  File("var/lib/mysql/ibdata1");
  File("var/lib64/mysql/shop/orders.ibd");
  Dir("srv/a", 0755);
  Dir("srv/c", 0700);
  // Mode 0777 sets the execute bits that protect a regular file, yet deleting, renaming or
  // changing the mode of the socket in home/user must pass. The one in etc is still refused
  // deletion because of its directory.
  Socket("etc/sock", 0777);
  Socket("home/user/sock", 0777);
}

// The table sends refused opens to Write and the other refusals to Unlink, including those of
// rename, mkdir, rmdir and chmod. Trash takes operations that are recorded but allowed to go
// through.
enum class Map { None, Write, Unlink, Trash };
MapId MapOf(Map m) {
  switch (m) {
    case Map::Write: return MapId::eventswrite;
    case Map::Unlink: return MapId::events_unlink;
    // None also ends up here, so callers must rule it out first, as MapName does. Run passes only
    // the three real maps.
    default: return MapId::eventstrash;
  }
}
const char* MapName(Map m) { return m == Map::None ? "none" : NameOf(MapOf(m)); }

// Rows are filled by position, so the order of the members is part of the table's format. A row
// that stops after program expects success and no record in any map.
struct Op {
  const char* what;     // file_actions operation
  std::string path;     // below the scratch root
  std::string path2{};  // rename target, or chmod mode
  const char* program;  // executable name of the acting process
  bool orphan = false;  // run by a process whose parent is process 1
  // The value expected while armed. Run derives the disarmed expectation from it.
  int err = 0;          // errno the operation meets
  Map map = Map::None;  // where its record goes
  // type follows the operation: 1 open, 2 unlink, 3 rename, 4 rmdir, 5 mkdir, 6 chmod. Among rows
  // with a record, action is 0 for reads, for chmod and for writing to an executable, and 1 for
  // the rest. Both are ignored when no record is expected.
  int type = 0, action = 0;
  // Names of the object's parent directory, the object itself and its grandparent, in that order;
  // for a rename they describe the destination. For etc/tmp/x they are tmp, x and etc.
  std::string pwd{}, file{}, parpwd{};
};

// Shares one loaded copy of the probes among its tests, while lists, ownpid and the armed state
// are set again for each. Tests keep the probes disarmed except around the operation under test,
// since building the tree itself needs calls the probes would refuse.
class FileProbes : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    copy_ = new LoadedCopy;
    // The error is kept rather than asserted here, so that SetUp fails each test with the loader's
    // message instead of letting it run without probes.
    loadError_ = LoadAndAttach(*copy_, {{Prog::read_file, AttachKind::Lsm, ""},
                                        {Prog::unlink, AttachKind::Lsm, ""},
                                        {Prog::path_unlink, AttachKind::Lsm, ""},
                                        {Prog::rename, AttachKind::Lsm, ""},
                                        {Prog::path_mkdir, AttachKind::Lsm, ""},
                                        {Prog::path_chmod, AttachKind::Lsm, ""}});
  }
  static void TearDownTestSuite() {
    // Destroying the copy detaches its links before the objects close, so none of its probes is
    // attached any more when the scratch mount goes.
    delete copy_;
    ::umount2(kRoot.c_str(), MNT_DETACH);
  }
  void SetUp() override {
    ASSERT_EQ(loadError_, "");
    // Disarmed first, so that no operation is judged against half-written lists.
    SetInt(*copy_, MapId::enabled, 0);
    // The test process takes the agent's place: its own opens and deletions are exempt, and only
    // the helpers it spawns are judged on them.
    SetInt(*copy_, MapId::ownpid, static_cast<int>(getpid()));
    SetList(*copy_, MapId::hotdirs, HOTDIRS_WIDTH, "etc,www,authorized_keys");
    SetList(*copy_, MapId::dirsexcluded, DIRSEXCLUDED_WIDTH, "tmp");
    SetList(*copy_, MapId::filesexcluded, FILESEXCLUDED_WIDTH, "keep.conf");
    SetList(*copy_, MapId::procfile, PROCFILE_WIDTH, "editor");
  }
  // This also runs after a failed assertion, so a test that returned early while armed does not
  // leave the probes refusing operations for the next one.
  void TearDown() override { SetInt(*copy_, MapId::enabled, 0); }

  // Replaces the mount with an empty tmpfs and rebuilds the tree, so no case sees what an earlier
  // one changed. Call it only while disarmed: BuildTree sets execute bits, and chmod is refused
  // even to ownpid. The first unmount may find nothing mounted, so its result is not checked.
  static void Fresh() {
    ::umount2(kRoot.c_str(), MNT_DETACH);
    fs::create_directories(kRoot);
    ASSERT_EQ(::mount("none", kRoot.c_str(), "tmpfs", 0, "mode=755"), 0) << strerror(errno);
    BuildTree();
  }

  // Runs one operation with the probes armed or not; checks its errno, the
  // record it leaves in each perf map, and returns the acting pid.
  void Run(const Op& op, bool armed) {
    std::string ctx = std::string(op.what) + " " + op.path + " " + op.path2 + " by " + op.program +
                      (op.orphan ? " (orphan)" : "") + (armed ? "" : " disarmed");
    SCOPED_TRACE(ctx);
    Fresh();
    // All three readers are open before the process starts, so a record in the wrong map is
    // noticed too. They are held by pointer because each Samples hands its own address to the perf
    // callback and must not move.
    std::map<Map, std::unique_ptr<Samples>> maps;
    for (Map m : {Map::Write, Map::Unlink, Map::Trash})
      maps[m] = std::make_unique<Samples>(*copy_, MapOf(m));
    std::vector<std::string> argv = {As(op.program)};
    // The word orphan precedes the operation. It makes the helper act from a process handed to
    // process 1.
    if (op.orphan) argv.push_back("orphan");
    argv.push_back(op.what);
    if (std::string(op.what) != "reopen-pipe-w") argv.push_back(kRoot + "/" + op.path);
    // For chmod the second value is the octal mode and goes through unchanged; for rename it is a
    // path and needs the scratch root in front.
    if (!op.path2.empty())
      argv.push_back(std::string(op.what) == "chmod" ? op.path2 : kRoot + "/" + op.path2);
    // Armed only after the tree and the helper copy exist, since both need chmod. It is disarmed
    // as soon as the child has ended, which keeps the window down to the one operation.
    SetInt(*copy_, MapId::enabled, armed ? 1 : 0);
    pid_t pid = Spawn(argv);
    int rc = WaitExit(pid);
    SetInt(*copy_, MapId::enabled, 0);
    // EPERM stands for a refusal by the probes, so it turns into 0 when they are disarmed. Another
    // errno, such as ENXIO from opening a socket, is the kernel's own and stays.
    int wantErr = armed ? op.err : (op.err == EPERM ? 0 : op.err);
    Map wantMap = armed ? op.map : Map::None;
    // WaitExit returns negative values for a signal or a failed wait; those have no errno text, so
    // strerror gets 0 instead.
    EXPECT_EQ(rc, wantErr) << strerror(rc > 0 ? rc : 0);
    for (auto& [m, s] : maps) {
      // The map is ordered by enum value, so Write is read first and waits longest. By then the
      // other two have had that time as well, and a short wait is enough for them.
      auto& got = s->Collect(m == Map::Write ? 300 : 50);
      if (m != wantMap) {
        EXPECT_EQ(got.size(), 0u) << "records in " << MapName(m);
        continue;
      }
      ASSERT_EQ(got.size(), 1u) << "records in " << MapName(m);
      bpfEventopen ev{};
      ASSERT_EQ(Decode(got[0].data(), got[0].size(), ev).error, "");
      EXPECT_EQ(ev.type, op.type);
      EXPECT_EQ(ev.action, op.action);
      // The length is bounded by the field, so a name that fills it without a closing NUL is not
      // read past its end.
      EXPECT_EQ(std::string(ev.pwd, strnlen(ev.pwd, sizeof ev.pwd)), op.pwd);
      EXPECT_EQ(std::string(ev.file, strnlen(ev.file, sizeof ev.file)), op.file);
      EXPECT_EQ(std::string(ev.parpwd, strnlen(ev.parpwd, sizeof ev.parpwd)), op.parpwd);
      EXPECT_EQ(FieldText(ev.comm), std::string(op.program).substr(0, 24));
      // An orphan's record comes from a descendant of the spawned helper, whose pid is not known
      // here, so only its parent is checked.
      if (op.orphan) {
        EXPECT_EQ(ev.ppid, 1);
      } else {
        EXPECT_EQ(ev.pid, pid);
        EXPECT_EQ(ev.ppid, getpid());
      }
    }
  }

  static LoadedCopy* copy_;
  static std::string loadError_;
};
LoadedCopy* FileProbes::copy_ = nullptr;
std::string FileProbes::loadError_;

const char* kSh = "writer";  // any program not listed anywhere
const Map W = Map::Write, U = Map::Unlink, T = Map::Trash, N = Map::None;

// hotdirs etc,www,authorized_keys; dirsexcluded tmp; filesexcluded keep.conf; procfile editor.
const std::vector<Op>& Table() {
  // Built on the first call, when the namespace-scope strings it uses already exist. After the
  // program, a row gives orphan, errno, map, type, action, parent, name and grandparent. The open
  // of etc/tmp/x, for instance, succeeds with errno 0 and leaves one record in Trash with type 1,
  // action 1, tmp, x and etc.
  static const std::vector<Op> ops = {
      // Opens.
      {"open-w", "etc/passwd", "", kSh, false, EPERM, W, 1, 1, "etc", "passwd", "/"},
      {"open-rw", "etc/passwd", "", kSh},
      {"open-r", "etc/passwd", "", kSh},
      {"open-w", "etc/passwd", "", "editor", false, 0, T, 1, 1, "etc", "passwd", "/"},
      // An orphan handed to process 1 is no service (process 1 did not fork it).
      {"open-w", "etc/passwd", "", kSh, true, EPERM, W, 1, 1, "etc", "passwd", "/"},
      {"create-w", "etc/newfile", "", kSh, false, EPERM, W, 1, 1, "etc", "newfile", "/"},
      {"open-w", "www/index.html", "", kSh, false, EPERM, W, 1, 1, "www", "index.html", "/"},
      {"open-w", Below(7, "x"), "", kSh, false, EPERM, W, 1, 1, "f", "x", "e"},
      {"open-w", Below(8, "x"), "", kSh},
      {"open-w", "tmp/etc/x", "", kSh, false, 0, T, 1, 1, "etc", "x", "tmp"},
      {"open-w", "etc/tmp/x", "", kSh, false, 0, T, 1, 1, "tmp", "x", "etc"},
      {"open-w", "etc/keep.conf", "", kSh, false, 0, T, 1, 1, "etc", "keep.conf", "/"},
      {"open-w", "home/user/etc", "", kSh, false, EPERM, W, 1, 1, "user", "etc", "home"},
      {"open-w", "home/user/plain", "", kSh},
      {"open-r", "conf/securitydb", "", kSh, false, EPERM, W, 1, 0, "conf", "securitydb", "/"},
      {"open-r", "conf/securitydb", "", kSh, true, EPERM, W, 1, 0, "conf", "securitydb", "/"},
      {"open-r", "var/lib/mysql/shop/orders.ibd", "", kSh, false, EPERM, W, 1, 0, "shop", "orders.ibd", "mysql"},
      {"open-r", "var/lib/mysql/shop/orders.ibd", "", "mysqld"},
      {"open-r", "var/lib/mysql/shop/orders.ibd", "", "mariadbd"},
      {"open-r", "var/lib/mysql/ibdata1", "", kSh},
      {"open-r", "var/lib64/mysql/shop/orders.ibd", "", kSh},
      {"open-w", "home/user/tool", "", kSh, false, EPERM, W, 1, 0, "user", "tool", "home"},
      {"open-w", "home/user/tool744", "", kSh},
      {"open-rw", "home/user/tool", "", kSh},
      {"open-w", "etc/sock", "", kSh, false, ENXIO},  // sockets pass; opening one fails on its own
      {"open-w", "etc/NetworkManager/NetworkManager.conf", "", "NetworkManager"},
      {"open-w", "etc/NetworkManager/NetworkManager.conf", "", kSh, false, EPERM, W, 1, 1, "NetworkManager", "NetworkManager.conf", "etc"},
      {"open-w", "etc/NetworkManager/system-connections/wired.nmconnection", "", "NetworkManager", false, EPERM, W, 1, 1, "system-connections", "wired.nmconnection", "NetworkManager"},
      // Names of 25 characters or more are kept and compared on their first
      // 25 bytes, also those of 32 or more that live outside the dentry.
      {"open-w", "etc/" + kLong28, "", kSh, false, EPERM, W, 1, 1, "etc", kLong28.substr(0, 25), "/"},
      {"open-w", "etc/" + kLong40b, "", kSh, false, EPERM, W, 1, 1, "etc", kLong40b.substr(0, 25), "/"},
      {"open-w", "home/user/" + kLong40b, "", kSh},
      {"unlink", "etc/" + kLong40b, "", kSh, false, EPERM, U, 2, 1, "etc", kLong40b.substr(0, 25), "/"},
      // Names are compared on their first 14 characters, also where the walk
      // skips copying a name whose length no protected directory has: longer
      // names match on that prefix, a shorter prefix does not.
      {"open-w", "home/authorized_keys.d/a/b/c/x", "", kSh, false, EPERM, W, 1, 1, "c", "x", "b"},
      {"open-w", "home/authorized_key/a/b/c/x", "", kSh, false, EPERM, W, 1, 1, "c", "x", "b"},
      {"open-w", "home/authorized_ke/a/b/c/x", "", kSh},
      {"unlink", "home/authorized_keys.d/x", "", kSh, false, EPERM, U, 2, 1, "authorized_keys.d", "x", "home"},
      // An empty name (a pipe's) matches the empty slots of filesexcluded.
      {"reopen-pipe-w", "", "", kSh, false, 0, T, 1, 1, "", "", ""},

      // Deletions.
      {"unlink", Below(6, "x"), "", kSh, false, EPERM, U, 2, 1, "e", "x", "d"},
      {"unlink", Below(7, "x"), "", kSh},
      {"unlink", "home/user/etc", "", kSh, false, EPERM, U, 2, 1, "user", "etc", "home"},
      {"unlink", "home/user/tool", "", kSh, false, EPERM, U, 2, 1, "user", "tool", "home"},
      {"unlink", "home/user/tool744", "", kSh},
      {"unlink", "home/user/sock", "", kSh},
      {"unlink", "etc/sock", "", kSh, false, EPERM, U, 2, 1, "etc", "sock", "/"},
      {"unlink", "etc/tmp/x", "", kSh},
      {"unlink", "etc/keep.conf", "", kSh},
      {"unlink", "etc/passwd", "", "editor"},
      {"unlink", "etc/NetworkManager/NetworkManager.conf", "", "NetworkManager"},
      {"unlink", "etc/NetworkManager/system-connections/wired.nmconnection", "", "NetworkManager", false, EPERM, U, 2, 1, "system-connections", "wired.nmconnection", "NetworkManager"},
      {"unlink", "etc/passwd", "", kSh, true, EPERM, U, 2, 1, "etc", "passwd", "/"},

      // Renames: only the destination's names count, and executables stay.
      {"rename", "root/hosts", "etc/hosts", kSh, false, EPERM, U, 3, 1, "etc", "hosts", "/"},
      {"rename", "etc/passwd", "root/passwd", kSh},
      {"rename", "home/user/plain", Below(8, "moved"), kSh, false, EPERM, U, 3, 1, "g", "moved", "f"},
      {"rename", "home/user/plain", Below(9, "moved"), kSh},
      {"rename", "home/user/plain", "home/www", kSh, false, EPERM, U, 3, 1, "home", "www", "/"},
      {"rename", "srv/a", "srv/b", kSh, false, EPERM, U, 3, 1, "srv", "b", "/"},
      {"rename", "srv/c", "srv/d", kSh},
      {"rename", "home/user/tool", "home/user/tool2", kSh, false, EPERM, U, 3, 1, "user", "tool2", "home"},
      {"rename", "home/user/tool", "tmp/tool", kSh, false, 0, T, 3, 1, "tmp", "tool", "/"},
      {"rename", "home/user/plain", "etc/keep.conf", kSh, false, 0, T, 3, 1, "etc", "keep.conf", "/"},
      {"rename", "home/user/plain", "etc/sub/plain2", "editor", false, EPERM, U, 3, 1, "sub", "plain2", "etc"},
      {"rename", "home/user/sock", "home/user/sock2", kSh},
      {"rename", "etc/NetworkManager/NetworkManager.conf", "etc/NetworkManager/old.conf", "NetworkManager"},

      // Directory removal and creation.
      {"rmdir", Below(8, "dir"), "", kSh, false, EPERM, U, 4, 1, "g", "dir", "f"},
      {"rmdir", Below(9, "dir"), "", kSh},
      {"rmdir", "home/user/www", "", kSh, false, EPERM, U, 4, 1, "user", "www", "home"},
      {"rmdir", "etc/sub/tmp", "", kSh, false, 0, T, 4, 1, "sub", "tmp", "etc"},
      {"rmdir", "etc/sub/plain", "", "editor", false, 0, T, 4, 1, "sub", "plain", "etc"},
      {"rmdir", "etc/sub/plain", "", kSh, false, EPERM, U, 4, 1, "sub", "plain", "etc"},
      {"mkdir", Below(7, "new"), "", kSh, false, EPERM, U, 5, 1, "f", "new", "e"},
      {"mkdir", Below(8, "new"), "", kSh},
      {"mkdir", "home/user/www2", "", kSh},
      {"mkdir", "home/www", "", kSh, false, EPERM, U, 5, 1, "home", "www", "/"},
      {"mkdir", "etc/NetworkManager/new", "", "NetworkManager", false, EPERM, U, 5, 1, "NetworkManager", "new", "etc"},
      {"rmdir", "etc/NetworkManager/old", "", "NetworkManager"},
      {"rmdir", "etc/NetworkManager/old", "", kSh, false, EPERM, U, 4, 1, "NetworkManager", "old", "etc"},
      {"mkdir", "etc/tmp/new", "", kSh, false, 0, T, 5, 1, "tmp", "new", "etc"},

      // Owner-execute bit, anywhere.
      {"chmod", "home/user/tool", "0644", kSh, false, EPERM, U, 6, 0, "user", "tool", "home"},
      {"chmod", "home/user/plain", "0755", kSh, false, EPERM, U, 6, 0, "user", "plain", "home"},
      {"chmod", "home/user/tool", "0700", kSh},
      {"chmod", "home/user/plain", "0600", kSh},
      {"chmod", "home/user/sock", "0644", kSh},
      {"chmod", "etc/NetworkManager/NetworkManager.conf", "0755", "NetworkManager"},
      {"chmod", "etc/NetworkManager/NetworkManager.conf", "0755", "editor", false, EPERM, U, 6, 0, "NetworkManager", "NetworkManager.conf", "etc"},
  };
  return ops;
}

TEST_F(FileProbes, OperationsArmed) {
  // A fatal assertion inside Run ends only that row; the loop goes on with the next one, on a new
  // tree.
  for (const Op& op : Table()) Run(op, true);
}

TEST_F(FileProbes, DisarmedNothingIsRefusedOrRecorded) {
  for (const Op& op : Table())
    if (op.err == EPERM || op.map != Map::None) Run(op, false);
}

TEST_F(FileProbes, CreateThenDenyLeavesTheEmptyFile) {
  // The file is created before the open is refused, so the caller gets EPERM but the empty file
  // remains. Run leaves the tree mounted, which allows the checks below.
  Run({"create-w", "etc/newfile", "", kSh, false, EPERM, W, 1, 1, "etc", "newfile", "/"}, true);
  EXPECT_TRUE(fs::exists(kRoot + "/etc/newfile"));
  EXPECT_EQ(fs::file_size(kRoot + "/etc/newfile"), 0u);
}

TEST_F(FileProbes, TheAgentPassesItsOpensAndDeletionsButNotChmod) {
  Fresh();
  Samples w(*copy_, MapId::eventswrite), u(*copy_, MapId::events_unlink);
  // From here the test process itself acts, under the pid stored in ownpid. Results and errno
  // values are saved at once, because the next call may overwrite errno, and they are judged only
  // after disarming.
  SetInt(*copy_, MapId::enabled, 1);
  int fd = ::open((kRoot + "/etc/passwd").c_str(), O_WRONLY);
  int openErr = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  // Six levels is still within the depth protected from unlink, so success here shows the
  // exemption and not a path out of reach.
  int unlinkRc = ::unlink((kRoot + "/" + Below(6, "x")).c_str());
  int chmodRc = ::chmod((kRoot + "/home/user/plain").c_str(), 0755);
  int chmodErr = errno;
  // rename exempts nobody: a rename into etc is refused to the agent too.
  int renameRc = ::rename((kRoot + "/root/hosts").c_str(), (kRoot + "/etc/hosts").c_str());
  int renameErr = errno;
  SetInt(*copy_, MapId::enabled, 0);
  EXPECT_EQ(openErr, 0);
  EXPECT_EQ(unlinkRc, 0);
  EXPECT_EQ(chmodRc, -1);
  EXPECT_EQ(chmodErr, EPERM);
  EXPECT_EQ(renameRc, -1);
  EXPECT_EQ(renameErr, EPERM);
  EXPECT_EQ(w.Collect().size(), 0u);
  // One record each for the refused chmod and the refused rename; the exempt deletion leaves none.
  EXPECT_EQ(u.Collect().size(), 2u);
}

TEST_F(FileProbes, ALongExecutableNameIsKeptOnItsFirst24Characters) {
  // The name has 30 characters, and Run expects the record to hold an-executable-name-of-30, its
  // first 24. That is more than the 15 characters of a kernel task name, so the record cannot have
  // taken it from there.
  Run({"open-w", "etc/passwd", "", "an-executable-name-of-30-chars", false, EPERM, W, 1, 1, "etc",
       "passwd", "/"},
      true);
}

// The running kernel's type information with the dentry's inline name moved
// into the union d_shortname, as kernels from 6.14 on lay it out; written to
// `path`. Offsets stay those of the running kernel, so an object relocated
// against it works here only if it reads the new field.
std::string NewLayoutBtf(const std::string& path) {
  // Returns an empty string on success and otherwise the step that failed. The guard frees the
  // parsed copy on each way out; the kernel's own type information is only read.
  std::unique_ptr<btf, decltype(&btf__free)> b(btf__parse("/sys/kernel/btf/vmlinux", nullptr), btf__free);
  if (!b) return "parsing the kernel's BTF failed";
  int dentry = btf__find_by_name_kind(b.get(), "dentry", BTF_KIND_STRUCT);
  if (dentry < 0) return "no struct dentry";
  const btf_type* t = btf__type_by_id(b.get(), dentry);
  int idx = -1;
  __u32 arrayType = 0;
  const btf_member* m = btf_members(t);
  for (int i = 0; i < btf_vlen(t); ++i) {
    if (std::string(btf__name_by_offset(b.get(), m[i].name_off)) == "d_iname") {
      idx = i;
      arrayType = m[i].type;
    }
  }
  if (idx < 0) return "no d_iname in this kernel";
  // The field is added to the type created last, so the two calls must stay together. It reuses
  // the array type of d_iname at offset 0, which puts the new string member exactly over the old
  // bytes. The size, 32, is in bytes.
  int un = btf__add_union(b.get(), "shortname_store", 32);
  if (un < 0 || btf__add_field(b.get(), "string", static_cast<int>(arrayType), 0, 0) < 0)
    return "adding the union failed";
  int nameOff = btf__add_str(b.get(), "d_shortname");
  if (nameOff < 0) return "adding the name failed";
  // Adding types and strings may reallocate the storage, so the earlier member pointer can be
  // stale. The type id and member index remain valid and are used to find the member again.
  btf_member* mm = btf_members(const_cast<btf_type*>(btf__type_by_id(b.get(), dentry)));
  // Only the name and type change. The member's offset is left alone, so a read relocated to
  // d_shortname lands where this kernel really keeps the inline name.
  mm[idx].name_off = static_cast<__u32>(nameOff);
  mm[idx].type = static_cast<__u32>(un);
  __u32 size = 0;
  const void* raw = btf__raw_data(b.get(), &size);
  if (!raw) return "writing the BTF failed";
  // The raw bytes belong to the parsed object, so they are written before it is freed. The
  // temporary stream closes here, which leaves a complete file for the caller to load.
  std::ofstream(path, std::ios::binary).write(static_cast<const char*>(raw), size);
  return {};
}

TEST_F(FileProbes, TheSameObjectReadsTheInlineNameOfTheNewDentryLayout) {
  const std::string btfPath = "/tmp/vmlinux-shortname.btf";
  ASSERT_EQ(NewLayoutBtf(btfPath), "");
  LIBBPF_OPTS(bpf_object_open_opts, opts, .btf_custom_path = btfPath.c_str());
  std::unique_ptr<dorvane_probes, decltype(&dorvane_probes__destroy)> skel(
      dorvane_probes__open_opts(&opts), dorvane_probes__destroy);
  ASSERT_NE(skel, nullptr);
  bpf_program* p = nullptr;
  // Must come before the load. The suite's own copy stays attached but is disarmed through its
  // separate maps, so read_file of this second object is the only probe acting.
  bpf_object__for_each_program(p, skel->obj) bpf_program__set_autoload(p, p == skel->progs.read_file);
  ASSERT_EQ(dorvane_probes__load(skel.get()), 0);
  bpf_link* link = bpf_program__attach_lsm(skel->progs.read_file);
  ASSERT_NE(link, nullptr);
  // Declared after the skeleton's guard and therefore destroyed first, so the link goes before the
  // object it belongs to.
  std::unique_ptr<bpf_link, decltype(&bpf_link__destroy)> linkGuard(link, bpf_link__destroy);
  // The buffer has the map's full value width, with zeros after the name, because an update reads
  // the whole value.
  char etc[HOTDIRS_WIDTH] = "etc";
  int32_t zero = 0, one = 1, self = getpid();
  ASSERT_EQ(bpf_map__update_elem(skel->maps.hotdirs, &zero, sizeof zero, etc, sizeof etc, BPF_ANY), 0);
  // The number of used entries is stored apart from the list itself, so filling the first slot of
  // hotdirs is paired with a count of 1.
  int32_t hotdirsSlot = LIST_HOTDIRS;
  uint32_t hotdirsUsed = 1;
  ASSERT_EQ(bpf_map__update_elem(skel->maps.listlen, &hotdirsSlot, sizeof hotdirsSlot, &hotdirsUsed,
                                 sizeof hotdirsUsed, BPF_ANY),
            0);
  ASSERT_EQ(bpf_map__update_elem(skel->maps.ownpid, &zero, sizeof zero, &self, sizeof self, BPF_ANY), 0);
  Fresh();
  std::vector<std::vector<unsigned char>> got;
  perf_buffer* pb = perf_buffer__new(bpf_map__fd(skel->maps.eventswrite), 8,
                        [](void* ctx, int, void* data, __u32 size) {
                          auto* b = static_cast<unsigned char*>(data);
                          static_cast<std::vector<std::vector<unsigned char>>*>(ctx)->emplace_back(b, b + size);
                        },
                        nullptr, &got, nullptr);
  ASSERT_NE(pb, nullptr);
  // Armed last, once the list, ownpid, the tree and the reader are in place. The helper may still
  // be copied after this, since only read_file is loaded and it exempts this process.
  ASSERT_EQ(bpf_map__update_elem(skel->maps.enabled, &zero, sizeof zero, &one, sizeof one, BPF_ANY), 0);
  int rc = RunWait({As(kSh), "open-w", kRoot + "/etc/passwd"});
  ASSERT_EQ(bpf_map__update_elem(skel->maps.enabled, &zero, sizeof zero, &zero, sizeof zero, BPF_ANY), 0);
  // At most about 300 ms in all. The reader is freed before the checks, so a failed assertion
  // cannot leak it.
  for (int i = 0; i < 6; ++i) perf_buffer__poll(pb, 50);
  perf_buffer__free(pb);
  // The refusal shows that etc was matched through the renamed field, and the record shows that
  // the names were copied through it. All three names are short enough to be stored inline.
  EXPECT_EQ(rc, EPERM);
  ASSERT_EQ(got.size(), 1u);
  bpfEventopen ev{};
  ASSERT_EQ(Decode(got[0].data(), got[0].size(), ev).error, "");
  EXPECT_EQ(FieldText(ev.pwd), "etc");
  EXPECT_EQ(FieldText(ev.file), "passwd");
  EXPECT_EQ(FieldText(ev.parpwd), "/");
}

}  // namespace
}  // namespace dorvane::test
