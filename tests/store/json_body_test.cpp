// The uplink's bytes: the body encoding the signature covers, the records'
// key order, the UUIDs, the quoting of log lines and the console URLs.
#include "store/json_body.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "store/uplink.h"

namespace dorvane {
namespace {

using namespace std::string_literals;

// Table-driven checks that feed fixed inputs to the encoding, body, UUID, quoting and URL
// functions and compare whole strings, so one changed byte fails. The tests share no state and can
// run in any order. The loops mostly use EXPECT, which reports a failing case under its label or
// input and goes on to the next; ASSERT stands where the following lines would be undefined or
// pointless after a failure. The record bodies are also parsed back, because key order and value
// type matter there as well as the text.
TEST(JsonBody, EncodesEachByteClassExactly) {
  // Invalid UTF-8 costs one replacement for each byte, not one for each broken sequence: the two
  // bytes e2 82 at the end give two. Literals such as "\xe2\x82" "A" are split because \x takes in
  // every hex digit that follows, and A is one.
  struct Case {
    const char* what;
    // A std::string keeps its length, so the NUL case, written with the s suffix, reaches the
    // encoder whole.
    std::string in;
    std::string out;  // without the surrounding quotation marks
  } cases[] = {
      {"empty", "", ""},
      {"plain ASCII and DEL", "ls -la /tmp ~x\x7f", "ls -la /tmp ~x\x7f"},
      {"quotation mark and backslash", R"(a"b\c)", R"(a\"b\\c)"},
      {"line feed, carriage return, tab", "a\nb\rc\td", R"(a\nb\rc\td)"},
      {"NUL", "a\0b"s, R"(a\u0000b)"},
      {"backspace and form feed use the long form", "\b\f", R"(\u0008\u000c)"},
      {"other controls, lowercase hex", "\x01\x0b\x1b\x1f", R"(\u0001\u000b\u001b\u001f)"},
      {"HTML characters", "<script>a&b</script>", R"(\u003cscript\u003ea\u0026b\u003c/script\u003e)"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
      {"neighbours of the separators stay", "\u2027\u202a", "\u2027\u202a"},
      {"two-, three- and four-byte UTF-8 stay", "é€😀", "é€😀"},
      {"highest code point stays", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"a real U+FFFD stays as its bytes", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"stray continuation byte", "a\x80z", R"(a\ufffdz)"},
      {"bytes that never start a sequence", "\xc0\xc1\xf5\xff", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"overlong two-byte slash", "\xc0\xaf", R"(\ufffd\ufffd)"},
      {"overlong three-byte", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"surrogate U+D800", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"surrogate U+DFFF", "\xed\xbf\xbf", R"(\ufffd\ufffd\ufffd)"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"truncated at the end", "a\xe2\x82", R"(a\ufffd\ufffd)"},
      {"truncated before ASCII",
       "\xe2\x82"
       "A\xc3"
       "B",
       R"(\ufffd\ufffdA\ufffdB)"},
      {"truncated four-byte before a valid one",
       "\xf0\x9f\x98"
       "é",
       R"(\ufffd\ufffd\ufffdé)"},
      {"invalid byte then an escape", "\xff<", R"(\ufffd\u003c)"},
  };
  for (const Case& c : cases) {
    std::string got;
    // The function appends and writes the quotation marks itself, so got has to start empty for
    // each case.
    AppendJsonString(got, c.in);
    EXPECT_EQ(got, "\"" + c.out + "\"") << c.what;
    // Every output is valid JSON that reads back as the input, invalid bytes
    // replaced.
    EXPECT_TRUE(nlohmann::json::accept(got)) << c.what;
  }
}

TEST(JsonBody, IsCompactInOrderAndEndsWithOneLineFeed) {
  // The keys are deliberately unsorted: a sorting encoder would give a, m, z. The empty value
  // stays as a member.
  EXPECT_EQ(JsonBody({{"z", "1"}, {"a", "<"}, {"m", ""}}), "{\"z\":\"1\",\"a\":\"\\u003c\",\"m\":\"\"}\n");
  EXPECT_EQ(JsonBody({}), "{}\n");
}

// Every value distinct, so a field sent under another key shows.
TEST(UplinkRecords, KeysInTheRecordsOrderEachWithItsRowField) {
  // The ids 7, 8 and 9 appear in no expected body, so a leaked row id would show. itext goes out
  // under the key name, while preloadstring and auditstring are expected empty.
  Incident inc{.id = 7,
               .time = "1700000001",
               .fields = {.command = "command-v",
                          .parcommand = "parcommand-v",
                          .pid = "pid-v",
                          .parpid = "parpid-v",
                          .username = "username-v",
                          .integrity = "integrity-v",
                          .itext = "itext-v",
                          .audit = "audit-v",
                          .preload = "preload-v",
                          .modulepath = "modulepath-v",
                          .modulestring = "modulestring-v",
                          .dirfile = "dirfile-v",
                          .filetouched = "filetouched-v",
                          .libloaded = "libloaded-v",
                          .binstring = "binstring-v"}};
  CommandSQL cmd{.id = 8,
                 .time = "1700000002",
                 .fields = {.command = "command-v",
                            .parcommand = "parcommand-v",
                            .pid = "pid-v",
                            .parpid = "parpid-v",
                            .username = "username-v"}};
  // Designated initializers must follow declaration order, so command precedes remoteport here
  // although the body sends them the other way round.
  NetSQL net{.id = 9,
             .time = "1700000003",
             .fields = {.remoteaddr = "remoteaddr-v",
                        .protocol = "protocol-v",
                        .command = "command-v",
                        .remoteport = "remoteport-v"}};
  // The caller supplies the UUID, which makes the whole body predictable.
  const std::string uuid = "0f0e0d0c-0b0a-4908-8706-050403020100";
  using Members = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::string body;
    // A vector of pairs compares order and repeated keys too; a map would hide both.
    Members want;
  } cases[] = {
      {"IncidentSON",
       Body(inc, "web-01", uuid),
       {{"agent", "web-01"},
        {"time", "1700000001"},
        {"command", "command-v"},
        {"parcommand", "parcommand-v"},
        {"preload", "preload-v"},
        {"audit", "audit-v"},
        {"pid", "pid-v"},
        {"parpid", "parpid-v"},
        {"username", "username-v"},
        {"preloadstring", ""},
        {"modulestring", "modulestring-v"},
        {"auditstring", ""},
        {"binstring", "binstring-v"},
        {"integrity", "integrity-v"},
        {"modulepath", "modulepath-v"},
        {"filetouched", "filetouched-v"},
        {"dirfile", "dirfile-v"},
        {"libloaded", "libloaded-v"},
        {"name", "itext-v"},
        {"uuid", uuid}}},
      {"CommandSON",
       Body(cmd, "web-01", uuid),
       {{"agent", "web-01"},
        {"time", "1700000002"},
        {"command", "command-v"},
        {"parcommand", "parcommand-v"},
        {"pid", "pid-v"},
        {"parpid", "parpid-v"},
        {"username", "username-v"},
        {"uuid", uuid}}},
      {"NetSON: remoteport before command",
       Body(net, "web-01", uuid),
       {{"agent", "web-01"},
        {"time", "1700000003"},
        {"remoteaddr", "remoteaddr-v"},
        {"protocol", "protocol-v"},
        {"remoteport", "remoteport-v"},
        {"command", "command-v"},
        {"uuid", uuid}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // back() on an empty string is undefined, so an empty body ends the test here.
    ASSERT_FALSE(c.body.empty());
    EXPECT_EQ(c.body.back(), '\n');
    // None of the values contains a space, so one found here can only be formatting between
    // tokens.
    EXPECT_EQ(c.body.find(' '), std::string::npos) << "not compact: " << c.body;
    Members got;
    // ordered_json keeps the keys as they were sent, where plain json would sort them. The named
    // variable keeps the document alive while items() refers to it.
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(c.body);
    // get<std::string> throws on a number, so this also requires the time to be sent as a quoted
    // string.
    for (auto& [k, v] : parsed.items()) got.emplace_back(k, v.get<std::string>());
    EXPECT_EQ(got, c.want);
  }
}

TEST(Uuid, CanonicalVersion4FreshEveryTime) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  // One set for each character position: 32 hex digits and 4 hyphens.
  std::vector<std::set<char>> perPosition(36);
  // With 2000 draws the chance that a given digit never turns up at a given position is
  // (15/16)^2000, about 1e-56, so the exact counts below don't fail by luck.
  for (int i = 0; i < 2000; ++i) {
    UuidResult u = NewUuid();
    ASSERT_EQ(u.error, "");
    // The full match also proves a length of 36, which the indexing below relies on.
    ASSERT_TRUE(std::regex_match(u.value, form)) << u.value;
    seen.insert(u.value);
    for (size_t p = 0; p < 36; ++p) perPosition[p].insert(u.value[p]);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // Only the version digit is fixed; the variant digit takes four values and
  // every other hex digit all sixteen.
  for (size_t p = 0; p < 36; ++p) {
    // Hyphens follow the groups of 8, 4, 4 and 4 digits.
    if (p == 8 || p == 13 || p == 18 || p == 23) continue;
    // Position 14 opens the third group (8+1+4+1) and holds the version; 19 opens the fourth and
    // holds the variant, one of 8, 9, a or b.
    const size_t want = p == 14 ? 1 : p == 19 ? 4 : 16;
    EXPECT_EQ(perPosition[p].size(), want) << "position " << p;
  }
}

TEST(QuoteText, EscapesWhatWouldBreakALogLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"database is locked", R"("database is locked")"},
      {R"(no "such" \ table)", R"("no \"such\" \\ table")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"\x1b[31m\x7f\0"s, R"("\x1b[31m\x7f\x00")"},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"é and 😀 stay", R"("é and 😀 stay")"},
      {"C1 \xc2\x85 and \u2028", R"("C1 \u0085 and \u2028")"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteText(c.in), c.out) << c.in;
}

TEST(PostUrl, AppendsThePathAsTextOrSaysWhyNot) {
  struct Case {
    const char* apiUrl;
    // The path is pasted on unchanged, so a trailing slash in the base gives two. A base needs an
    // http or https scheme in either case, a host without spaces and a port up to 65535.
    const char* want;  // empty: refused
  } cases[] = {
      {"http://console:8080", "http://console:8080/sondas/insertinci"},
      {"https://console/base", "https://console/base/sondas/insertinci"},
      {"http://console/", "http://console//sondas/insertinci"},
      {"http://console/base/", "http://console/base//sondas/insertinci"},
      {"HTTP://console", "HTTP://console/sondas/insertinci"},
      {"", ""},
      {"console:8080", ""},
      {"127.0.0.1:8080", ""},
      {"ftp://console", ""},
      {"file:///etc/passwd#", ""},
      {"http://con sole", ""},
      {"http://console:99999", ""},
  };
  for (const Case& c : cases) {
    const Result<std::string> got = PostUrl(c.apiUrl, "/sondas/insertinci");
    EXPECT_EQ(got.value, c.want) << c.apiUrl;
    // Success and a non-empty value must go together, so a refusal can't leave a partial URL
    // behind.
    EXPECT_EQ(got.ok(), !got.value.empty()) << c.apiUrl << ": " << got.error;
  }
}

}  // namespace
}  // namespace dorvane
