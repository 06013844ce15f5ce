// The installed-files list follows the package database while the agent runs:
// start-up refuses an inventory that lists nothing, a change of the database
// publishes a new list, and a failed rebuild keeps the old one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "investigate/inventory.h"

namespace dorvane {
namespace {

TEST(InventoryProblem, WhatCannotServeAsTheList) {
  struct Case {
    CommandOutput run;
    const char* problem;  // part of the reason; "" when the run serves
  };
  const Case cases[] = {
      {{"/bin/ls\n/usr/bin/ls\n", ""}, ""},
      {{"/bin/ls", ""}, ""},
      {{"", ""}, "listed no file"},
      {{"\n\n\n", ""}, "listed no file"},
      {{"", "bash: No such file or directory"}, "No such file"},
      {{"/bin/ls\n", "ended by signal 9"}, "signal 9"},  // cut off midway
  };
  for (const Case& c : cases) {
    std::string got = InventoryProblem(c.run);
    if (*c.problem) {
      EXPECT_NE(got.find(c.problem), std::string::npos) << c.run.value << " / " << got;
    } else {
      EXPECT_EQ(got, "") << c.run.value;
    }
  }
}

TEST(RunCommand, ReportsWhatDidNotRunToItsEnd) {
  EXPECT_EQ(RunCommand({"bash", "-c", "echo /a; exit 3"}).error, "");  // a status is not a failure
  EXPECT_EQ(RunCommand({"bash", "-c", "echo /a; exit 3"}).value, "/a\n");
  EXPECT_NE(RunCommand({"/nonexistent/program"}).error, "");
  CommandOutput killed = RunCommand({"bash", "-c", "echo /a; kill -9 $$"});
  EXPECT_EQ(killed.error, "ended by signal 9");
}

class InventoryWatchTest : public ::testing::Test {
 protected:
  std::string dir_, status_;
  std::string output_ = "/usr/bin/a\n";
  std::string error_;
  int runs_ = 0;
  InventoryWatch watch_;
  SharedInstalled shared_;

  void SetUp() override {
    char tmpl[] = "/tmp/inventory-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    status_ = dir_ + "/status";
    WriteStatus("Package: a\n");
    watch_.dbPath = status_;
    watch_.inventory = [this] {
      ++runs_;
      return CommandOutput{output_, error_};
    };
  }
  void TearDown() override { (void)std::system(("rm -rf " + dir_).c_str()); }
  // As dpkg does: a new file renamed over the old one.
  void WriteStatus(const std::string& text) {
    std::ofstream(status_ + "-new") << text;
    ASSERT_EQ(std::rename((status_ + "-new").c_str(), status_.c_str()), 0);
  }
  bool Owned(const char* path) { return IsInstalled(*Snapshot(shared_), path); }
};

TEST_F(InventoryWatchTest, EmptyOrFailedInventoryAtStartIsRefused) {
  output_ = "";
  EXPECT_NE(StartInventory(watch_, shared_).error, "");
  output_ = "/usr/bin/a\n";
  error_ = "bash: cannot execute";
  EXPECT_NE(StartInventory(watch_, shared_).error, "");
  EXPECT_EQ(Snapshot(shared_)->lines, 1u);  // nothing published: the empty list
  error_ = "";
  EXPECT_EQ(StartInventory(watch_, shared_).error, "");
  EXPECT_TRUE(Owned("/usr/bin/a"));
}

TEST_F(InventoryWatchTest, RebuiltAfterAChangeAndKeptOnFailure) {
  ASSERT_EQ(StartInventory(watch_, shared_).error, "");
  ASSERT_EQ(runs_, 1);

  // No change: passes cost a stat, not an inventory.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(RefreshInstalled(watch_, shared_));
  EXPECT_FALSE(RefreshInstalled(watch_, shared_));
  EXPECT_EQ(runs_, 1);

  // A package installed: the next pass publishes the new list.
  output_ = "/usr/bin/a\n/usr/bin/b\n";
  WriteStatus("Package: a\n\nPackage: b\n");
  auto before = Snapshot(shared_);
  EXPECT_TRUE(RefreshInstalled(watch_, shared_));
  EXPECT_TRUE(Owned("/usr/bin/b"));
  EXPECT_FALSE(IsInstalled(*before, "/usr/bin/b"));  // a reader's snapshot stays whole
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("package inventory rebuilt after a change of " + status_ + ": 3 entries"),
            std::string::npos)
      << log;

  // Rebuilds that fail keep the list and log once for the whole run of them.
  testing::internal::CaptureStderr();
  output_ = "";
  WriteStatus("Package: a\n\nPackage: b\n\nPackage: c\n");
  EXPECT_FALSE(RefreshInstalled(watch_, shared_));
  EXPECT_FALSE(RefreshInstalled(watch_, shared_));  // unchanged: not retried
  WriteStatus("Package: a\n\nPackage: b\n\nPackage: c\n\nPackage: d\n");
  error_ = "ended by signal 15";
  EXPECT_FALSE(RefreshInstalled(watch_, shared_));
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(runs_, 4);
  EXPECT_TRUE(Owned("/usr/bin/b"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("package inventory failed after a change of " + status_ +
                     ": it listed no file; the previous installed-files list stays in use"),
            std::string::npos)
      << log;

  // The next good rebuild recovers, and a later failure is logged again.
  testing::internal::CaptureStderr();
  error_ = "";
  output_ = "/usr/bin/c\n";
  WriteStatus("Package: c\n");
  EXPECT_TRUE(RefreshInstalled(watch_, shared_));
  EXPECT_TRUE(Owned("/usr/bin/c"));
  EXPECT_FALSE(Owned("/usr/bin/b"));  // removed packages are forgotten too
  output_ = "";
  WriteStatus("Package: e\n");
  EXPECT_FALSE(RefreshInstalled(watch_, shared_));
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("package inventory failed"), std::string::npos) << log;
}

// The stamp sees an in-place write of the same size too (mtime), and a
// database that vanishes and comes back.
TEST_F(InventoryWatchTest, StampFollowsTheDatabase) {
  std::string a = PackageDbStamp(status_);
  EXPECT_EQ(PackageDbStamp(status_), a);
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, status_.c_str(), times, 0), 0);
  std::string b = PackageDbStamp(status_);
  EXPECT_NE(b, a);
  ASSERT_EQ(unlink(status_.c_str()), 0);
  std::string gone = PackageDbStamp(status_);
  EXPECT_NE(gone, b);
  EXPECT_EQ(PackageDbStamp(status_), gone);

  // A directory database: any file in it counts, readers' lock files do not.
  std::string db = dir_ + "/rpm";
  ASSERT_EQ(mkdir(db.c_str(), 0700), 0);
  std::ofstream(db + "/rpmdb.sqlite") << "x";
  std::string d1 = PackageDbStamp(db);
  std::ofstream(db + "/.rpm.lock") << "";
  std::ofstream(db + "/rpmdb.sqlite-shm") << "shared";
  EXPECT_EQ(PackageDbStamp(db), d1);
  std::ofstream(db + "/rpmdb.sqlite", std::ios::app) << "more";
  EXPECT_NE(PackageDbStamp(db), d1);
}

// Judging never waits for a rebuild: readers keep taking snapshots while the
// list is replaced under them.
TEST(SharedInstalled, ReadersSeeWholeListsWhileReplaced) {
  SharedInstalled shared;
  EXPECT_FALSE(IsInstalled(*Snapshot(shared), "/usr/bin/a"));  // before the first list
  Publish(shared, BuildInstalledFiles("/usr/bin/a\n/usr/bin/b0\n"));
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto s = Snapshot(shared);
      if (!IsInstalled(*s, "/usr/bin/a") || s->lines != 3) ++torn;
      ++reads;
    }
  });
  // Replaced until the reader has taken a good number of snapshots among
  // the replacements: on a loaded machine it may not run at all during the
  // first two thousand.
  int last = 0;
  while (last < 2000 || reads.load() < 1000)
    Publish(shared, BuildInstalledFiles("/usr/bin/a\n/usr/bin/b" + std::to_string(++last) + "\n"));
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(IsInstalled(*Snapshot(shared), "/usr/bin/b" + std::to_string(last)));
}

}  // namespace
}  // namespace dorvane
