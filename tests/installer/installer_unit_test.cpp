// The installer's pieces on their own, and the delivered securitydb. Where the
// installer must agree with the agent (the INI file), the agent's own reader
// is the judge.
#include <gtest/gtest.h>
#include <ini.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/config.h"
#include "monitors/probe_object.h"
#include "installer/installer.h"
#include "probes/records.h"

namespace {

namespace fs = std::filesystem;
namespace ti = tembra_installer;
using dorvane::ConfigGlobal;

// Creates the file under a name built from the process id and a counter that grows with each call,
// so neither a later call nor a test process running beside this one reuses it. The caller has to
// remove it.
std::string Write(const std::string& content) {
  static int n = 0;
  fs::path p = fs::temp_directory_path() /
               ("installer-unit-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".ini");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before a reader opens the returned path.
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

// The agent's reading of an INI text.
dorvane::ConfigResult AgentReads(const std::string& content) {
  std::string path = Write(content);
  // The result is held by value, so the file can go before it is returned. Errors stay in the
  // result for the caller to check.
  dorvane::ConfigResult r = dorvane::ReadConfigFrom(path);
  fs::remove(path);
  return r;
}

TEST(Key, BytesMapOntoTheAlphabetAndHighBytesAreSkipped) {
  struct Case {
    std::vector<unsigned char> batch;
    // How many characters are asked for. The loop below starts each case with an empty key, so
    // this is also the longest key a case can give.
    std::size_t want;
    std::string key;
    // Batch bytes consumed, counting the skipped ones: {248, 255, 250, 1} yields the single
    // character "B" but uses 4. Once enough characters are there the rest stays unread, so {1, 2,
    // 3, 4} with want 2 uses 2.
    std::size_t used;
  };
  const Case cases[] = {
      {{0, 25, 26, 51, 52, 61}, 100, "AZaz09", 6},
      // 247 is the last byte kept: 247 = 3 * 62 + 61.
      {{62, 123, 185, 247}, 100, "A999", 4},
      {{248, 255, 250, 1}, 100, "B", 4},
      {{1, 2, 3, 4}, 2, "BC", 2},
  };
  for (const Case& c : cases) {
    std::string key;
    std::size_t used = ti::AppendKeyChars(key, c.want, c.batch);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(used, c.used) << c.key;
  }
}

TEST(Key, KeysAreUniformOverTheAlphabet) {
  constexpr int kKeys = 10000;
  std::map<char, long> counts;
  std::set<std::string> seen;
  for (int i = 0; i < kKeys; ++i) {
    ti::KeyResult k = ti::MakeKey();
    // The fatal checks end the test at the first bad key; the statistics further down assume
    // exactly 100 characters from each of the kKeys keys.
    ASSERT_EQ(k.error, "");
    ASSERT_EQ(k.value.size(), 100u);
    seen.insert(k.value);
    for (char c : k.value) ++counts[c];
  }
  // A set drops duplicates, so one repeated key already makes it smaller than kKeys.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kKeys));
  ASSERT_EQ(counts.size(), 62u) << "characters outside the alphabet or missing ones";
  // Each count is binomial: n = 1,000,000, p = 1/62. Eight standard
  // deviations (about 1,000) cannot be exceeded by chance in practice, while a
  // plain "byte mod 62" would give eight characters 5/4 of the others' share,
  // about 3,900 above the mean.
  const double n = 100.0 * kKeys, p = 1.0 / 62, mean = n * p;
  // With these numbers the mean is about 16,129 and one standard deviation about 126, which puts
  // the tolerance near 1,008.
  const double tolerance = 8 * std::sqrt(n * p * (1 - p));
  for (char c : ti::kKeyAlphabet) {
    // Indexing the map gives 0 for a character that was not seen. A foreign character standing in
    // for a missing one would pass the size check of 62 but fail here, 0 being far outside the
    // tolerance.
    EXPECT_NEAR(static_cast<double>(counts[c]), mean, tolerance) << "character " << c;
  }
}

TEST(Form, FieldsAreUrlEncodedInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
  };
  // A space turns into "+", so a literal "+" must become %2B or the two could not be told apart.
  // Letters, digits and "*-._" stay as they are, while "~" is escaped. Bytes outside ASCII are
  // escaped one at a time with upper-case hex digits, and an empty value keeps its "=".
  const Case cases[] = {
      {{{"agent", "web 01&x=y"}, {"so", "Debian GNU/Linux 12 (bookworm)"}},
       "agent=web+01%26x%3Dy&so=Debian+GNU%2FLinux+12+%28bookworm%29"},
      {{{"pin", "p+n%1~"}}, "pin=p%2Bn%251%7E"},
      {{{"a", "*-._AZaz09"}}, "a=*-._AZaz09"},
      {{{"u", "\xC3\xA9\t\n"}}, "u=%C3%A9%09%0A"},
      {{{"e", ""}, {"f", ""}}, "e=&f="},
  };
  for (const Case& c : cases) EXPECT_EQ(ti::EncodeForm(c.fields), c.body);
}

// As long as the keys MakeKey returns, so the rewrite and the agent's reader are tried with a line
// of realistic length.
const std::string kK(100, 'K');
// The colons matter: the reader also takes ":" as a delimiter, but splits at the first one it
// meets, which is the "=" written after the key name.
const std::string kU = "https://console.example:8443/base";
const std::string kN = "web 01";

std::string Set(const std::string& text) {
  // The order of this list shows in the expected texts: keys the input lacks are added as key,
  // apiurl, name.
  return ti::SetIniKeys(text, {{"key", kK}, {"apiurl", kU}, {"name", kN}});
}

// Every field but the three the installer writes.
const std::array<std::string ConfigGlobal::*, 23> kOtherFields = {
    &ConfigGlobal::shouldexec,   &ConfigGlobal::shouldkernel,  &ConfigGlobal::shoulddelete,
    &ConfigGlobal::shouldwrite,  &ConfigGlobal::shoulddll,     &ConfigGlobal::shouldptrace,
    &ConfigGlobal::shouldmount,  &ConfigGlobal::shouldbpf,     &ConfigGlobal::shoulddb,
    &ConfigGlobal::protecteddirs, &ConfigGlobal::excludeddirs, &ConfigGlobal::parentsuspect,
    &ConfigGlobal::excludedbins, &ConfigGlobal::dbaccess,      &ConfigGlobal::noscript,
    &ConfigGlobal::excludedfiles, &ConfigGlobal::dlopenfile,   &ConfigGlobal::shouldmem,
    &ConfigGlobal::docker,       &ConfigGlobal::procfile,      &ConfigGlobal::bannedcom,
    &ConfigGlobal::protproc,     &ConfigGlobal::bpfprog,
};

// Each case is judged twice: byte for byte against the expected text, then by what the agent reads
// from the input and from the output.
TEST(IniRewrite, SetsTheThreeKeysAndKeepsEveryOtherLine) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
    bool readable = true;  // whether the agent's reader accepts the file
  };
  const std::string K = kK, U = kU, N = kN;
  // The first occurrence of a key is replaced in place and later ones in the unnamed section are
  // removed. In the "[]" case name and apiurl occur only after [extra], in the reopened section;
  // they are removed there and written before [extra], so each name is left once.
  const Case cases[] = {
      {"empty file", "", "key=" + K + "\napiurl=" + U + "\nname=" + N + "\n"},
      {"replaced where they stand, whatever the spacing and delimiter",
       "# head\napiurl = http://old\nexecprotection=1\nname : old-name\nkey=old\n",
       "# head\napiurl=" + U + "\nexecprotection=1\nname=" + N + "\nkey=" + K + "\n"},
      {"a repeated key is dropped, since the reader would join the values",
       "key=a\nprotproc=Dorvane\nkey = b\n",
       "key=" + K + "\nprotproc=Dorvane\napiurl=" + U + "\nname=" + N + "\n"},
      {"continuation lines of a replaced key go, even after blank and comment lines; "
       "those of other keys stay",
       "apiurl=http://old\n  /more\n\n\t/after-blank\n; note\n  /after-comment\n"
       "bannedcom=nmap\n  ,john\n",
       "apiurl=" + U + "\n\n; note\nbannedcom=nmap\n  ,john\nkey=" + K + "\nname=" + N + "\n"},
      {"other sections are untouched; missing keys go before the first header",
       "protproc=Dorvane\n[extra]\nkey=other\nname=other\n",
       "protproc=Dorvane\nkey=" + K + "\napiurl=" + U + "\nname=" + N +
           "\n[extra]\nkey=other\nname=other\n"},
      {"a [] header reopens the unnamed section",
       "key=a\n[extra]\nname=x\n[]\nname=old\napiurl=old\n",
       "key=" + K + "\napiurl=" + U + "\nname=" + N + "\n[extra]\nname=x\n[]\n"},
      {"an inline comment on a replaced line stays", "key=old ;set by the installer\n",
       "key=" + K + " ;set by the installer\napiurl=" + U + "\nname=" + N + "\n"},
      {"CRLF line ends are kept; a last line without line end gets one",
       "protproc=Dorvane\r\nname=old\r\nkey=old",
       "protproc=Dorvane\r\nname=" + N + "\r\nkey=" + K + "\r\napiurl=" + U + "\r\n"},
      {"a byte order mark before the first key stays", "\xEF\xBB\xBFkey=old\nname=old\n",
       "\xEF\xBB\xBFkey=" + K + "\nname=" + N + "\napiurl=" + U + "\n"},
      {"commented-out keys stay comments", "; key=\n# name=old\n",
       "; key=\n# name=old\nkey=" + K + "\napiurl=" + U + "\nname=" + N + "\n"},
      {"an indented first line is a key, not a continuation", "  key=old\nname=old\n",
       "key=" + K + "\nname=" + N + "\napiurl=" + U + "\n"},
      {"a line the reader rejects is left as it is", "just words\nkey=old\n",
       "just words\nkey=" + K + "\napiurl=" + U + "\nname=" + N + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = Set(c.in);
    EXPECT_EQ(out, c.out);
    // A text the reader rejects yields no values to compare, so such a case ends with the byte
    // comparison.
    if (!c.readable) continue;
    dorvane::ConfigResult before = AgentReads(c.in);
    dorvane::ConfigResult after = AgentReads(out);
    // The input must be readable too, otherwise the fields of "before" would say nothing about
    // what the rewrite has to preserve.
    ASSERT_EQ(before.error, "");
    ASSERT_EQ(after.error, "");
    EXPECT_EQ(after.value.PrivateKey, kK);
    EXPECT_EQ(after.value.apiUrl, kU);
    EXPECT_EQ(after.value.agentname, kN);
    // Walks the pointers to members and compares each field before and after, which shows a
    // neighbouring line that was swallowed or joined to another value.
    for (auto field : kOtherFields) EXPECT_EQ(after.value.*field, before.value.*field);
  }
}

// The comparison works in both directions: accepting a value that comes back changed fails, and so
// does refusing one that comes back intact. "a;b" survives because ";" opens an inline comment
// only after a blank; "a ;b" is cut to "a".
TEST(IniRewrite, ValuesAreRefusedExactlyWhenTheAgentWouldReadThemBackAltered) {
  const std::string values[] = {"web-01", "web 01", "a;b",  "a ;b", "a\t;b", " a",
                                "a ",     "a\tb",   "a\nb", "a\rb", "x=y",   "k:v",
                                "#a",     ";a",     "a#b",  "",     "[s]",   "\xC3\xA9"};
  for (const std::string& v : values) {
    dorvane::ConfigResult r = AgentReads("name=" + v + "\n");
    // A value can also make the whole text unreadable, which counts as altered, so the error is
    // looked at before the name.
    const bool readBack = r.error.empty() && r.value.agentname == v;
    EXPECT_EQ(ti::IniValueProblem(v).empty(), readBack) << "value \"" << v << "\"";
  }
}

// The unnamed section's key names, as often as they occur.
std::multiset<std::string> KeyNames(const std::string& path) {
  std::multiset<std::string> names;
  int rc = ini_parse(
      path.c_str(),
      [](void* user, const char* section, const char* name, const char*) -> int {
        // Lines ahead of the first header arrive with an empty section name. The callback captures
        // nothing, as a C function pointer requires, and reaches the set through the user pointer.
        if (section[0] == '\0') static_cast<std::multiset<std::string>*>(user)->insert(name);
        // Nonzero tells the parser to go on; 0 would be reported as an error on this line.
        return 1;
      },
      &names);
  // 0 means the file was opened and each line parsed; a line number or a negative value means it
  // was not.
  EXPECT_EQ(rc, 0) << path;
  return names;
}

TEST(DeliveredSecuritydb, HoldsEveryKeyOnceAndEveryListFitsItsMap) {
  const std::string path = std::string(DELIVERED_DIR) + "/securitydb";
  const std::multiset<std::string> expected = {
      "apiurl",        "name",        "key",           "execprotection", "kernelprotection",
      "deletefileprotection", "writefileprotection", "dllprotection", "ptraceprotection",
      "mountprotection", "bpfprotection", "protecteddirs", "excludeddirs", "excludedfiles",
      "parentsuspect", "ecludedbins", "dbaccess",      "noscript",       "dlopenfile",
      "memfd",         "docker",      "procfile",      "bannedcom",      "protproc",
      "bpfprog"};
  // Comparing multisets catches a missing key, an unknown one and a repeated one alike.
  EXPECT_EQ(KeyNames(path), expected);

  dorvane::ConfigResult r = dorvane::ReadConfigFrom(path);
  ASSERT_EQ(r.error, "");
  const ConfigGlobal& c = r.value;
  // Filled in at enrolment; an agent started before it ends at once.
  EXPECT_EQ(c.apiUrl, "");
  EXPECT_EQ(c.agentname, "");
  EXPECT_EQ(c.PrivateKey, "");

  // Anything but "0" or "1" would be off while looking on ("1 ", "yes").
  for (const std::string* s : {&c.shouldexec, &c.shouldkernel, &c.shoulddelete, &c.shouldwrite,
                               &c.shoulddll, &c.shouldptrace, &c.shouldmount, &c.shouldbpf,
                               &c.noscript, &c.shouldmem, &c.docker}) {
    EXPECT_TRUE(*s == "0" || *s == "1") << "switch value \"" << *s << "\"";
  }

  struct List {
    const char* key;
    // Refers into r.value, which lives until the end of the test.
    const std::string& value;
    std::size_t width;
    // For the two short lists one slot fewer counts, so a list with SHORT_LIST_SLOTS entries
    // already fails the size check below.
    std::size_t usable;  // slots the probes compare
  };
  const List lists[] = {
      {"protecteddirs", c.protecteddirs, HOTDIRS_WIDTH, LIST_SLOTS},
      {"excludeddirs", c.excludeddirs, DIRSEXCLUDED_WIDTH, LIST_SLOTS},
      {"excludedfiles", c.excludedfiles, FILESEXCLUDED_WIDTH, LIST_SLOTS},
      {"parentsuspect", c.parentsuspect, PARENTSUSPECT_WIDTH, SHORT_LIST_SLOTS - 1},
      {"dbaccess", c.dbaccess, DBYES_WIDTH, SHORT_LIST_SLOTS - 1},
      {"procfile", c.procfile, PROCFILE_WIDTH, LIST_SLOTS},
      {"bannedcom", c.bannedcom, BANNEDCOM_WIDTH, LIST_SLOTS},
      {"protproc", c.protproc, PROTPROC_WIDTH, LIST_SLOTS},
      {"bpfprog", c.bpfprog, BPFPROG_WIDTH, LIST_SLOTS},
  };
  for (const List& l : lists) {
    SCOPED_TRACE(l.key);
    dorvane::ListEntries e = dorvane::EncodeList(l.key, l.value, l.width);
    EXPECT_EQ(e.error, "");
    EXPECT_LE(e.value.size(), l.usable);
    // An empty list is allowed. Leaving here keeps whatever SplitList makes of an empty text from
    // failing the checks on single entries.
    if (l.value.empty()) continue;
    // An empty entry (",," or a trailing comma) would match every process
    // whose name cannot be read; a blank would become part of a name.
    for (const std::string& entry : dorvane::SplitList(l.value)) {
      EXPECT_FALSE(entry.empty());
      EXPECT_EQ(entry.find_first_of(" \t"), std::string::npos) << entry;
    }
  }
  // Kernel threads have empty names and must keep matching a free slot.
  EXPECT_LT(dorvane::SplitList(c.procfile).size(), static_cast<std::size_t>(LIST_SLOTS));
  // dllprotection, once switched on, must find a library with dlopen in it.
  EXPECT_TRUE(fs::is_regular_file(c.dlopenfile)) << c.dlopenfile;
}

}  // namespace
