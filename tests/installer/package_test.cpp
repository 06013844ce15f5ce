// The Debian package, as dpkg sees it and as dpkg installs it. The install
// runs against this machine's own dpkg database seen through an overlay, so
// dependencies are checked for real while nothing of the host changes: the
// database, /usr/lib/systemd/system (where /lib/systemd/system leads), /var/log
// and /run are scratch copies in the tests' private mount namespace.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <map>
#include <regex>
#include <set>

#include "sandbox.h"

namespace {

using namespace installer_test;

// Compared as a whole with the archive listing, so an additional file or directory fails just as a
// missing one does. Paths are spelled as dpkg-deb prints them, with a leading "./" and a slash
// after directories.
const std::map<std::string, std::string> kExpectedContents = {
    {"./", "drwxr-xr-x root/root"},
    {"./lib/", "drwxr-xr-x root/root"},
    {"./lib/systemd/", "drwxr-xr-x root/root"},
    {"./lib/systemd/system/", "drwxr-xr-x root/root"},
    {"./lib/systemd/system/tembra.service", "-rw-r--r-- root/root"},
    {"./opt/", "drwxr-xr-x root/root"},
    {"./opt/dorvane/", "drwxr-xr-x root/root"},
    {"./opt/dorvane/Dorvane", "-rwxr-xr-x root/root"},
    {"./opt/dorvane/dorvane.db", "-rw------- root/root"},
    {"./opt/dorvane/installer", "-rwxr-xr-x root/root"},
    {"./opt/dorvane/securitydb", "-rw------- root/root"},
};

// The list is the program's whole environment, nothing of the caller's is inherited. LANG=C keeps
// messages untranslated, since the tests parse them. argv[0] must be a full path because
// RunProgram starts it without searching PATH.
RunResult Tool(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return RunProgram(argv, env, "/");
}

TEST(Package, HoldsTheFilesWithTheirModesAndTheConffiles) {
  RunResult c = Tool({"/usr/bin/dpkg-deb", "-c", DEB_FILE});
  ASSERT_EQ(c.status, 0) << c.err;
  std::map<std::string, std::string> contents;
  for (const std::string& line : Lines(c.out)) {
    std::istringstream in(line);
    std::string perms, owner, size, date, time, path;
    in >> perms >> owner >> size >> date >> time >> path;
    // Size, date and time are read just to reach the path, and are left out of the comparison
    // because they change from build to build.
    contents[path] = perms + " " + owner;
  }
  EXPECT_EQ(contents, kExpectedContents);

  RunResult conffiles = Tool({"/usr/bin/dpkg-deb", "-I", DEB_FILE, "conffiles"});
  // The exit status needs no check of its own: a failed call would not print this text.
  EXPECT_EQ(conffiles.out, "/opt/dorvane/securitydb\n/opt/dorvane/dorvane.db\n");
  RunResult name = Tool({"/usr/bin/dpkg-deb", "-f", DEB_FILE, "Package"});
  EXPECT_EQ(name.out, "tembra-wardix\n");
}

// Every shared library the two programs load belongs to a package the
// package depends on.
TEST(Package, DependsOnThePackagesOfEveryLibraryItsProgramsLoad) {
  RunResult dep = Tool({"/usr/bin/dpkg-deb", "-f", DEB_FILE, "Depends"});
  ASSERT_EQ(dep.status, 0);
  // "libc6 (>= 2.34), libcurl4 (>= 7.80.0) | libcurl4-gnutls, ..." -> names.
  std::set<std::string> depends;
  std::string field = dep.out;
  // Alternatives are treated like separate dependencies, so a library's owner may appear on either
  // side of a "|".
  for (char& ch : field) {
    if (ch == ',' || ch == '|') ch = '\n';
  }
  for (std::string alt : Lines(field)) {
    alt.erase(0, alt.find_first_not_of(' '));
    // Cuts off a version or an architecture suffix: "libcurl4 (>= 7.80.0)" gives "libcurl4", and
    // "name:any" would give "name".
    depends.insert(alt.substr(0, alt.find_first_of(" :")));
  }
  ASSERT_FALSE(depends.empty()) << dep.out;
  for (const char* program : {"Dorvane", "installer"}) {
    const std::string file = std::string(DELIVERED_DIR) + "/" + program;
    // Where the loader finds each library, and which ones the program names
    // itself (the others are its libraries' own business).
    RunResult ldd = Tool({"/usr/bin/ldd", file});
    RunResult dyn = Tool({"/usr/bin/readelf", "-d", file});
    ASSERT_EQ(ldd.status, 0) << ldd.err;
    ASSERT_EQ(dyn.status, 0) << dyn.err;
    std::map<std::string, fs::path> found;
    // Matches lines such as "libc.so.6 => /lib/... (0x...)". A library reported as "not found" has
    // no path after the arrow, so it stays out of the map and fails the lookup below.
    std::regex lib(R"((\S+) => (/\S+))");
    for (auto it = std::sregex_iterator(ldd.out.begin(), ldd.out.end(), lib);
         it != std::sregex_iterator(); ++it) {
      found[(*it)[1]] = (*it)[2].str();
    }
    std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    // Counts the matches, so that a pattern that stops fitting the readelf output cannot let the
    // loop pass without checking anything.
    int libs = 0;
    for (auto it = std::sregex_iterator(dyn.out.begin(), dyn.out.end(), needed);
         it != std::sregex_iterator(); ++it, ++libs) {
      const std::string soname = (*it)[1];
      ASSERT_TRUE(found.count(soname)) << soname << " not found by the loader";
      // Follows the soname's symbolic link to the real file and resolves a linked /lib, giving one
      // definite path to ask dpkg about.
      const fs::path path = fs::canonical(found[soname]);
      // dpkg knows a library by the path its package ships, on either side
      // of the /usr merge.
      std::string owner;
      // For /usr/lib/x/libc.so.6 the second candidate is /lib/x/libc.so.6, the form dpkg keeps if
      // the package ships the file there.
      for (const fs::path& candidate : {path, fs::path("/") / path.lexically_relative("/usr")}) {
        RunResult q = Tool({"/usr/bin/dpkg-query", "-S", candidate.string()});
        if (q.status == 0) {
          // The answer looks like "libc6:amd64: /path"; cutting at the first colon or comma leaves
          // "libc6", the form the names in depends have.
          owner = q.out.substr(0, q.out.find_first_of(":,"));
          break;
        }
      }
      ASSERT_FALSE(owner.empty()) << "no package owns " << path;
      EXPECT_TRUE(depends.count(owner)) << program << " needs " << soname << " of " << owner
                                        << ", not in Depends: " << dep.out;
    }
    EXPECT_GE(libs, 4) << dyn.out;
  }
}

// Relies on the private mount namespace and the scratch /opt that the sandbox environment sets up
// before the first test.
class PackageInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path scratch = "/opt/.package-test";
    // Clears what an earlier test wrote through its overlays, so each test starts from the host's
    // own database and units.
    fs::remove_all(scratch);
    Overlay("/var/lib/dpkg", scratch / "dpkg");
    Overlay("/usr/lib/systemd/system", scratch / "units");
    MountTmpfs("/var/log");
    // Recorded after the mount has succeeded, so that TearDown unmounts just what is really
    // mounted, even if SetUp throws halfway.
    mounts.push_back("/var/log");
    MountTmpfs("/run");
    mounts.push_back("/run");
    // systemd counts as running where this directory exists.
    fs::create_directories("/run/systemd/system");
    // Configuration files left by an earlier test would be taken for edited ones and change what
    // the install does.
    fs::remove_all("/opt/dorvane");
  }
  void TearDown() override {
    // Undone in reverse order of mounting. MNT_DETACH lets go of a mount that is still in use
    // instead of failing.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    fs::remove_all("/opt/dorvane");
  }

  // Mounts the target over itself: reads fall through to the host's files, while writes land in
  // "upper". Overlayfs wants "upper" and "work" on the same file system, which holds as both lie
  // in one scratch directory.
  void Overlay(const fs::path& target, const fs::path& scratch) {
    fs::create_directories(scratch / "upper");
    fs::create_directories(scratch / "work");
    const std::string opts = "lowerdir=" + target.string() + ",upperdir=" +
                             (scratch / "upper").string() + ",workdir=" + (scratch / "work").string();
    Must(::mount("overlay", target.c_str(), "overlay", 0, opts.c_str()) == 0,
         "overlay on " + target.string());
    mounts.push_back(target);
  }

  RunResult Dpkg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/dpkg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {systemctl.Path(), "LANG=C", "DEBIAN_FRONTEND=noninteractive"}, "/");
  }

  std::string Status() {
    return Tool({"/usr/bin/dpkg-query", "-W", "-f=${Status}", "tembra-wardix"}).out;
  }

  std::vector<fs::path> mounts;
  // Built anew for each test, so its record of calls starts empty and then grows over all the dpkg
  // runs of that test.
  SystemctlStandIn systemctl;
};

// One sequence of install, reinstall, remove and purge, in which each step starts from the state
// the previous one left. The steps cannot be reordered or run alone.
TEST_F(PackageInstallTest, InstallsWithoutStartingAnythingKeepsConffilesAndRemovesCleanly) {
  RunResult install = Dpkg({"-i", DEB_FILE});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_EQ(Status(), "install ok installed");
  const std::pair<fs::path, int> files[] = {
      {"/opt/dorvane/Dorvane", 0755},     {"/opt/dorvane/installer", 0755},
      {"/opt/dorvane/securitydb", 0600},  {"/opt/dorvane/dorvane.db", 0600},
      {"/lib/systemd/system/tembra.service", 0644}};
  for (const auto& [path, mode] : files) {
    EXPECT_EQ(ModeOf(path), mode) << path;
    // The delivered files lie side by side in one directory, so the file name alone finds the
    // counterpart, for the unit as well.
    EXPECT_EQ(ReadFile(path), ReadFile(fs::path(DELIVERED_DIR) / path.filename())) << path;
  }
  EXPECT_EQ(ModeOf("/opt/dorvane"), 0755);
  const std::vector<std::string> listed = Lines(Tool({"/usr/bin/dpkg", "-L", "tembra-wardix"}).out);
  for (const auto& [path, mode] : files) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), path.string()), listed.end()) << path;
  }
  // Only told to reload: the agent has no key before enrolment.
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"daemon-reload"});

  // The unit as systemd reads it, against the installed program.
  RunResult verify = Tool({"/usr/bin/systemd-analyze", "verify", "/lib/systemd/system/tembra.service"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  // A complaint about the unit can come with exit status 0, so the messages are searched too.
  // Those about other units of the machine do not count.
  EXPECT_EQ(verify.err.find("tembra.service:"), std::string::npos) << verify.err;

  // An enrolled configuration and a used database survive a reinstall.
  WriteFile("/opt/dorvane/securitydb", ReadFile("/opt/dorvane/securitydb") + "key=enrolled\n", 0600);
  // Both configuration files now differ from the packaged ones, which is what makes the reinstall
  // a test of keeping them.
  WriteFile("/opt/dorvane/dorvane.db", ReadFile("/opt/dorvane/dorvane.db") + "rows", 0600);
  const std::string enrolled = ReadFile("/opt/dorvane/securitydb");
  const std::string used = ReadFile("/opt/dorvane/dorvane.db");
  // The package brings the same configuration files as at the first install, so dpkg keeps the
  // edited ones without asking.
  RunResult again = Dpkg({"-i", DEB_FILE});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(ReadFile("/opt/dorvane/securitydb"), enrolled);
  EXPECT_EQ(ReadFile("/opt/dorvane/dorvane.db"), used);

  RunResult remove = Dpkg({"-r", "tembra-wardix"});
  ASSERT_EQ(remove.status, 0) << remove.out << remove.err;
  // Removal leaves the configuration files in place, and dpkg keeps the package on record in this
  // state until the purge.
  EXPECT_EQ(Status(), "deinstall ok config-files");
  for (const char* gone : {"/opt/dorvane/Dorvane", "/opt/dorvane/installer",
                           "/lib/systemd/system/tembra.service"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_EQ(ReadFile("/opt/dorvane/securitydb"), enrolled);
  EXPECT_EQ(ReadFile("/opt/dorvane/dorvane.db"), used);

  RunResult purge = Dpkg({"-P", "tembra-wardix"});
  ASSERT_EQ(purge.status, 0) << purge.out << purge.err;
  // The directory can disappear only when nothing is left in it, so this also covers both
  // configuration files.
  EXPECT_FALSE(fs::exists("/opt/dorvane"));
  EXPECT_NE(Tool({"/usr/bin/dpkg-query", "-W", "tembra-wardix"}).status, 0);
  // Looks at the record of all four steps, so a start, stop or enable in any of them would fail
  // here.
  for (const std::string& call : systemctl.Calls()) EXPECT_EQ(call, "daemon-reload");
  EXPECT_GE(systemctl.Calls().size(), 4u);  // install, reinstall, remove, purge
}

}  // namespace
