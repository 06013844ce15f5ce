// The incidents the self-protection monitors file, from an event and the
// snapshot taken of its process.
#include "monitors/selfprotect.h"

#include <gtest/gtest.h>

namespace dorvane {
namespace {

bpfEvent Event(const char* commcito, int pid, int ppid) {
  bpfEvent ev{};
  // The event starts zeroed and strncpy pads with NULs, but a name as long as the field would be
  // left without a terminator.
  std::strncpy(ev.commcito, commcito, sizeof ev.commcito);
  std::strcpy(ev.comm, "bash");
  ev.pid = pid;
  ev.ppid = ppid;
  return ev;
}

// Checks the fields that stay empty in both kinds of incident. The touched file is left to the
// caller, since a kill incident puts the target's name there and an attempt incident leaves it
// empty.
void ExpectEmptyExcept(const MessageIncident& m) {
  EXPECT_EQ(m.integrity, "");
  EXPECT_EQ(m.audit, "");
  EXPECT_EQ(m.preload, "");
  EXPECT_EQ(m.modulepath, "");
  EXPECT_EQ(m.modulestring, "");
  EXPECT_EQ(m.dirfile, "");
  EXPECT_EQ(m.libloaded, "");
  EXPECT_EQ(m.binstring, "");
}

TEST(KillIncident, LiveAndVanishedSenders) {
  ProcInfo live;
  live.process.exe = live.process.parexe = "/usr/bin/bash";
  live.process.pid = live.process.parpid = 812;
  live.process.username = "root";
  // The event's ppid is 0 and the snapshot's is 812. The expected "812" shows that a kill incident
  // takes the parent pid from the snapshot.
  MessageIncident m = KillIncident(Event("sshd", 812, 0), live);
  EXPECT_EQ(m.command, "/usr/bin/bash");
  EXPECT_EQ(m.parcommand, "/usr/bin/bash");
  EXPECT_EQ(m.pid, "812");
  EXPECT_EQ(m.parpid, "812");
  EXPECT_EQ(m.username, "root");
  EXPECT_EQ(m.itext, "Protected process kill attempt");
  EXPECT_EQ(m.filetouched, "sshd");
  ExpectEmptyExcept(m);

  MessageIncident gone = KillIncident(Event("sshd", 812, 0), ProcInfo{});
  EXPECT_EQ(gone.command, "");
  EXPECT_EQ(gone.parcommand, "");
  EXPECT_EQ(gone.username, "");
  // The event still says 812, but the ids come from the empty snapshot and read "0". Only the
  // target's name, taken from the event, survives. AttemptIncident does the reverse and keeps the
  // event's ids.
  EXPECT_EQ(gone.pid, "0");
  EXPECT_EQ(gone.parpid, "0");
  EXPECT_EQ(gone.filetouched, "sshd");
}

TEST(AttemptIncident, EventIdsStandAndTheProbeNameFillsIn) {
  ProcInfo snap;
  snap.process.exe = "/usr/local/bin/loader";
  snap.process.parexe = "/usr/bin/bash";
  snap.process.pid = 1;  // what /proc said differs from the event: the event wins
  snap.process.parpid = 2;
  snap.process.username = "alice";
  MessageIncident m = AttemptIncident(Event("loader", 4000, 3999), snap, "BPF attempt");
  EXPECT_EQ(m.command, "/usr/local/bin/loader");
  EXPECT_EQ(m.parcommand, "/usr/bin/bash");
  EXPECT_EQ(m.pid, "4000");
  EXPECT_EQ(m.parpid, "3999");
  EXPECT_EQ(m.username, "alice");
  EXPECT_EQ(m.itext, "BPF attempt");
  // With a path in the snapshot, the event's own name "loader" is not used, not even here.
  EXPECT_EQ(m.filetouched, "");
  ExpectEmptyExcept(m);

  // The caller has gone: the executable name the probe read stands in.
  MessageIncident gone = AttemptIncident(Event("a-name-of-twenty-four-ch", -5, 7), ProcInfo{}, "MOUNT attempt");
  EXPECT_EQ(gone.command, "a-name-of-twenty-four-ch");
  EXPECT_EQ(gone.parcommand, "");
  EXPECT_EQ(gone.username, "");
  // Ids are written as signed numbers, so -5 keeps its sign.
  EXPECT_EQ(gone.pid, "-5");
  EXPECT_EQ(gone.parpid, "7");
  EXPECT_EQ(gone.itext, "MOUNT attempt");
}

}  // namespace
}  // namespace dorvane
