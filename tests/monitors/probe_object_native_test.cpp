// On the build machine's own kernel the probe programs may not load (no BPF
// LSM, no fentry), but every CO-RE relocation against its type information
// must resolve: a field that moved would otherwise only show on a real host.
#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "dorvane_probes.skel.h"

namespace {

std::string* gLog = nullptr;

int Capture(enum libbpf_print_level, const char* fmt, va_list ap) {
  char buf[2048];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (gLog) gLog->append(buf);
  return n;
}

TEST(ProbeObjectNative, EveryCoreRelocationResolvesOnThisKernel) {
  std::string log;
  gLog = &log;
  libbpf_print_fn_t old = libbpf_set_print(Capture);
  dorvane_probes* skel = dorvane_probes__open();
  ASSERT_NE(skel, nullptr);
  int err = dorvane_probes__load(skel);
  libbpf_set_print(old);
  gLog = nullptr;
  dorvane_probes__destroy(skel);

  // The relocations were looked at (the check below is not vacuous) ...
  EXPECT_NE(log.find("prog 'task_kill': relo #"), std::string::npos) << log;
  EXPECT_NE(log.find("prog 'kernel_cred': relo #"), std::string::npos) << log;
  // ... and none failed, except those of a kernel-version flavour (a type
  // named "x___flavour") that does not apply to this kernel: the program
  // guards them with bpf_core_field_exists and never runs them.
  for (const char* bad : {"failed to resolve CO-RE", "invalid CO-RE relocation"}) {
    EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
  }
  std::map<std::string, std::string> described;  // "prog 'p': relo #n" -> its first line
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.find(": ", line.find("relo #"));
    if (line.find("relo #") == std::string::npos || colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    described.emplace(key, line);
    if (line.find("no matching targets found") != std::string::npos) {
      EXPECT_NE(described[key].find("___"), std::string::npos) << "unresolved: " << described[key];
    }
  }
  if (err) {
    // Only the program load itself may be refused here.
    EXPECT_NE(log.find("BPF program load failed"), std::string::npos) << log;
  }
}

}  // namespace
