// The start table: which tasks a configuration starts, in which order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/start.h"
#include "common/config.h"

namespace dorvane {
namespace {

// The process id and the static counter give each call its own path, so tests in one run or in
// parallel runs don't overwrite each other's files. The stream is a temporary that closes at the
// end of its statement, so the text is on disk before the path is returned.
std::string WriteTemp(const std::string& text) {
  static int n = 0;
  auto path = std::filesystem::temp_directory_path() /
              ("start_test_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + ".ini");
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

TEST(StartTable, SwitchesSelectTasksInStartOrder) {
  using V = std::vector<std::string>;
  ConfigGlobal none;
  // Three tasks start with no switch set, so every later list contains them.
  EXPECT_EQ(WantedTasks(none), (V{"DontKill", "TCPUDPLog", "Mensajero"}));

  ConfigGlobal bpf = ReadConfigFrom(WriteTemp("bpfprotection=1\n")).value;
  // One key adds two tasks here, because bpfprotection fills both the BPF and the database switch.
  EXPECT_EQ(WantedTasks(bpf), (V{"DontKill", "TCPUDPLog", "Mensajero", "DBAccess", "DontBPF"}));

  ConfigGlobal bpfYes = ReadConfigFrom(WriteTemp("bpfprotection=yes\n")).value;
  EXPECT_EQ(WantedTasks(bpfYes), (V{"DontKill", "TCPUDPLog", "Mensajero"}));

  ConfigGlobal all = ReadConfigFrom(WriteTemp(
      "execprotection=1\nkernelprotection=1\ndeletefileprotection=1\nwritefileprotection=1\n"
      "dllprotection=1\nptraceprotection=1\nmountprotection=1\nbpfprotection=1\n")).value;
  EXPECT_EQ(WantedTasks(all), (V{"WriteFile", "ExecInv", "DontKill", "KernelMonit", "Unlink",
                                 "TCPUDPLog", "DlOpenwatch", "Ptracewatch", "Mensajero",
                                 "DontMOUNT", "DBAccess", "DontBPF"}));
}

}  // namespace
}  // namespace dorvane
