// What the kernel, ptrace and dlopen monitors file for each report.
#include "monitors/kernelmon.h"

#include <gtest/gtest.h>

#include <cstring>

namespace dorvane {
namespace {

// Counts the calls to FakeModuleCheck, so a test can tell which events trigger the check. It
// outlives a single test, so a test that reads it must set it to 0 first.
int modulesTested = 0;
ForensicInfo FakeModuleCheck(int32_t pid, const std::string& name) {
  ++modulesTested;
  // The pid and name handed in come back in the result, which lets a test see that both were
  // passed on: "evil.ko" returns as "/root/evil.ko". The parent pid 77 equals the event's ppid, so
  // a parpid check passes whichever of the two was used.
  return {{"/usr/sbin/insmod", "/bin/bash", pid, 77, "root"}, "QUJD", "/root/" + name};
}

bpfEventkernel KernelEvent(int wich, const std::string& comm) {
  bpfEventkernel ev{};
  ev.pid = 4242;
  ev.ppid = 77;
  ev.wich = wich;
  // The copy is cut at the array's size and adds no terminator. A shorter name is still ended,
  // because the event was zeroed above, but a name that fills the array has no NUL at all.
  std::memcpy(ev.comm, comm.data(), std::min(comm.size(), sizeof ev.comm));
  return ev;
}

TEST(KernelMonit, EventsByWich) {
  modulesTested = 0;
  KernelOutcome mod = HandleKernelEvent(KernelEvent(1, "evil.ko"), FakeModuleCheck);
  ASSERT_TRUE(mod.send);
  const MessageIncident& m = mod.incident;
  EXPECT_EQ(m.itext, "Kernel module insert attempt");
  EXPECT_EQ(m.command, "/usr/sbin/insmod");
  EXPECT_EQ(m.parcommand, "/bin/bash");
  EXPECT_EQ(m.pid, "4242");
  EXPECT_EQ(m.parpid, "77");
  EXPECT_EQ(m.username, "root");
  EXPECT_EQ(m.modulepath, "/root/evil.ko");
  EXPECT_EQ(m.modulestring, "QUJD");
  // The joined text is empty only if each of the seven fields is, so one check covers them all.
  EXPECT_EQ(m.integrity + m.audit + m.preload + m.dirfile + m.filetouched + m.libloaded + m.binstring, "");

  // The kernel has killed the caller: the event alone is the incident, and
  // its command is the executable's name, not a path.
  KernelOutcome cred = HandleKernelEvent(KernelEvent(2, "exploit"), FakeModuleCheck);
  ASSERT_TRUE(cred.send);
  EXPECT_EQ(cred.incident.itext, "Kernel Privilege Escalation Attempt");
  EXPECT_EQ(cred.incident.command, "exploit");
  EXPECT_EQ(cred.incident.pid, "4242");
  EXPECT_EQ(cred.incident.parpid, "77");
  EXPECT_EQ(cred.incident.parcommand + cred.incident.username + cred.incident.modulepath +
                cred.incident.modulestring,
            "");

  // Values on either side of the handled 1 and 2 file nothing. These two calls also count towards
  // the check below: after four events the module check has run once.
  EXPECT_FALSE(HandleKernelEvent(KernelEvent(3, "x"), FakeModuleCheck).send);
  EXPECT_FALSE(HandleKernelEvent(KernelEvent(0, "x"), FakeModuleCheck).send);
  EXPECT_EQ(modulesTested, 1);  // only Wich 1 looks at the process
}

TEST(KernelMonit, FileNameWithoutNulUsesAll256Bytes) {
  std::string name(256, 'm');
  auto check = [](int32_t pid, const std::string& n) {
    return ForensicInfo{{"", "", pid, 0, "not available"}, "", "/" + n};
  };
  // All 256 bytes are 'm', so no NUL marks the end and the reader has to stop at the array's size.
  // Stopping early or running on into a neighbouring field would change the path, which must be
  // "/" plus exactly 256 letters.
  KernelOutcome out = HandleKernelEvent(KernelEvent(1, name), check);
  EXPECT_EQ(out.incident.modulepath, "/" + name);
}

TEST(Ptracewatch, IncidentFromTheCheck) {
  MessageIncident m = PtraceIncident({{"/usr/bin/gdb", "/bin/bash", 10, 9, "alice"}, "", ""});
  EXPECT_EQ(m.itext, "Ptrace Attempt");
  EXPECT_EQ(m.command, "/usr/bin/gdb");
  EXPECT_EQ(m.parcommand, "/bin/bash");
  EXPECT_EQ(m.pid, "10");
  EXPECT_EQ(m.parpid, "9");
  EXPECT_EQ(m.username, "alice");
  // A vanished tracer is still reported.
  MessageIncident gone = PtraceIncident({{"", "", 10, 0, "not available"}, "", ""});
  EXPECT_EQ(gone.pid, "10");
  // A parent pid of 0 is written as the text "0", while the unknown paths stay empty.
  EXPECT_EQ(gone.parpid, "0");
  EXPECT_EQ(gone.command, "");
}

TEST(DlOpenwatch, IncidentCarriesVerdictAndLibraryText) {
  // The copy "TElC" is deliberately not empty, otherwise the binstring check at the end would
  // prove nothing.
  LibInfo l{{"/usr/bin/python3", "/bin/bash", 31, 30, "www-data"}, "TElC", "badmd5", "/tmp/x.so"};
  MessageIncident m = DlopenIncident(l);
  EXPECT_EQ(m.itext, "Dlopen attempt");
  EXPECT_EQ(m.integrity, "badmd5");
  EXPECT_EQ(m.libloaded, "/tmp/x.so");
  EXPECT_EQ(m.command, "/usr/bin/python3");
  EXPECT_EQ(m.parcommand, "/bin/bash");
  EXPECT_EQ(m.pid, "31");
  EXPECT_EQ(m.parpid, "30");
  EXPECT_EQ(m.username, "www-data");
  EXPECT_EQ(m.binstring, "");  // the library's copy is not part of the incident
}

}  // namespace
}  // namespace dorvane
