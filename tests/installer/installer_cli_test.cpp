// The installer program itself, run as an administrator runs it, inside a
// private mount namespace (empty /opt and /etc/systemd/system) with a
// systemctl stand-in first in PATH, against the console stand-in or, where a
// test needs an answer the console does not give, a recording fake.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <thread>

#include "common/config.h"
#include "console/server.h"
#include "console/store.h"
#include "sandbox.h"

namespace {

using namespace installer_test;

// The PIN the fixture's console is started with. FakeConsole checks no PIN, so tests that use it
// may send another one.
constexpr const char* kPin = "pin-4711";
const fs::path kDest = "/opt/dorvane";
const fs::path kConfig = "/opt/dorvane/securitydb";
// Fragments looked for one by one in the usage text, so its layout and order can change without
// breaking the tests that search for them.
const std::string kUsageTexts[] = {
    "Usage:",       "Install Tembra Wardix", "Enroll agent (need --console --pin)",
    "Enroll PIN",   "Console host",          "Agent Name",
    "Linux version", "Help"};
// One log line: "YYYY/MM/DD HH:MM:SS ", a message, a single line feed.
bool IsLogLine(const std::string& s) {
  // Each 'd' stands for one decimal digit and every other character must match itself. The shape
  // is 20 characters long.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  // At least 22 characters are needed: the 20 of the stamp, one of message and the line feed. The
  // length test comes first because it keeps back() and the indexing below within the string.
  if (s.size() < shape.size() + 2 || s.back() != '\n') return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return false;
  }
  // The first line feed must also be the last character, so output of two log lines is rejected.
  return s.find('\n') == s.size() - 1;
}

// The 100 characters of a key that start at pos, or "" if there are none.
std::string KeyAt(const std::string& s, std::size_t pos) {
  // Callers may pass the result of find() unchecked. npos has to be tested first, since npos + 100
  // wraps round to 99 and would pass the length test for longer strings.
  if (pos == std::string::npos || s.size() < pos + 100) return {};
  const std::string key = s.substr(pos, 100);
  // One character that is not a letter or digit voids the whole key. The cast matters because
  // isalnum is undefined for negative char values.
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return {};
  }
  return key;
}

// Answers every enrolment with a chosen status and keeps what was sent.
struct FakeConsole {
  // What one POST carried: the raw body, still form-encoded, and its content type.
  struct Request {
    std::string body;
    std::string contentType;
  };
  httplib::Server server;
  std::thread loop;
  int port = 0;
  // Written by the test between installer runs and read by the server's handler, hence atomic. The
  // default of 500 means a test must ask for 201 before an enrolment can succeed.
  std::atomic<int> status{500};
  // Not guarded by mu, so set it before the installer is started.
  std::function<void()> beforeAnswer;  // runs inside the request
  std::mutex mu;
  std::vector<Request> requests;

  FakeConsole() {
    server.Post("/sondas/enroll", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers just the recording. It is released before beforeAnswer runs, so a hook
        // may call Requests() without deadlocking.
        std::lock_guard<std::mutex> lock(mu);
        requests.push_back({req.body, req.get_header_value("Content-Type")});
      }
      if (beforeAnswer) beforeAnswer();
      res.status = status;
      // Tests compare the installer's output exactly, so an echoed body would make them fail.
      res.set_content("answer body the installer must not print\n", "text/plain");
    });
    // Binding happens in the constructor, so the port is known and Url() is valid before the loop
    // runs. A failed bind throws while no thread exists yet that would need joining.
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("fake console cannot listen");
    loop = std::thread([this] { server.listen_after_bind(); });
    // stop() ends only a loop that has started.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeConsole() {
    // Stopping makes listen_after_bind() return, which lets the join finish. A std::thread
    // destroyed while still joinable would terminate the test program.
    server.stop();
    loop.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Returns a copy made under the lock, so the caller can inspect it while the server goes on
  // recording.
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mu);
    return requests;
  }
};

// Gives each test a console with its own database and a system where nothing is installed. Tests
// run the real program through Installer() or Enrol(), then compare its output and exit status
// with what is on disk, in the console's database and in the systemctl log. /opt/dorvane and
// /etc/systemd/system are shared by all these tests, so they are emptied before each one; the
// other state lives in members and is new per test.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(kDest);
    for (const auto& e : fs::directory_iterator("/etc/systemd/system")) fs::remove_all(e.path());
    wardix::Settings s;
    s.db = (consoleDir.path / "console.db").string();
    // Port 0 lets the system pick a free port. ConsoleUrl() takes the real one from the running
    // console.
    s.port = 0;
    s.pin = kPin;
    auto r = wardix::StartConsole(s);
    ASSERT_TRUE(r.ok()) << r.error;
    console = std::move(r.value);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp failed, and console is then still null.
    if (console) wardix::StopConsole(*console);
    fs::remove_all(kDest);
  }

  std::string ConsoleUrl() const { return "http://127.0.0.1:" + std::to_string(console->port); }

  RunResult Installer(std::vector<std::string> args, const std::string& cwd = DELIVERED_DIR) {
    args.insert(args.begin(), INSTALLER_BIN);
    return RunProgram(args, {systemctl.Path(), "LANG=C"}, cwd);
  }

  // Enrols against the console stand-in with the right PIN.
  RunResult Enrol(const std::string& agent) {
    return Installer({"--enroll", "-c", ConsoleUrl(), "-p", kPin, "-a", agent, "-s", "Debian 12"});
  }

  // Reads the console's database file directly, so a test sees what was really stored and not what
  // an HTTP answer claims.
  std::optional<wardix::Agent> ConsoleAgent(const std::string& name) {
    auto db = wardix::ConnectStore((consoleDir.path / "console.db").string());
    EXPECT_TRUE(db.ok()) << db.error;
    auto a = wardix::FindAgent(db.value.get(), name);
    EXPECT_TRUE(a.ok()) << a.error;
    return a.value;
  }

  // A prepared /opt/dorvane with the given securitydb, as after --install.
  void Installed(const std::string& securitydb, mode_t mode = 0600) {
    // Creates one level only, so /opt must exist. A directory that is already there is no error.
    fs::create_directory(kDest);
    WriteFile(kConfig, securitydb, mode);
  }

  // The notice is compared byte for byte, spelling included, so a change of wording in the
  // installer has to be made here too.
  static std::string Notice(const std::string& key) {
    const std::string bangs(73, '!');
    return "Suscesfully Enrolled !!\nWardix running !!\n" + bangs +
           "\nFor an emergency shutdown (if you lost comunication with the console)\n"
           "Execute this command: touch /tmp/" + key +
           "\nNote: This procedure is for THIS agent and doesn't work with other Agent\n" + bangs +
           "\n";
  }

  // The key from the notice of a successful enrolment's output.
  static std::string KeyFromOutput(const std::string& out) {
    const std::string marker = "touch /tmp/";
    // The marker is 11 characters long, so a marker found at position 200 puts the key at 211 to
    // 310. Without a marker the result is empty, and KeyAt also returns empty for a damaged key.
    const std::size_t at = out.find(marker);
    return at == std::string::npos ? std::string() : KeyAt(out, at + marker.size());
  }

  // Declared before console so that it is destroyed after it: the directory holds the database the
  // console has open.
  TempDir consoleDir;
  std::unique_ptr<wardix::Console> console;
  SystemctlStandIn systemctl;
};

TEST_F(InstallerTest, InstallPutsTheDeliveredFilesInPlaceWithSafeModesWhateverTheUmask) {
  // Loosely permitted sources too: the installed modes must not follow them.
  TempDir loose;
  for (const char* f : {"Dorvane", "securitydb", "dorvane.db", "tembra.service"}) {
    fs::copy_file(fs::path(DELIVERED_DIR) / f, loose.path / f);
    ::chmod((loose.path / f).c_str(), 0777);
  }
  struct Case {
    mode_t umask;
    std::string from;
  };
  // Umask 077 would cut a plainly created 0755 directory down to 0700, while umask 0 would let the
  // 0777 of the loose sources through. Correct modes in all four cases mean they are set
  // explicitly.
  const Case cases[] = {{022, DELIVERED_DIR}, {077, DELIVERED_DIR}, {0, DELIVERED_DIR},
                        {0, loose.path.string()}};
  for (const Case& c : cases) {
    // The trace prints the umask in decimal: 022 shows as 18 and 077 as 63.
    SCOPED_TRACE("umask " + std::to_string(c.umask) + " from " + c.from);
    // An existing destination makes --install fail, so each round has to remove it. Clearing the
    // log makes Calls() report this round alone.
    fs::remove_all(kDest);
    fs::remove_all(systemctl.log);
    // The child process inherits the umask. It is put back straight after the run so that files
    // the test itself creates are not affected.
    mode_t old = ::umask(c.umask);
    RunResult r = Installer({"--install"}, c.from);
    ::umask(old);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Installing Tembra Wardix\nDone\n");
    EXPECT_EQ(r.err, "");
    struct stat st {};
    ASSERT_EQ(::stat(kDest.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    // The mask keeps the setuid, setgid and sticky bits along with the permissions, so a stray
    // special bit fails the test as well.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    const std::pair<fs::path, int> installed[] = {{kDest / "Dorvane", 0755},
                                                  {kDest / "securitydb", 0600},
                                                  {kDest / "dorvane.db", 0600}};
    for (const auto& [path, mode] : installed) {
      EXPECT_EQ(ModeOf(path), mode) << path;
      // The loose copies have the same content as the delivered files, so the delivered ones serve
      // as reference in every round.
      EXPECT_EQ(ReadFile(path), ReadFile(fs::path(DELIVERED_DIR) / path.filename())) << path;
    }
    EXPECT_EQ(ReadFile("/etc/systemd/system/tembra.service"),
              ReadFile(fs::path(DELIVERED_DIR) / "tembra.service"));
    // Installing only reloads systemd. Starting and enabling the service belong to a successful
    // enrolment.
    EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"daemon-reload"});
  }
}

TEST_F(InstallerTest, InstallOverAnExistingDirectoryStopsBeforeCopyingAnything) {
  // Enrolment is requested in the same call, so this server would record a request if the
  // installer went on after the failed install.
  FakeConsole fake;
  fs::create_directory(kDest);
  WriteFile(kDest / "marker", "left alone\n", 0644);
  RunResult r = Installer({"--install", "--enroll", "-c", fake.Url(), "-p", kPin});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Installing Tembra Wardix\nCan't make dest directory\n");
  EXPECT_TRUE(IsLogLine(r.err)) << r.err;
  EXPECT_NE(r.err.find("File exists"), std::string::npos) << r.err;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(kDest)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"marker"});
  EXPECT_EQ(ReadFile(kDest / "marker"), "left alone\n");
  EXPECT_FALSE(fs::exists("/etc/systemd/system/tembra.service"));
  EXPECT_TRUE(systemctl.Calls().empty());
  EXPECT_TRUE(fake.Requests().empty()) << "enrolled after a failed install";
}

// Pins down that missing source files are not reported: the directory is made, systemd is reloaded
// and the exit status is 0, with nothing copied.
TEST_F(InstallerTest, InstallFromADirectoryWithoutTheFilesStillSaysDone) {
  TempDir empty;
  RunResult r = Installer({"--install"}, empty.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Installing Tembra Wardix\nDone\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ModeOf(kDest), 0755);
  EXPECT_TRUE(fs::is_empty(kDest));
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"daemon-reload"});
}

TEST_F(InstallerTest, EnrolmentWritesKeyConsoleAndNameAndKeepsEveryOtherLine) {
  // Each line stands for a case: spaces around '=', a trailing comment, a list continued on an
  // indented line, a repeated key, and a key inside another section. The repeated key must shrink
  // to one line, and the one under [other] must stay.
  const std::string fixture =
      "# Tembra Wardix settings\n"
      "; the console link is written at enrolment\n"
      "apiurl = http://old-console:8080\n"
      "name=old-name ;kept comment\n"
      "execprotection=1\n"
      "protecteddirs=dorvane,cron.d\n"
      "\n"
      "# lists go on\n"
      "bannedcom=nmap\n"
      "  ,john\n"
      "key=stale-key\n"
      "key=second-stale\n"
      "[other]\n"
      "key=not-mine\n";
  // Readable by all before: the key must not stay that way.
  Installed(fixture, 0644);
  dorvane::ConfigResult before = dorvane::ReadConfigFrom(kConfig);
  ASSERT_EQ(before.error, "");

  // The space, '/', '+', '&' and '=' all need care in a form body. The name must come through the
  // POST into the database, and into the file, unchanged.
  const std::string name = "web 01/+&=";
  RunResult r = Enrol(name);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string key = KeyFromOutput(r.out);
  ASSERT_FALSE(key.empty()) << r.out;
  // The key was taken from this same output, so this checks the text around it. That the key is
  // the right one is shown below, by the file, the agent's reader and the database.
  EXPECT_EQ(r.out, "201\n" + Notice(key));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(kConfig),
            "# Tembra Wardix settings\n"
            "; the console link is written at enrolment\n"
            "apiurl=" + ConsoleUrl() + "\n"
            "name=" + name + " ;kept comment\n"
            "execprotection=1\n"
            "protecteddirs=dorvane,cron.d\n"
            "\n"
            "# lists go on\n"
            "bannedcom=nmap\n"
            "  ,john\n"
            "key=" + key + "\n"
            "[other]\n"
            "key=not-mine\n");
  EXPECT_EQ(ModeOf(kConfig), 0600);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(kDest), fs::directory_iterator()), 1);

  // The agent reads what the console registered.
  dorvane::ConfigResult after = dorvane::ReadConfigFrom(kConfig);
  ASSERT_EQ(after.error, "");
  EXPECT_EQ(after.value.PrivateKey, key);
  EXPECT_EQ(after.value.apiUrl, ConsoleUrl());
  EXPECT_EQ(after.value.agentname, name);
  EXPECT_EQ(after.value.bannedcom, before.value.bannedcom);
  auto agent = ConsoleAgent(name);
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(agent->key, key);
  EXPECT_EQ(agent->os, "Debian 12");
  EXPECT_EQ(systemctl.Calls(), (std::vector<std::string>{"start tembra", "enable tembra"}));
}

TEST_F(InstallerTest, InstallAndEnrolInOneCallInstallsFirst) {
  // --enroll stands before --install on purpose: the order of work must not follow the order of
  // the arguments.
  RunResult r = Installer(
      {"--enroll", "--install", "-c", ConsoleUrl(), "-p", kPin, "-a", "web-02", "-s", "Debian 12"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string key = KeyFromOutput(r.out);
  EXPECT_EQ(r.out, "Installing Tembra Wardix\nDone\n201\n" + Notice(key));
  EXPECT_EQ(systemctl.Calls(),
            (std::vector<std::string>{"daemon-reload", "start tembra", "enable tembra"}));
  // The delivered file, with only the three lines of the console link changed.
  auto withoutLink = [](const std::string& text) {
    std::string out;
    for (const std::string& line : Lines(text)) {
      // rfind with position 0 is a test for a prefix, so a commented-out "# key=" line is kept and
      // compared.
      if (line.rfind("key=", 0) == 0 || line.rfind("apiurl=", 0) == 0 ||
          line.rfind("name=", 0) == 0) {
        continue;
      }
      out += line + "\n";
    }
    return out;
  };
  const std::string installed = ReadFile(kConfig);
  EXPECT_EQ(withoutLink(installed), withoutLink(ReadFile(fs::path(DELIVERED_DIR) / "securitydb")));
  dorvane::ConfigResult c = dorvane::ReadConfigFrom(kConfig);
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.value.PrivateKey, key);
  EXPECT_EQ(c.value.apiUrl, ConsoleUrl());
  EXPECT_EQ(c.value.agentname, "web-02");
  EXPECT_EQ(ModeOf(kConfig), 0600);
}

TEST_F(InstallerTest, TwoEnrolmentsGiveTwoKeysAndTheSecondStays) {
  Installed("execprotection=1\n");
  RunResult first = Enrol("web-1");
  RunResult second = Enrol("web-2");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  const std::string k1 = KeyFromOutput(first.out), k2 = KeyFromOutput(second.out);
  ASSERT_EQ(k1.size(), 100u);
  ASSERT_EQ(k2.size(), 100u);
  EXPECT_NE(k1, k2);
  // The starting file has no link lines, so they are appended as key, apiurl, name. The second
  // enrolment replaces those values in place and adds no second set.
  EXPECT_EQ(ReadFile(kConfig),
            "execprotection=1\nkey=" + k2 + "\napiurl=" + ConsoleUrl() + "\nname=web-2\n");
  // The console keeps both agents although the file holds just the latest key.
  EXPECT_EQ(ConsoleAgent("web-1").value().key, k1);
  EXPECT_EQ(ConsoleAgent("web-2").value().key, k2);
}

TEST_F(InstallerTest, RefusalsOfTheConsoleAreShownAndChangeNothing) {
  const std::string fixture = "key=old\napiurl=http://old\nname=taken\n";
  struct Case {
    std::string pin;
    std::string out;
  };
  // Both cases use the taken name. The wrong PIN still gets 403 and not 409, so the PIN is judged
  // first and a caller without it does not learn which names exist.
  const Case cases[] = {{"wrong-pin", "403\n[ERROR] Wrong Enrollment Pin\n"},
                        {kPin, "409\n[ERROR] Agent name is in use\n"}};
  {
    // The name is taken by another host's enrolment.
    auto db = wardix::ConnectStore((consoleDir.path / "console.db").string());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(wardix::EnrollAgent(db.value.get(), "taken", "Debian 12", std::string(100, 'x'), 1).ok());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    fs::remove_all(kDest);
    Installed(fixture);
    RunResult r = Installer({"--enroll", "-c", ConsoleUrl(), "-p", c.pin, "-a", "taken"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(kConfig), fixture);
    EXPECT_TRUE(systemctl.Calls().empty());
  }
  // The refused enrolment must not have replaced the first host's key.
  EXPECT_EQ(ConsoleAgent("taken").value().key, std::string(100, 'x'));
}

TEST_F(InstallerTest, AnyOtherStatusIsPrintedAndTouchesNothing) {
  FakeConsole fake;
  const std::string fixture = "key=old\n";
  // 200 is among them because it does not count as an enrolment: the number is printed, the exit
  // status is 0 and the file stays as it was.
  for (int status : {500, 400, 302, 200}) {
    SCOPED_TRACE(status);
    fs::remove_all(kDest);
    Installed(fixture);
    fake.status = status;
    RunResult r = Installer({"--enroll", "-c", fake.Url(), "-p", kPin, "-a", "web"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::to_string(status) + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(kConfig), fixture);
    EXPECT_TRUE(systemctl.Calls().empty());
  }
  // One request per run: no status leads to a second attempt.
  EXPECT_EQ(fake.Requests().size(), 4u);
}

TEST_F(InstallerTest, TheFormIsUrlEncodedInItsOrder) {
  FakeConsole fake;
  Installed("key=old\n");
  // Also covers the long option names. The fake answers with its default 500, which still exits
  // with 0; the recorded body is what counts here.
  RunResult r = Installer({"--enroll", "--console", fake.Url(), "--pin", "p+n%1", "--agent",
                           "web 01&x=y", "--so", "Debian GNU/Linux 12 (bookworm)"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
  const std::size_t at = requests[0].body.find("&apikey=");
  // "&apikey=" is 8 characters long. npos is passed on unchanged because npos + 8 would wrap round
  // to 7 and look like a real position.
  const std::string key = KeyAt(requests[0].body, at == std::string::npos ? at : at + 8);
  ASSERT_FALSE(key.empty()) << requests[0].body;
  // Spaces become '+', so a real '+' must be sent as %2B, and '%' as %25. The fields come in the
  // order agent, apikey, pin, so.
  EXPECT_EQ(requests[0].body, "agent=web+01%26x%3Dy&apikey=" + key +
                                  "&pin=p%2Bn%251&so=Debian+GNU%2FLinux+12+%28bookworm%29");
}

TEST_F(InstallerTest, EnrolmentWithoutAUsableConsoleFailsBeforeWritingAnything) {
  FakeConsole fake;
  // With 201 as the answer, a request that did get through would end in a visible enrolment.
  fake.status = 201;
  const std::string port = std::to_string(fake.port);
  const std::vector<std::string> cases[] = {
      {},                                   // no --console at all
      {"-c", ""},
      {"-c", "127.0.0.1:" + port},          // no scheme: nothing may guess one
      {"-c", "localhost:" + port},
      {"-c", "ftp://127.0.0.1:" + port},
      {"-c", "http://127.0.0.1:1"},         // nothing listens there
  };
  const std::string fixture = "key=old\n";
  for (const auto& extra : cases) {
    // back() on the empty case would be undefined, so that case gets its own label.
    SCOPED_TRACE(extra.empty() ? "no --console" : extra.back());
    fs::remove_all(kDest);
    Installed(fixture);
    std::vector<std::string> args = {"--enroll", "-p", kPin, "-a", "web"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = Installer(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(IsLogLine(r.err)) << r.err;
    EXPECT_EQ(ReadFile(kConfig), fixture);
    EXPECT_TRUE(systemctl.Calls().empty());
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(InstallerTest, ValuesTheConfigurationCannotHoldAreRefusedBeforeThePost) {
  FakeConsole fake;
  fake.status = 201;
  Installed("key=old\n");
  // The line feed would end the name line and start a second setting, and " ;" begins a trailing
  // comment. The other two have a space at the edge of the value.
  const std::pair<std::string, std::string> cases[] = {
      {fake.Url(), "web\nbpfprotection=0"}, {fake.Url(), " web"}, {fake.Url(), "web ;01"},
      {fake.Url() + " ", "web"}};
  for (const auto& [url, agent] : cases) {
    SCOPED_TRACE(url + " " + agent);
    RunResult r = Installer({"--enroll", "-p", kPin, "-c", url, "-a", agent});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(IsLogLine(r.err)) << r.err;
  }
  // The file and the request list are not reset between rounds, so one check after the loop covers
  // all four.
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(ReadFile(kConfig), "key=old\n");
}

TEST_F(InstallerTest, HelpOnlyPrintsTheUsage) {
  FakeConsole fake;
  fake.status = 201;
  // Help wins wherever it stands on the line, even next to a complete install and enrol request.
  const std::vector<std::string> cases[] = {
      {"--help"},
      {"--help", "--install"},
      {"--install", "--enroll", "-c", fake.Url(), "-p", kPin, "--help"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    RunResult r = Installer(args);
    EXPECT_EQ(r.status, 0);
    // The usage goes to stderr, also when it was asked for.
    EXPECT_EQ(r.out, "");
    for (const std::string& text : kUsageTexts) EXPECT_NE(r.err.find(text), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(kDest));
  }
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_TRUE(systemctl.Calls().empty());
}

TEST_F(InstallerTest, AMalformedCommandLineIsRefusedWithTheUsage) {
  // In order: an unknown long and short option, a stray argument, and options whose value is
  // missing, one of them after the short form of the same option was already given.
  const std::vector<std::string> cases[] = {
      {"--bogus"}, {"-x"}, {"--install", "extra"}, {"--pin"}, {"--install", "-c"},
      {"-a", "web", "--agent"},
      // A request for help does not excuse a malformed line.
      {"--help", "--bogus"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    RunResult r = Installer(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    for (const std::string& text : kUsageTexts) EXPECT_NE(r.err.find(text), std::string::npos) << text;
    // The complaint comes before the usage.
    EXPECT_GT(r.err.find("Usage:"), 0u) << r.err;
    EXPECT_FALSE(fs::exists(kDest));
    EXPECT_TRUE(systemctl.Calls().empty());
  }
}

TEST_F(InstallerTest, AnUnreadableConfigurationIsFoundBeforeTheConsoleHearsOfTheKey) {
  FakeConsole fake;
  fake.status = 201;
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string out;
  };
  const Case cases[] = {
      {"missing", [] { fs::create_directory(kDest); },
       "Fail to read file: open /opt/dorvane/securitydb: No such file or directory"},
      {"a directory", [] { fs::create_directories(kConfig); },
       "Fail to read file: read /opt/dorvane/securitydb: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kDest);
    c.prepare();
    RunResult r = Installer({"--enroll", "-c", fake.Url(), "-p", kPin, "-a", "web"});
    EXPECT_EQ(r.status, 1);
    // This message goes to stdout without a line feed at the end, unlike the log lines on stderr.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_TRUE(systemctl.Calls().empty());
}

TEST_F(InstallerTest, AConfigurationThatVanishesDuringTheEnrolmentEndsIt) {
  FakeConsole fake;
  fake.status = 201;
  // The hook runs after the installer has found the file readable and sent its request, but before
  // the answer arrives. The file is therefore gone when it is read again for the update.
  fake.beforeAnswer = [] { fs::remove(kConfig); };
  Installed("key=old\n");
  RunResult r = Installer({"--enroll", "-c", fake.Url(), "-p", kPin, "-a", "web"});
  EXPECT_EQ(r.status, 1);
  // The 201 comes first because the console had already accepted. No notice follows, and the file
  // is not created anew.
  EXPECT_EQ(r.out, "201\nFail to read file: open /opt/dorvane/securitydb: No such file or directory");
  EXPECT_FALSE(fs::exists(kConfig));
  EXPECT_TRUE(systemctl.Calls().empty());
}

TEST_F(InstallerTest, AFailedWriteLeavesTheOldFileWholeAndStartsNothing) {
  const std::string fixture = "key=old\nprotproc=Dorvane\n";
  Installed(fixture);
  // The directory is bound onto itself to give it a mount of its own. Linux ignores MS_RDONLY on
  // the first bind, so read-only takes a second, remounting call. Permission bits would not do,
  // since root passes over them.
  ASSERT_EQ(::mount(kDest.c_str(), kDest.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, kDest.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  RunResult r = Enrol("web-ro");
  ::umount2(kDest.c_str(), MNT_DETACH);
  // The checks wait until the read-only mount is detached, so a failing one cannot leave it in the
  // way of the cleanup.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "201\n");
  EXPECT_TRUE(IsLogLine(r.err)) << r.err;
  EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(kConfig), fixture);
  // The one entry is securitydb itself, so no temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(kDest), fs::directory_iterator()), 1);
  EXPECT_TRUE(systemctl.Calls().empty());
}

}  // namespace
