// The connection rows and incidents the network monitors build from records.
#include "monitors/netmon.h"

#include <gtest/gtest.h>

#include <cstring>

namespace dorvane {
namespace {

// Address and port are given as bytes in memory order, so the records are the same on any host
// byte order. The copies take 4 and 2 bytes whatever the lists hold, so a caller must supply at
// least that many.
bpfEventnet NetEvent(std::initializer_list<unsigned char> addr, std::initializer_list<unsigned char> port,
                     const char* comm, int pid, int type) {
  bpfEventnet ev{};
  std::memcpy(&ev.daddr, std::data(addr), 4);
  std::memcpy(&ev.dport, std::data(port), 2);
  // strncpy fills the rest of the field with NULs, which the tests on the whole 16 bytes depend
  // on.
  std::strncpy(ev.comm, comm, sizeof ev.comm);
  ev.pid = pid;
  ev.type = type;
  return ev;
}

TEST(NetMessage, FieldsFromTheRecordBytes) {
  struct Case {
    std::initializer_list<unsigned char> addr, port;
    int type;
    const char *wantAddr, *wantPort, *wantProto;
  } cases[] = {
      {{10, 0, 0, 5}, {0x01, 0xBB}, 1, "10.0.0.5", "443", "TCP"},
      {{127, 0, 0, 1}, {0x00, 0x35}, 2, "127.0.0.1", "53", "UDP"},
      {{255, 255, 255, 255}, {0xFF, 0xFF}, 2, "255.255.255.255", "65535", "UDP"},
      {{0, 0, 0, 0}, {0x00, 0x00}, 1, "0.0.0.0", "0", "TCP"},
      // Port 3306 lies as 0x0C, 0xEA: read most significant byte first.
      {{192, 168, 1, 20}, {0x0C, 0xEA}, 1, "192.168.1.20", "3306", "TCP"},
      {{1, 2, 3, 4}, {0x00, 0x50}, 0, "1.2.3.4", "80", ""},
      {{1, 2, 3, 4}, {0x00, 0x50}, 7, "1.2.3.4", "80", ""},
  };
  // The port is the first byte times 256 plus the second: 0x01, 0xBB gives 1 * 256 + 187 = 443.
  // Types other than 1 and 2 still yield a row, with an empty protocol.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantAddr);
    // The second argument is the agent's own pid. 1 differs from the record's 4242, so the row is
    // not dropped.
    auto m = NetMessage(NetEvent(c.addr, c.port, "curl", 4242, c.type), 1);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->remoteaddr, c.wantAddr);
    EXPECT_EQ(m->remoteport, c.wantPort);
    EXPECT_EQ(m->protocol, c.wantProto);
  }
}

TEST(NetMessage, CommandKeepsAllSixteenBytes) {
  auto m = NetMessage(NetEvent({1, 1, 1, 1}, {0, 80}, "curl", 10, 1), 1);
  ASSERT_TRUE(m.has_value());
  // The explicit length is needed: without it the string would end at the first NUL and hold 4
  // characters instead of 4 + 12.
  EXPECT_EQ(m->command, std::string("curl\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  // A full 16-byte field without NUL is taken whole too.
  bpfEventnet ev = NetEvent({1, 1, 1, 1}, {0, 80}, "", 10, 1);
  std::memcpy(ev.comm, "abcdefghijklmnop", 16);
  EXPECT_EQ(NetMessage(ev, 1)->command, "abcdefghijklmnop");
}

TEST(NetMessage, TheAgentsOwnConnectionsAreDropped) {
  // Both records have the same address, port and name, and only the pid differs, so it is the pid
  // and not the name that decides.
  EXPECT_FALSE(NetMessage(NetEvent({127, 0, 0, 1}, {0x46, 0xA0}, "Dorvane", 777, 1), 777).has_value());
  EXPECT_TRUE(NetMessage(NetEvent({127, 0, 0, 1}, {0x46, 0xA0}, "Dorvane", 778, 1), 777).has_value());
}

TEST(DbIncident, FromTheRecord) {
  bpfEventdb ev{};
  std::strcpy(ev.comm, "mariadb");
  std::strcpy(ev.parcomm, "bash");
  std::strcpy(ev.socket, "/var/lib/mysql/mysql.sock");
  ev.pid = 901;
  ev.ppid = -1;
  ev.id = 1000;
  MessageIncident m = DbIncident(ev, "not available");
  // The name is not cut at its NUL: 7 letters and 43 NULs make up the 50 bytes.
  EXPECT_EQ(m.command, std::string("mariadb") + std::string(43, '\0'));
  EXPECT_EQ(m.command.size(), 50u);
  // The record does hold a parent name, "bash", but the incident leaves the parent command empty.
  EXPECT_EQ(m.parcommand, "");
  EXPECT_EQ(m.pid, "901");
  EXPECT_EQ(m.parpid, "-1");
  // The user name is the second argument as given, and the record's id 1000 does not show up in
  // it.
  EXPECT_EQ(m.username, "not available");
  EXPECT_EQ(m.itext, "DB Access attempt");
  // The socket path set above must not turn up in any of these fields either.
  for (const std::string* f : {&m.integrity, &m.audit, &m.preload, &m.modulepath, &m.modulestring,
                               &m.dirfile, &m.filetouched, &m.libloaded, &m.binstring}) {
    EXPECT_EQ(*f, "");
  }
}

}  // namespace
}  // namespace dorvane
