// The uplink against copies of the prepared database: the console stand-in
// run in-process for what a real console does with the posts, and raw-socket
// consoles for answers no well-behaved server gives.
#include "store/uplink.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/counters.h"
#include "common/hmac.h"
#include "console/server.h"
#include "store/mensajero.h"
#include "tests/console/console_test_util.h"
#include "tests/store/raw_console.h"
#include "tests/store/store_test_util.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using rawconsole::Answer;
using rawconsole::RawConsole;
using rawconsole::Request;
using storetest::Conn;
using storetest::TempDb;
using wardix::RecordKind;

constexpr const char* kAgent = "web-01";
const std::string kKey = "K3y0fTh1sAgent" + std::string(86, 'q');  // 100 characters, like the installer's
constexpr const char* kPin = "pin-uplink";
// A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// The start values are chosen so that a forgotten assignment shows: pendingAfter begins at 1,
// while the tests expect 0.
struct TurnResult {
  CycleEnd end = CycleEnd::Empty;
  int pauses = 0;
  bool freeDuringPause = false;
  uint64_t pendingAfter = 1;
  std::string out, err;
};

// One turn on a semaphore of its own, from the tables' start unless a cursor
// is given; what went to standard output and error is kept.
TurnResult Turn(const UplinkSettings& s, const std::string& apiUrl, const std::string& key = kKey,
                UplinkCursor* cursor = nullptr) {
  // A fresh cursor starts at the top of each table and knows no uuids of earlier posts, so rows
  // that were kept go out under new ones. Tests that need continuity between cycles pass their own
  // cursor.
  StoreSemaphore sem;
  UplinkCursor fresh;
  TurnResult r;
  // The capture covers the whole process, so what an in-process console logs during the turn ends
  // up in err as well.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The pause callback only counts and returns at once, so no test sits through a real pause. It
  // also notes whether anybody held or awaited the semaphore at that moment.
  r.end = UplinkTurn(sem, s, cursor != nullptr ? *cursor : fresh, apiUrl, kAgent, key, [&](CycleEnd) {
    ++r.pauses;
    r.freeDuringPause = Pending(sem) == 0;
  });
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  r.pendingAfter = Pending(sem);
  return r;
}

// Splits at newlines; a last piece without a newline counts as a line, but no empty line follows a
// final newline. "a\nb" and "a\nb\n" both give two lines, and an empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0, nl;
  while ((nl = text.find('\n', pos)) != std::string::npos) {
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (pos < text.size()) lines.push_back(text.substr(pos));
  return lines;
}

std::vector<std::string> Ids(Conn& c, const std::string& table) {
  std::vector<std::string> ids;
  for (auto& r : c.Rows("select id from " + table + " order by id")) ids.push_back(r["id"]);
  return ids;
}

// Gives nearly every field a value of its own, so that two swapped fields show up in a comparison.
// The last character of the tag ends the pid ("a1" gives 48211), so the tag must not be empty.
MessageIncident SampleIncident(const std::string& tag) {
  MessageIncident m;
  m.command = "/usr/bin/" + tag;
  m.parcommand = "/usr/sbin/apache2";
  m.pid = "4821" + tag.substr(tag.size() - 1);
  m.parpid = "4800";
  m.username = "www-data";
  m.integrity = "badmd5";
  m.itext = "Command Execution " + tag;
  m.audit = "LD_AUDIT=/tmp/a.so";
  m.preload = "LD_PRELOAD=/tmp/p.so";
  m.modulepath = "/tmp/m.ko";
  m.modulestring = "bW9kdWxl";
  m.dirfile = "/etc";
  m.filetouched = "passwd";
  m.libloaded = "/tmp/l.so";
  m.binstring = "QkFTRTY0";
  return m;
}

// What the console should hold for a stored incident.
std::map<std::string, std::string> WantIncident(const MessageIncident& m, const std::string& time) {
  // itext travels under the key "name", and preloadstring and auditstring are expected to arrive
  // empty.
  return {{"agent", kAgent},
          {"time", time},
          {"command", m.command},
          {"parcommand", m.parcommand},
          {"preload", m.preload},
          {"audit", m.audit},
          {"pid", m.pid},
          {"parpid", m.parpid},
          {"username", m.username},
          {"preloadstring", ""},
          {"modulestring", m.modulestring},
          {"auditstring", ""},
          {"binstring", m.binstring},
          {"integrity", m.integrity},
          {"modulepath", m.modulepath},
          {"filetouched", m.filetouched},
          {"dirfile", m.dirfile},
          {"libloaded", m.libloaded},
          {"name", m.itext}};
}

// A console record without the parts the console or the post adds.
std::map<std::string, std::string> Content(std::map<std::string, std::string> r) {
  // These three differ from run to run, so they are dropped before a comparison with fixed values.
  r.erase("uuid");
  r.erase("id");
  r.erase("received");
  return r;
}

// Runs a real console inside the test process with the agent already enrolled. Tests put rows into
// db with Store, run a Turn against Url(), and then compare what Received finds at the console
// with what is left in db.
class UplinkWithConsole : public testing::Test {
 protected:
  TempDb db;
  wardix_test::TempDir consoleDir;
  // Declared after consoleDir and therefore destroyed first: the console is gone before its
  // directory is removed.
  std::unique_ptr<wardix::Console> console;
  // Initialised from db.path, so it has to stay declared after db.
  UplinkSettings settings{{db.path, 2000}, 5s, 5s};

  void SetUp() override {
    wardix::Settings s;
    s.db = (consoleDir.path / "console.db").string();
    // Port 0 asks for any free port; the one really in use is read from console->port afterwards.
    s.port = 0;
    s.pin = kPin;
    auto started = wardix::StartConsole(s);
    ASSERT_TRUE(started.ok()) << started.error;
    console = std::move(started.value);
    // Enrolling ties kKey to kAgent at the console; the signatures of later posts are checked
    // against this key.
    httplib::Client c("127.0.0.1", console->port);
    auto res =
        c.Post("/sondas/enroll",
               httplib::Params{{"agent", kAgent}, {"apikey", kKey}, {"pin", kPin}, {"so", "Debian 12"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(console->port); }

  std::vector<std::map<std::string, std::string>> Received(RecordKind kind) {
    // Reads the console's database file over a connection of its own, so the result is what the
    // console has stored and not merely what it answered.
    auto store = wardix::ConnectStore((consoleDir.path / "console.db").string());
    EXPECT_TRUE(store.ok()) << store.error;
    return wardix_test::Rows(store.value.get(), kind);
  }

  void Store(const Message& m, int64_t time) { StoreMessage({db.path, 2000}, m, time); }
};

TEST_F(UplinkWithConsole, EveryRowArrivesWithEveryFieldAndIsDeletedHere) {
  MessageIncident a = SampleIncident("a1"), b = SampleIncident("b2");
  // Quotes, a tab, accented letters, U+2028 and the characters < > & all need care in JSON. They
  // have to come back unchanged after the agent's encoding and the console's decoding.
  a.command = "/bin/sh -c \"echo <x> && cat a&b\"\tÉté \u2028 end";
  b.binstring.assign(2 << 20, 'Q');  // a 2 MiB executable copy goes in one post
  Store(a, 1700000001);
  Store(b, 1700000002);
  Store(MessageCMD{"curl", "bash", "100", "99", "root"}, 1700000003);
  Store(MessageCMD{"wget <url>", "sh", "101", "99", "nobody"}, 1700000004);
  Store(MessageNet{"93.184.216.34", "TCP", "curl", "443"}, 1700000005);
  Store(MessageNet{"10.0.0.1", "", "dig", "53"}, 1700000006);

  TurnResult t = Turn(settings, Url());
  EXPECT_EQ(t.end, CycleEnd::Forwarded);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.pauses, 0) << "every row was accepted: the next cycle follows at once";
  EXPECT_EQ(t.pendingAfter, 0u);

  auto inc = Received(RecordKind::Incident);
  auto cmd = Received(RecordKind::Command);
  auto net = Received(RecordKind::Connection);
  ASSERT_EQ(inc.size(), 2u);
  ASSERT_EQ(cmd.size(), 2u);
  ASSERT_EQ(net.size(), 2u);
  // The time was stored as a number and arrives as its decimal text.
  EXPECT_EQ(Content(inc[0]), WantIncident(a, "1700000001"));
  EXPECT_EQ(Content(inc[1]), WantIncident(b, "1700000002"));
  EXPECT_EQ(Content(cmd[1]), (std::map<std::string, std::string>{{"agent", kAgent},
                                                                 {"time", "1700000004"},
                                                                 {"command", "wget <url>"},
                                                                 {"parcommand", "sh"},
                                                                 {"pid", "101"},
                                                                 {"parpid", "99"},
                                                                 {"username", "nobody"}}));
  EXPECT_EQ(Content(net[0]), (std::map<std::string, std::string>{{"agent", kAgent},
                                                                 {"time", "1700000005"},
                                                                 {"remoteaddr", "93.184.216.34"},
                                                                 {"protocol", "TCP"},
                                                                 {"remoteport", "443"},
                                                                 {"command", "curl"}}));
  // An empty column is still sent as an empty value and does not hold the row back.
  EXPECT_EQ(Content(net[1])["protocol"], "");
  std::set<std::string> uuids;
  for (auto* rows : {&inc, &cmd, &net})
    for (auto& r : *rows) {
      EXPECT_TRUE(std::regex_match(r["uuid"], kUuid)) << r["uuid"];
      uuids.insert(r["uuid"]);
    }
  // Two rows in each of three tables make six posts, and each must have a uuid of its own.
  EXPECT_EQ(uuids.size(), 6u);

  Conn c(db.path);
  for (const char* table : {"incidents", "commands", "connections"})
    EXPECT_EQ(Ids(c, table).size(), 0u) << table;
}

TEST_F(UplinkWithConsole, NulBytesLeaveOnlyTheListedFields) {
  // Every text column holds "a\0b"; time holds digits with a NUL inside.
  struct Case {
    const char* table;
    RecordKind kind;
    std::vector<std::string> columns;
    // Columns whose NUL bytes are taken out before sending, so "a\0b" arrives as "ab"; the
    // remaining columns arrive with the NUL still inside.
    std::set<std::string> cleaned;
    std::map<std::string, std::string> renamed;  // column -> record key
  } cases[] = {
      {"incidents",
       RecordKind::Incident,
       {"command", "parcommand", "pid", "parpid", "username", "integrity", "itext", "audit", "preload",
        "modulepath", "modulestring", "filetouched", "dirfile", "libloaded", "binstring"},
       {"command", "parcommand", "audit", "filetouched", "dirfile", "libloaded"},
       {{"itext", "name"}}},
      {"commands",
       RecordKind::Command,
       {"command", "parcommand", "pid", "parpid", "username"},
       {"command", "parcommand"},
       {}},
      {"connections",
       RecordKind::Connection,
       {"remoteaddr", "protocol", "command", "remoteport"},
       {"command"},
       {}},
  };
  {
    // The block closes this connection before the turn opens the database.
    Conn c(db.path);
    for (const Case& k : cases) {
      std::string sql = "insert into "s + k.table + "(time";
      for (auto& col : k.columns) sql += ", " + col;
      // A NUL cannot be written inside an SQL text literal, so the bytes are given in hex and cast
      // to TEXT; without the cast SQLite would store a blob.
      sql += ") values(CAST(X'3137303000303030303031' AS TEXT)";
      for (size_t i = 0; i < k.columns.size(); ++i) sql += ", CAST(X'610062' AS TEXT)";
      c.Exec(sql + ")");
    }
  }
  TurnResult t = Turn(settings, Url());
  EXPECT_EQ(t.out, "");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.table);
    auto rows = Received(k.kind);
    ASSERT_EQ(rows.size(), 1u);
    // Stored as "1700", a NUL and "000001"; taking the NUL out leaves the ten digits.
    EXPECT_EQ(rows[0]["time"], "1700000001");
    for (auto& col : k.columns) {
      const std::string key = k.renamed.count(col) ? k.renamed.at(col) : col;
      // The s suffix keeps all three bytes. A plain literal would be converted up to its first NUL
      // and leave just "a".
      EXPECT_EQ(rows[0][key], k.cleaned.count(col) ? "ab" : "a\0b"s) << col;
    }
  }
}

TEST_F(UplinkWithConsole, ARecordSignedWithAnotherKeyIsRefusedAndEveryRowStays) {
  Store(SampleIncident("x1"), 1700000001);
  Store(MessageCMD{"curl", "bash", "1", "2", "root"}, 1700000002);
  Store(MessageNet{"1.2.3.4", "UDP", "dig", "53"}, 1700000003);

  // Differs from the real key in its last character alone, so a signature that used only the
  // beginning of the key would wrongly be accepted.
  TurnResult wrong = Turn(settings, Url(), kKey.substr(0, 99) + "r");
  EXPECT_EQ(wrong.out, "") << "a refusal is an answer, not a connection failure";
  EXPECT_EQ(
      wardix_test::TotalRecords(wardix::ConnectStore((consoleDir.path / "console.db").string()).value.get()),
      0u);
  Conn c(db.path);
  for (const char* table : {"incidents", "commands", "connections"})
    EXPECT_EQ(Ids(c, table), std::vector<std::string>{"1"}) << table;

  // The same rows go through with the right key, so a refusal leaves nothing behind that would
  // block a later cycle.
  TurnResult right = Turn(settings, Url());
  EXPECT_EQ(Received(RecordKind::Incident).size(), 1u);
  EXPECT_EQ(Received(RecordKind::Command).size(), 1u);
  EXPECT_EQ(Received(RecordKind::Connection).size(), 1u);
  for (const char* table : {"incidents", "commands", "connections"})
    EXPECT_EQ(Ids(c, table).size(), 0u) << table;
}

TEST_F(UplinkWithConsole, AFailedDeletionKeepsTheRestOfItsTableAndTheRowIsSentAgain) {
  for (int i = 0; i < 2; ++i) {
    Store(SampleIncident("i" + std::to_string(i)), 1700000001 + i);
    Store(MessageCMD{"cmd" + std::to_string(i), "bash", "1", "2", "root"}, 1700000011 + i);
    Store(MessageNet{"1.2.3.4", "TCP", "nc", std::to_string(i)}, 1700000021 + i);
  }
  Conn c(db.path);
  // Makes SQLite refuse each deletion from commands while reads and inserts go on working. The
  // quotes in the message are there to test the escaping in the log line.
  c.Exec(
      "CREATE TRIGGER keep BEFORE DELETE ON commands BEGIN SELECT RAISE(ABORT, 'kept \"by\" policy'); END");

  TurnResult t = Turn(settings, Url());
  EXPECT_EQ(t.end, CycleEnd::DeletionFailed);
  EXPECT_EQ(t.pauses, 1) << "a failed deletion is not retried at once";
  EXPECT_EQ(t.pendingAfter, 0u) << "semaphore not released";
  std::vector<std::string> failures;
  for (auto& l : Lines(t.err))
    if (l.find("DELETE FROM") != std::string::npos) failures.push_back(l);
  // Two commands were accepted but only one failure is logged: after the first failed deletion the
  // second is not attempted in this cycle.
  ASSERT_EQ(failures.size(), 1u) << t.err;
  EXPECT_TRUE(std::regex_match(failures[0],
                               std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                          R"("kept \\"by\\" policy": DELETE FROM commands WHERE id = 1$)")))
      << failures[0];
  // Every row was posted before anything was deleted. Both commands were
  // accepted but stay; the other tables' accepted rows are deleted.
  EXPECT_EQ(Ids(c, "incidents").size(), 0u);
  EXPECT_EQ(Ids(c, "commands"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Ids(c, "connections").size(), 0u);
  EXPECT_EQ(Received(RecordKind::Command).size(), 2u);
  EXPECT_EQ(Received(RecordKind::Connection).size(), 2u);

  c.Exec("DROP TRIGGER keep");
  // The console logs a post after answering it; a post behind the commands'
  // on the same connection makes sure their lines are written in the turn.
  Store(MessageNet{"1.2.3.4", "TCP", "nc", "9"}, 1700000029);
  TurnResult again = Turn(settings, Url());
  EXPECT_EQ(again.end, CycleEnd::Forwarded);
  EXPECT_EQ(again.pauses, 0);
  // The accepted but kept rows are posted again (the console's request log
  // shows it) and the console recognises them: each is shown once.
  size_t reposted = 0;
  // Each comparison adds 0 or 1, so this counts the log lines of accepted command posts.
  for (auto& l : Lines(again.err)) reposted += l.find("POST \"/sondas/insertcommands\" 201") != std::string::npos;
  EXPECT_EQ(reposted, 2u) << again.err;
  // This turn had a fresh cursor, so the commands went out under new uuids; the console still
  // holds two because it knows them by their content.
  EXPECT_EQ(Received(RecordKind::Command).size(), 2u);
  // The two from the first turn plus the one stored after the trigger was dropped.
  EXPECT_EQ(Received(RecordKind::Connection).size(), 3u);
  EXPECT_EQ(Ids(c, "commands").size(), 0u);
  EXPECT_EQ(Ids(c, "connections").size(), 0u);
}

// Connections have no content the console could recognise a repeat by: a
// row posted again goes with the uuid it went with the first time, so the
// console takes the repeat over instead of storing it twice.
TEST_F(UplinkWithConsole, AConnectionPostedAgainKeepsItsUuidAndIsShownOnce) {
  for (int i = 0; i < 2; ++i) Store(MessageNet{"1.2.3.4", "TCP", "nc", std::to_string(i)}, 1700000021 + i);
  Conn c(db.path);
  c.Exec("CREATE TRIGGER keep BEFORE DELETE ON connections BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // Shared by all turns of this test, because it is what remembers the uuid a kept row was first
  // sent with.
  UplinkCursor cursor;
  TurnResult t = Turn(settings, Url(), kKey, &cursor);
  EXPECT_EQ(t.end, CycleEnd::DeletionFailed);
  EXPECT_EQ(Received(RecordKind::Connection).size(), 2u);
  EXPECT_EQ(Ids(c, "connections").size(), 2u);

  c.Exec("DROP TRIGGER keep");
  TurnResult again = Turn(settings, Url(), kKey, &cursor);
  EXPECT_EQ(again.end, CycleEnd::Forwarded);
  EXPECT_EQ(Received(RecordKind::Connection).size(), 2u) << again.err;
  EXPECT_EQ(Ids(c, "connections").size(), 0u);
  EXPECT_TRUE(cursor.sent[kConnectionKind].empty()) << "deleted rows' uuids are let go";

  // A new row that is handed a deleted row's id is a new record.
  Store(MessageNet{"1.2.3.4", "TCP", "nc", "0"}, 1700000021);
  // The table was empty, so the new row gets id 1 again, and its fields and time equal those of
  // the first row. Only a new uuid tells the two apart; had the cursor kept the old one, the
  // console would still show two.
  EXPECT_EQ(Turn(settings, Url(), kKey, &cursor).end, CycleEnd::Forwarded);
  EXPECT_EQ(Received(RecordKind::Connection).size(), 3u);
}

// ------------------------------------------------------------ raw consoles

class UplinkWithRawConsole : public testing::Test {
 protected:
  TempDb db;
  // The one-second limits bound how long a console that falls silent can hold up a test.
  UplinkSettings settings{{db.path, 2000}, 1s, 1s};

  // Fills each table with ids 1 to perTable. The times start at 1700000000, 1700000100 and
  // 1700000200, so they do not overlap between tables for fewer than 100 rows.
  void StoreRows(int perTable) {
    for (int i = 1; i <= perTable; ++i) {
      StoreMessage(settings.db, SampleIncident("n" + std::to_string(i)), 1700000000 + i);
      StoreMessage(settings.db, MessageCMD{"cmd" + std::to_string(i), "bash", std::to_string(i), "1", "root"},
                   1700000100 + i);
      StoreMessage(settings.db, MessageNet{"10.0.0." + std::to_string(i), "TCP", "nc", "80"}, 1700000200 + i);
    }
  }
};

// One triple of the agent's counters line: incidents, commands, connections.
std::vector<unsigned long long> CountersOf(const std::string& what) {
  // The counters belong to the whole process and include what earlier tests did, so callers
  // compare differences and not absolute values.
  const std::string line = CountersLine();
  std::smatch m;
  // The match refers into line, which is why the text is kept in a variable. Without a match the
  // result is empty, and callers see that from its size.
  if (!std::regex_search(line, m, std::regex(what + R"( incidents=(\d+) commands=(\d+) connections=(\d+))")))
    return {};
  return {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3])};
}

std::vector<unsigned long long> Minus(std::vector<unsigned long long> a, const std::vector<unsigned long long>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] -= b[i];
  return a;
}

std::string Uuid(const std::string& body) {
  // The searched text is 8 characters long and a uuid 36, hence the two numbers; a body without a
  // uuid gives an empty string.
  size_t at = body.find("\"uuid\":\"");
  return at == std::string::npos ? "" : body.substr(at + 8, 36);
}

std::string WithoutUuid(std::string body) {
  size_t at = body.find("\"uuid\":\"");
  // Only the value goes and the key stays, so everything else in two bodies can be compared byte
  // for byte.
  if (at != std::string::npos) body.erase(at + 8, 36);
  return body;
}

TEST_F(UplinkWithRawConsole, OnlyA201DeletesInOrderOfAcceptanceOverOneConnection) {
  const auto storedBefore = CountersOf("stored"), forwardedBefore = CountersOf("forwarded");
  ASSERT_EQ(storedBefore.size(), 3u) << CountersLine();
  StoreRows(3);
  EXPECT_EQ(Minus(CountersOf("stored"), storedBefore), (std::vector<unsigned long long>{3, 3, 3}));
  Conn c(db.path);
  // The triggers write down each deleted row here, so the order of deletion can be read afterwards
  // and not just what is missing.
  c.Exec("CREATE TABLE deleted(tbl TEXT, rowid_ INTEGER)");
  for (const char* t : {"incidents", "commands", "connections"})
    c.Exec("CREATE TRIGGER log_"s + t + " AFTER DELETE ON " + t + " BEGIN INSERT INTO deleted VALUES('" + t +
           "', old.id); END");
  // In posting order: incidents 1..3, commands 1..3, connections 1..3.
  const int statuses[] = {201, 200, 201, 202, 201, 500, 204, 201, 302};
  // Kept outside the block because the next part compares later posts with these after the server
  // has gone.
  std::vector<Request> first;
  {
    RawConsole server([&](const Request&, int i) {
      // Request 8, the last one, gets a redirect with a Location header; the others get a bare
      // status from the table.
      return i == 8 ? Answer{"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"}
                    : rawconsole::Status(statuses[i]);
    });
    TurnResult t = Turn(settings, server.Url());
    EXPECT_EQ(t.out, "");
    first = server.Requests();
    EXPECT_EQ(server.Connections(), 1) << "posts of a cycle share one kept-alive connection";
  }
  ASSERT_EQ(first.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(first[i].target, i < 3   ? "/sondas/insertinci"
                               : i < 6 ? "/sondas/insertcommands"
                                       : "/sondas/tcpudp");
    EXPECT_EQ(first[i].method, "POST");
  }
  // Incidents got 201, 200, 201, so only 2 stays; commands got 202, 201, 500, so 1 and 3 stay;
  // connections got 204, 201, 302, so again 1 and 3 stay. Other success codes do not count as
  // acceptance.
  EXPECT_EQ(Ids(c, "incidents"), std::vector<std::string>{"2"});
  EXPECT_EQ(Ids(c, "commands"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(Ids(c, "connections"), (std::vector<std::string>{"1", "3"}));
  std::vector<std::string> order;
  // Sorted by SQLite's implicit rowid, which grows with each insert, and not by the column rowid_,
  // which holds the id of the deleted row.
  for (auto& r : c.Rows("select tbl || ' ' || rowid_ as d from deleted order by rowid"))
    order.push_back(r["d"]);
  EXPECT_EQ(order, (std::vector<std::string>{"incidents 1", "incidents 3", "commands 2", "connections 2"}));
  // The agent's counters count a row forwarded once the console took it and
  // it is gone here, never on another status.
  EXPECT_EQ(Minus(CountersOf("forwarded"), forwardedBefore), (std::vector<unsigned long long>{2, 1, 1}));

  // A console that answers 200 to everything: the kept rows go again, the
  // same bytes under new UUIDs, and nothing is deleted.
  for (int round = 0; round < 2; ++round) {
    RawConsole server([](const Request&, int) { return rawconsole::Status(200, "OK"); });
    TurnResult t = Turn(settings, server.Url());
    auto again = server.Requests();
    ASSERT_EQ(again.size(), 5u);
    // Positions of the kept rows in the first run: incident 2 was post 1, commands 1 and 3 were
    // posts 3 and 5, and connections 1 and 3 were posts 6 and 8.
    const size_t resent[] = {1, 3, 5, 6, 8};
    for (size_t k = 0; k < 5; ++k) {
      EXPECT_EQ(WithoutUuid(again[k].body), WithoutUuid(first[resent[k]].body));
      EXPECT_NE(Uuid(again[k].body), Uuid(first[resent[k]].body));
    }
    // One incident, two commands and two connections are left after each round.
    EXPECT_EQ(Ids(c, "incidents").size() + Ids(c, "commands").size() + Ids(c, "connections").size(), 5u);
  }
  EXPECT_EQ(Minus(CountersOf("forwarded"), forwardedBefore), (std::vector<unsigned long long>{2, 1, 1}));
}

TEST_F(UplinkWithRawConsole, TheSignatureIsTheHmacOfTheExactBodyBytes) {
  StoreMessage(settings.db, MessageCMD{"sh -c 'a<b && c>d'", "bash", "7", "1", "root"}, 1700000000);
  RawConsole server([](const Request&, int) { return rawconsole::Status(201); });
  Turn(settings, server.Url());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Request& r = reqs[0];
  EXPECT_EQ(r.headers.at("content-type"), "application/json; charset=UTF-8");
  EXPECT_EQ(r.headers.at("content-length"), std::to_string(r.body.size()));
  EXPECT_NE(r.body.find(R"("command":"sh -c 'a\u003cb \u0026\u0026 c\u003ed'")"), std::string::npos)
      << r.body;
  // The closing newline is part of the body and so is signed as well.
  ASSERT_EQ(r.body.back(), '\n');

  // Checked by another implementation, on the bytes as they arrived.
  TempDb scratch(false);
  const std::string file = scratch.dir + "/body";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before openssl reads it.
  std::ofstream(file, std::ios::binary) << r.body;
  // With -r the digest comes first in the output and the file name after it. The key holds no
  // single quote, so quoting it this way is enough.
  std::string cmd = "openssl dgst -sha256 -hmac '" + kKey + "' -r " + file;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[256] = {};
  size_t n = std::fread(out, 1, sizeof out - 1, p);
  ASSERT_EQ(::pclose(p), 0);
  // A SHA-256 digest is 32 bytes, thus 64 hex digits; the rest of the output is cut off.
  std::string hex(out, std::min<size_t>(n, 64));
  EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]{64}"))) << out;
  EXPECT_EQ(r.headers.at("signature"), hex);
}

TEST_F(UplinkWithRawConsole, PathsAreAppendedToTheConsoleAddressAsText) {
  StoreRows(1);
  struct Case {
    const char* suffix;
    const char* prefix;
  } cases[] = {{"", ""}, {"/", "/"}, {"/base", "/base"}, {"/base/", "/base/"}, {"/a/../b", "/a/../b"}};
  for (const Case& k : cases) {
    // Answering 500 keeps the rows, so the one row per table serves all five addresses.
    RawConsole server([](const Request&, int) { return rawconsole::Status(500); });
    Turn(settings, server.Url(k.suffix));
    std::vector<std::string> targets;
    for (auto& r : server.Requests()) targets.push_back(r.target);
    // The address is not tidied up: "/base/" leads to "/base//sondas/insertinci", and the ".." in
    // "/a/../b" reaches the console as it was written.
    const std::string p = k.prefix;
    EXPECT_EQ(targets, (std::vector<std::string>{p + "/sondas/insertinci", p + "/sondas/insertcommands",
                                                 p + "/sondas/tcpudp"}))
        << k.suffix;
  }
}

TEST_F(UplinkWithRawConsole, AnUnreachableConsoleCostsOneLinePerTableAndNoRow) {
  StoreRows(2);
  auto expectThreeLines = [](const std::string& out) {
    auto lines = Lines(out);
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_EQ(out.back(), '\n');
    for (auto& l : lines) {
      EXPECT_EQ(l.rfind("Connection FAIL  ", 0), 0u) << l;
      // The fixed beginning is 17 characters long, including its two closing spaces, so a longer
      // line has an error text behind it.
      EXPECT_GT(l.size(), 17u) << "no error text: " << l;
    }
  };
  TurnResult refused = Turn(settings, "http://127.0.0.1:" + std::to_string(rawconsole::ClosedPort()));
  expectThreeLines(refused.out);
  // This is libcurl's text for a connection that could not be made.
  EXPECT_NE(refused.out.find("Couldn't connect to server"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.pauses, 1);

  // Accepts, reads the request, hangs up: one try per table, the rest waits.
  RawConsole dropping([](const Request&, int) { return Answer{"", true}; });
  TurnResult dropped = Turn(settings, dropping.Url());
  expectThreeLines(dropped.out);
  std::vector<std::string> targets;
  for (auto& r : dropping.Requests()) targets.push_back(r.target);
  // Two rows wait in each table but one post is tried: after a connection failure the rest of that
  // table is skipped and the next table begins. Each post opens a new connection because the last
  // was dropped, so libcurl does not resend it.
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/sondas/insertinci", "/sondas/insertcommands", "/sondas/tcpudp"}));
  Conn c(db.path);
  for (const char* t : {"incidents", "commands", "connections"}) EXPECT_EQ(Ids(c, t).size(), 2u) << t;
}

TEST_F(UplinkWithRawConsole, RowsAcceptedBeforeAFailureAreStillDeleted) {
  StoreRows(3);
  // Incident 1 accepted; from incident 2 on the console hangs up on every
  // incident. Later tables are accepted.
  RawConsole server([](const Request& r, int i) {
    // The index counts all requests. Request 0 is incident 1 and gets a 201; every later incident
    // post is dropped without a reply.
    return r.target == "/sondas/insertinci" && i >= 1 ? Answer{"", true} : rawconsole::Status(201);
  });
  TurnResult t = Turn(settings, server.Url());
  EXPECT_EQ(Lines(t.out).size(), 1u) << t.out;
  auto reqs = server.Requests();
  // Incident 2 dies on the kept-alive connection before any reply; the HTTP
  // client sends the same bytes once more on a new connection (libcurl does
  // this for reused connections and it cannot be switched off). The same
  // uuid lets a console see it is one record. Incident 3 is never tried.
  ASSERT_EQ(reqs.size(), 9u);
  // The nine requests are incident 1, incident 2 twice, three commands and three connections, so
  // the two tries of incident 2 are at positions 1 and 2.
  EXPECT_EQ(reqs[2].body, reqs[1].body);
  EXPECT_NE(reqs[2].connection, reqs[1].connection);
  for (size_t i = 3; i < reqs.size(); ++i) EXPECT_NE(reqs[i].target, "/sondas/insertinci");
  Conn c(db.path);
  // Incident 1 was deleted although the next post failed: what the console accepted before the
  // failure is still cleared.
  EXPECT_EQ(Ids(c, "incidents"), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(Ids(c, "commands").size(), 0u);
  EXPECT_EQ(Ids(c, "connections").size(), 0u);
}

// The writer takes its turn while the uplink waits for the console; the row
// it stores then is neither posted nor deleted by that cycle, and goes in
// the next one, which follows at once.
TEST_F(UplinkWithRawConsole, TheWriterStoresDuringAPostAndItsRowWaitsForTheNextCycle) {
  StoreRows(1);
  RawConsole server([](const Request&, int) {
    // Long enough for the writer to finish while a post is waiting. The writer's 350 ms bound
    // below must stay under this delay, or it would no longer show that the writer did not wait.
    std::this_thread::sleep_for(400ms);
    return rawconsole::Status(201);
  });
  StoreSemaphore sem;
  UplinkCursor cursor;
  std::vector<CycleEnd> pauses;
  auto turn = [&] {
    return UplinkTurn(sem, settings, cursor, server.Url(), kAgent, kKey, [&](CycleEnd e) { pauses.push_back(e); });
  };
  CycleEnd first = CycleEnd::Empty;
  // Requests are recorded before they are answered, so once the loop below ends the uplink is
  // waiting for the reply to its first post.
  std::thread uplink([&] { first = turn(); });
  while (server.Requests().empty()) std::this_thread::sleep_for(1ms);

  MessageQueues q;
  StoreWriter w{.target = settings.db};
  Send(q, MessageCMD{"during", "bash", "9", "1", "root"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MensajeroTurn(q, sem, w), 1u);
  const auto took = std::chrono::steady_clock::now() - start;
  // Taken before the join, while the cycle may still be running. Fewer than three posts prove that
  // the writer got the semaphore in the middle of the cycle.
  const size_t postedMeanwhile = server.Requests().size();
  uplink.join();
  EXPECT_LT(took, 350ms) << "the writer waited for the console";
  EXPECT_LT(postedMeanwhile, 3u) << "the writer's turn came only after the posts";
  EXPECT_EQ(first, CycleEnd::Forwarded);
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(server.Requests().size(), 3u);
  Conn c(db.path);
  // The row was stored before the stored command had been posted, yet this cycle neither sent nor
  // deleted it: a cycle works on the rows it read before its first post.
  EXPECT_EQ(c.One("select group_concat(command) from commands"), "during");
  EXPECT_EQ(Ids(c, "incidents").size(), 0u);
  EXPECT_EQ(Ids(c, "connections").size(), 0u);

  EXPECT_EQ(turn(), CycleEnd::Forwarded);
  EXPECT_EQ(server.Requests().size(), 4u);
  EXPECT_NE(server.Requests().back().body.find("\"command\":\"during\""), std::string::npos);
  EXPECT_EQ(turn(), CycleEnd::Empty);
  // The two forwarding cycles did not pause; the one entry comes from the last turn, which found
  // nothing to send.
  EXPECT_EQ(pauses, std::vector<CycleEnd>{CycleEnd::Empty});
  EXPECT_EQ(Ids(c, "commands").size(), 0u);
  EXPECT_EQ(Pending(sem), 0u);
}

// Batches of two rows: full batches follow each other without a pause; the
// pause comes with an empty cycle or a console that did not accept a row,
// and a row that is never accepted does not hold back the ones behind it.
TEST_F(UplinkWithRawConsole, RowsThatWaitArePostedBackToBackAndTheRefusedOneHoldsBackNone) {
  for (int i = 1; i <= 5; ++i)
    StoreMessage(settings.db, MessageCMD{"cmd" + std::to_string(i), "bash", std::to_string(i), "1", "root"},
                 1700000000 + i);
  settings.batchRows = 2;
  // Only cmd2 is refused. It sits at the end of the first batch, so the next batch must start
  // behind it although it is still in the table.
  RawConsole server([](const Request& r, int) {
    return rawconsole::Status(r.body.find("\"command\":\"cmd2\"") != std::string::npos ? 400 : 201);
  });
  // Shared by the four turns: it holds the place where the last batch ended, so the second turn
  // goes on with cmd3 instead of meeting cmd2 again.
  UplinkCursor cursor;
  std::vector<CycleEnd> ends;
  std::vector<int> pauses;
  std::vector<size_t> posted;
  for (int i = 0; i < 4; ++i) {
    TurnResult t = Turn(settings, server.Url(), kKey, &cursor);
    ends.push_back(t.end);
    pauses.push_back(t.pauses);
    posted.push_back(server.Requests().size());
    EXPECT_EQ(t.pendingAfter, 0u);
  }
  // cmd1 and cmd2 (refused); cmd3 and cmd4; cmd5, the end of the table;
  // from the start again, cmd2 alone (refused again).
  EXPECT_EQ(ends, (std::vector<CycleEnd>{CycleEnd::ConsoleFailed, CycleEnd::Forwarded, CycleEnd::Forwarded,
                                         CycleEnd::ConsoleFailed}));
  EXPECT_EQ(pauses, (std::vector<int>{1, 0, 0, 1}));
  // Running totals: 2, 2, 1 and 1 posts per turn.
  EXPECT_EQ(posted, (std::vector<size_t>{2, 4, 5, 6}));
  Conn c(db.path);
  EXPECT_EQ(c.One("select group_concat(command) from commands"), "cmd2");
}

// Ids are the largest plus one: once the rows with the largest ids are
// deleted, a new row can get an id below where the last batch ended. It is
// still sent in the next cycle.
TEST_F(UplinkWithRawConsole, ARowStoredBelowTheLastBatchIsNotPassedOver) {
  for (int i = 1; i <= 4; ++i)
    StoreMessage(settings.db, MessageCMD{"cmd" + std::to_string(i), "bash", "1", "1", "root"}, 1700000000 + i);
  settings.batchRows = 2;
  RawConsole server([](const Request& r, int) {
    return rawconsole::Status(r.body.find("\"command\":\"cmd1\"") != std::string::npos ? 400 : 201);
  });
  UplinkCursor cursor;
  Turn(settings, server.Url(), kKey, &cursor);  // cmd1 refused, cmd2 deleted
  Turn(settings, server.Url(), kKey, &cursor);  // cmd3 and cmd4 deleted; the batch was full
  Conn c(db.path);
  StoreMessage(settings.db, MessageCMD{"new", "bash", "1", "1", "root"}, 1700000009);
  // Only id 1 was left, so the new row got id 2, while the last batch had ended at id 4. A cursor
  // that merely went on from 4 would miss it.
  EXPECT_EQ(Ids(c, "commands"), (std::vector<std::string>{"1", "2"}));
  TurnResult t = Turn(settings, server.Url(), kKey, &cursor);
  EXPECT_EQ(t.end, CycleEnd::ConsoleFailed);
  // Three turns with two posts each; the third sends cmd1 again and then the new row.
  EXPECT_EQ(server.Requests().size(), 6u);
  EXPECT_NE(server.Requests().back().body.find("\"command\":\"new\""), std::string::npos);
  EXPECT_EQ(c.One("select group_concat(command) from commands"), "cmd1");
}

TEST_F(UplinkWithRawConsole, EmptyTablesSendNothingAndStillPause) {
  RawConsole server([](const Request&, int) { return rawconsole::Status(201); });
  TurnResult t = Turn(settings, server.Url());
  // Counts connections and not requests, so even opening one for an empty cycle would show.
  EXPECT_EQ(server.Connections(), 0);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.pauses, 1);
  // The semaphore must be free during the pause, or the writer could not store anything until it
  // ended.
  EXPECT_TRUE(t.freeDuringPause);
}

TEST_F(UplinkWithRawConsole, MisbehavingConsolesLoseNothing) {
  // Would accept whatever it is sent, so a followed redirect would delete the row here and show in
  // the connection count at the end.
  RawConsole elsewhere([](const Request&, int) { return rawconsole::Status(201); });
  // 24 MiB, to check that the size of a reply body changes nothing: the status alone decides
  // whether the row goes.
  const std::string huge(24 << 20, 'z');
  struct Case {
    const char* what;
    Answer answer;
    // True for the cases where a complete header block with status 201 arrives. A body that stalls
    // after that does not undo the acceptance, whereas a 201 status line without the end of its
    // headers is not enough.
    bool deleted;
    const char* line;  // expected in the Connection FAIL line; null: no line
  } cases[] = {
      {"garbage", {"this is not HTTP at all\r\n\r\n", true}, false, "Connection FAIL  "},
      {"half a status line, then hang up", {"HTTP/1.1 20", true}, false, "Connection FAIL  "},
      {"redirect to a console that would accept",
       {"HTTP/1.1 307 Temporary Redirect\r\nLocation: " + elsewhere.Url("/sondas/insertcommands") +
        "\r\nContent-Length: 0\r\n\r\n"},
       false,
       nullptr},
      {"huge body with 200",
       {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(huge.size()) + "\r\n\r\n" + huge},
       false,
       nullptr},
      {"huge body with 201",
       {"HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(huge.size()) + "\r\n\r\n" + huge},
       true,
       nullptr},
      {"never answers", {"", false, true}, false, "timed out"},
      {"status line, then stalls inside the headers",
       {"HTTP/1.1 201 Created\r\n", false, true},
       false,
       "timed out"},
      {"whole header block of a 201, then the body stalls",
       {"HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\nabc", false, true},
       true,
       nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case has a database of its own, so a row kept by one case is not posted in the next.
    TempDb local;
    UplinkSettings s{{local.path, 2000}, 1s, 1s};
    StoreMessage(s.db, MessageCMD{"curl", "bash", "1", "2", "root"}, 1700000000);
    RawConsole server([&](const Request&, int) { return k.answer; });
    TurnResult t = Turn(s, server.Url());
    EXPECT_EQ(t.end, k.deleted ? CycleEnd::Forwarded : CycleEnd::ConsoleFailed);
    EXPECT_EQ(t.pendingAfter, 0u);
    EXPECT_EQ(t.pauses, k.deleted ? 0 : 1);
    // The post goes out on a new connection, so the resend that libcurl does on reused ones does
    // not come into play.
    EXPECT_EQ(server.Requests().size(), 1u);
    Conn c(local.path);
    EXPECT_EQ(Ids(c, "commands").size(), k.deleted ? 0u : 1u);
    if (k.line) {
      ASSERT_EQ(Lines(t.out).size(), 1u) << t.out;
      EXPECT_EQ(t.out.rfind("Connection FAIL  ", 0), 0u) << t.out;
      EXPECT_NE(t.out.find(k.line), std::string::npos) << t.out;
    } else {
      EXPECT_EQ(t.out, "");
    }
  }
  EXPECT_EQ(elsewhere.Connections(), 0) << "a redirect was followed";
}

TEST_F(UplinkWithRawConsole, IncidentPostsHaveTheirOwnTimeLimit) {
  StoreRows(1);
  settings.incidentLimit = 300ms;
  // Far above the incident limit, so the time reported below tells which of the two was applied.
  settings.otherLimit = 10s;
  RawConsole server([](const Request& r, int) {
    return r.target == "/sondas/insertinci" ? Answer{"", false, true} : rawconsole::Status(201);
  });
  TurnResult t = Turn(settings, server.Url());
  // The incident's 300 ms, not the 10 s of the other tables.
  std::smatch m;
  // libcurl reports the elapsed milliseconds in its timeout message, which gives the length of the
  // post itself and not of the whole turn.
  ASSERT_TRUE(std::regex_search(t.out, m, std::regex("timed out after (\\d+) milliseconds"))) << t.out;
  EXPECT_LT(std::stoi(m[1]), 2000) << t.out;
  Conn c(db.path);
  EXPECT_EQ(Ids(c, "incidents").size(), 1u);
  // The timeout ends the work on incidents only; the other tables are still posted and cleared in
  // the same turn.
  EXPECT_EQ(Ids(c, "commands").size(), 0u);
}

TEST_F(UplinkWithRawConsole, AnUnusableAddressIsOneLogLinePerCycleAndKeepsTheRows) {
  StoreRows(1);
  for (const char* url :
       {"", "console.example:8080", "ftp://127.0.0.1/", "http://exa mple/", "http://h:99999"}) {
    SCOPED_TRACE(url);
    TurnResult t = Turn(settings, url);
    // No "Connection FAIL" line here: an address that cannot be used is reported on standard error
    // instead.
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.pauses, 1);
    auto lines = Lines(t.err);
    // One line for the whole cycle, unlike the unreachable console, which costs one line per
    // table.
    ASSERT_EQ(lines.size(), 1u) << t.err;
    EXPECT_NE(lines[0].find("uplink: console address \"" + std::string(url) + "\" cannot be used ("),
              std::string::npos)
        << lines[0];
    Conn c(db.path);
    for (const char* table : {"incidents", "commands", "connections"}) EXPECT_EQ(Ids(c, table).size(), 1u);
  }
}

// The default ("fast") style forks at the statement, so each database is
// made and removed by the parent.
TEST(UplinkDeathTest, DatabaseErrorsEndTheProcess) {
  // The cycles below run in child processes, so this semaphore and the cursor stay untouched here
  // and both blocks can use them.
  StoreSemaphore sem;
  UplinkCursor cursor;
  {
    TempDb missing(false);  // the open creates an empty file; the select fails
    const UplinkSettings s{{missing.path, 1000}, 1s, 1s};
    // The cycle already fails while reading the tables, so nothing has to listen at this address.
    EXPECT_EXIT(UplinkCycle(sem, s, cursor, "http://127.0.0.1:9", kAgent, kKey), testing::ExitedWithCode(1),
                "no such table: incidents");
  }
  {
    TempDb nullTime;
    // The unnamed connection closes at the end of the statement, before the fork; an open SQLite
    // connection must not be carried into a child process.
    Conn(nullTime.path).Exec("insert into commands(time, command) values(NULL, 'x')");
    const UplinkSettings s{{nullTime.path, 1000}, 1s, 1s};
    // A row without a time ends the process with the table and row id in the message, and is not
    // skipped.
    EXPECT_EXIT(UplinkCycle(sem, s, cursor, "http://127.0.0.1:9", kAgent, kKey), testing::ExitedWithCode(1),
                "commands: column time of row 1 is NULL");
  }
}

}  // namespace
}  // namespace dorvane
