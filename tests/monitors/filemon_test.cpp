// The incidents the file monitors file, from a record and the snapshot taken
// of the acting process.
#include "monitors/filemon.h"

#include <gtest/gtest.h>

namespace dorvane {
namespace {

// Clears the whole field before copying, so a second Put over a longer value leaves no tail of the
// old one. Text shorter than N ends in a NUL; text of N bytes or more is cut to N and leaves no
// terminator, which the last test depends on.
template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

// Starts from a zeroed record and varies only the type. The ids 700 and 812 are repeated in the
// snapshots below, so a change here must be made there too.
bpfEventopen Record(int type) {
  bpfEventopen ev{};
  Put(ev.pwd, "etc");
  Put(ev.comm, "vim.basic");
  Put(ev.file, "passwd");
  Put(ev.parpwd, "/");
  ev.ppid = 700;
  ev.pid = 812;
  ev.type = type;
  ev.action = 1;
  return ev;
}

// Types 2 to 6 each have their own text; 1 and 7 sit just outside that range and, like 0 and -1,
// must get the general one.
TEST(UnlinkItext, EveryOperationTypeAndTheRest) {
  struct {
    int type;
    const char* itext;
  } cases[] = {
      {2, "Critical File Delete attempt"},      {3, "Critical File Rename attempt"},
      {4, "Critical Directory Delete attempt"}, {5, "Critical Directory Mkdir attempt"},
      {6, "Critical File chmod"},               {1, "Delete attempt"},
      {0, "Delete attempt"},                    {7, "Delete attempt"},
      {-1, "Delete attempt"},
  };
  for (const auto& c : cases) EXPECT_STREQ(UnlinkItext(c.type), c.itext) << c.type;
}

// The live snapshot's full path must win over the record's bare "vim.basic".
TEST(FileIncident, LiveProcessAndExitedProcess) {
  bpfEventopen ev = Record(3);
  FileActInfo live{{"/usr/bin/vim.basic", "/usr/bin/bash", 812, 700, "alice"}, "passwd", "etc"};
  MessageIncident m = FileIncident(ev, live, UnlinkItext(ev.type));
  EXPECT_EQ(m.command, "/usr/bin/vim.basic");
  EXPECT_EQ(m.parcommand, "/usr/bin/bash");
  EXPECT_EQ(m.pid, "812");
  EXPECT_EQ(m.parpid, "700");
  EXPECT_EQ(m.username, "alice");
  EXPECT_EQ(m.itext, "Critical File Rename attempt");
  EXPECT_EQ(m.dirfile, "etc");
  EXPECT_EQ(m.filetouched, "passwd");
  for (const std::string* f : {&m.integrity, &m.audit, &m.preload, &m.modulepath, &m.modulestring,
                               &m.libloaded, &m.binstring})
    EXPECT_EQ(*f, "");

  // Gone before the snapshot: the record's executable name and ids stand.
  FileActInfo gone{{"", "", 812, 700, ""}, "passwd", "etc"};
  // The record is still type 3, yet the text passed in must come through unchanged: FileIncident
  // does not derive it from the type.
  MessageIncident g = FileIncident(ev, gone, "Critical file attempt");
  EXPECT_EQ(g.command, "vim.basic");
  EXPECT_EQ(g.parcommand, "");
  EXPECT_EQ(g.username, "");
  EXPECT_EQ(g.pid, "812");
  EXPECT_EQ(g.parpid, "700");
  EXPECT_EQ(g.itext, "Critical file attempt");
  EXPECT_EQ(g.dirfile, "etc");
  EXPECT_EQ(g.filetouched, "passwd");
}

TEST(FileIncident, NamesAsTheProbeReportedThem) {
  // 25-byte fields without a NUL give all 25 bytes; an executable name of 24
  // characters is what the probe keeps of a longer one.
  bpfEventopen ev = Record(2);
  Put(ev.comm, "abcdefghijklmnopqrstuvwx");
  // Put cuts the 40 characters to the field's 25, so B2S must stop at the field's end without
  // finding a NUL.
  Put(ev.file, std::string(40, 'f'));
  Put(ev.pwd, std::string(25, 'd'));
  FileActInfo gone{{"", "", ev.pid, ev.ppid, ""}, B2S(ev.file), B2S(ev.pwd)};
  MessageIncident m = FileIncident(ev, gone, UnlinkItext(ev.type));
  EXPECT_EQ(m.command, "abcdefghijklmnopqrstuvwx");
  EXPECT_EQ(m.filetouched, std::string(25, 'f'));
  EXPECT_EQ(m.dirfile, std::string(25, 'd'));
  EXPECT_EQ(m.itext, "Critical File Delete attempt");
}

}  // namespace
}  // namespace dorvane
