// The installed-files list: every path the package manager says it installed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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

}  // namespace dorvane
