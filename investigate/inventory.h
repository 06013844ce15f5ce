// The installed-files list: every path the package manager says it installed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.h"

namespace dorvane {

// One entry per line of the inventory output, split at every line feed
// without trimming (a final line feed gives a last empty entry). Membership is
// asked on every exec, so lines are also indexed in a hash set; the views
// point into `text`, which never moves.
struct InstalledFiles {
  std::unique_ptr<const std::string> text;
  std::unordered_set<std::string_view> paths;
  size_t lines = 0;  // entries of the list, duplicates included
};

InstalledFiles BuildInstalledFiles(std::string output);
bool IsInstalled(const InstalledFiles& files, std::string_view path);

// The program and arguments of the inventory: rpm when /usr/bin/rpm can be
// stat'ed, otherwise dpkg through bash.
std::vector<std::string> InventoryCommand(bool useRpm);
bool RpmPresent();

// Runs argv (argv[0] looked up in PATH) and returns its standard output.
// A program that cannot start or fails gives whatever it wrote, maybe nothing.
std::string CaptureOutput(const std::vector<std::string>& argv);

// Standard output of a command, and why it did not run to its end: it could
// not be started, or a signal ended it. An exit status other than 0 is not a
// failure: the dpkg pipeline reports any one package it could not list.
// What a command wrote on its standard output, or why it could not run.
using CommandOutput = Result<std::string>;
CommandOutput RunCommand(const std::vector<std::string>& argv);

// Why an inventory run cannot serve as the installed-files list, or "" when
// it can. A list without one path would make every program unowned: armed,
// the agent would kill every program start on the host.
std::string InventoryProblem(const CommandOutput& run);

// The list judged against. The package database changes while the agent
// runs, so the list is replaced whole; a reader takes a snapshot and judges
// against it, never pausing for a rebuild.
struct SharedInstalled {
  std::atomic<std::shared_ptr<const InstalledFiles>> current;
};
// Never null: before the first publication it is an empty list.
std::shared_ptr<const InstalledFiles> Snapshot(const SharedInstalled& shared);
void Publish(SharedInstalled& shared, InstalledFiles files);

// Where the package manager keeps its database: dpkg's status file, or rpm's
// database directory.
std::string PackageDbPath(bool useRpm);

// Identity of the database at a path (a file, or every entry of a
// directory): device, inode, size and modification time. Installing or
// removing a package changes it; a path that cannot be read gives a stamp of
// its own, so that its coming back counts as a change too.
std::string PackageDbStamp(const std::string& path);

// What the supervision loop keeps between passes to follow the database.
struct InventoryWatch {
  std::string dbPath;
  std::function<CommandOutput()> inventory;  // runs the inventory command
  std::string stamp;                         // of the database the list was last built from (or tried)
  bool failureLogged = false;                // one line for a run of failed rebuilds
};

// The first list, published before any monitor starts. Fails with why the
// inventory cannot serve (see InventoryProblem), and the agent then ends:
// a host where nothing is owned cannot be protected by ownership.
Status StartInventory(InventoryWatch& watch, SharedInstalled& shared);

// Rebuilds the list when the database changed since the last build or try,
// and publishes it; a failed rebuild keeps the published list. Returns true
// when a new list was published.
bool RefreshInstalled(InventoryWatch& watch, SharedInstalled& shared);

}  // namespace dorvane
