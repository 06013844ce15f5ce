// HTTPS between the agent's side and the console, verified against the
// system's authorities. A throw-away authority signs the console's
// certificate; until that authority is in the trust store (the Debian way:
// /usr/local/share/ca-certificates and update-ca-certificates) the installer
// cannot enrol and the agent's polls and posts fail, and afterwards the whole
// road works: enrolment, poll, arming, an incident. A certificate for another
// name fails even once the authority is trusted.
//
// The name resolution and the trust store are changed in a private mount
// namespace of this test inside the guest only.
#include <sched.h>
#include <sys/mount.h>

#include "agent_harness.h"
#include "investigate/evidence.h"
#include "store/querystatus.h"

namespace dorvane::test {
namespace {

using namespace std::chrono_literals;

const std::string kWork = "/tmp/tls-e2e";
const std::string kOpt = "/opt/tls-e2e";
const std::string kName = "console.wardix.test";
const std::string kOtherName = "other.wardix.test";
const int kPort = 18443;       // certificate for kName
const int kWrongPort = 18444;  // certificate for kOtherName, reached as kName
const std::string kUrl = "https://" + kName + ":" + std::to_string(kPort);
// The bundle Debian's libcurl verifies against by default.
const std::string kBundle = "/etc/ssl/certs/ca-certificates.crt";
const std::string kWrongUrl = "https://" + kName + ":" + std::to_string(kWrongPort);

struct Outcome {
  int status = -2;
  std::string output;
};

// Runs argv to its end with standard output and error collected.
Outcome RunLogged(const std::vector<std::string>& argv) {
  static int n = 0;
  std::string log = kWork + "/run" + std::to_string(++n) + ".log";
  Outcome r;
  r.status = WaitExit(SpawnLogged(argv, log));
  r.output = ReadFile(log);
  return r;
}

std::string Must(const Outcome& r, const std::string& what) {
  return r.status == 0 ? std::string() : what + " exited with " + std::to_string(r.status) + ": " + r.output;
}

std::string InOpt(const std::string& name, const char* from) {
  std::filesystem::create_directories(kOpt);
  std::string path = kOpt + "/" + name;
  std::filesystem::copy_file(from, path, std::filesystem::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
  return path;
}

// A throw-away authority and certificates for kName and kOtherName signed by it.
std::string MakeCertificates() {
  std::string err;
  // The test's authority, and an unrelated one that is trusted from the
  // start, so the store is never empty whatever this machine holds.
  for (const std::string& ca : {kWork + "/ca", kWork + "/unrelated"}) {
    if (err.empty())
      err = Must(RunLogged({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                            "/CN=Wardix throw-away " + ca.substr(kWork.size() + 1), "-keyout", ca + ".key", "-out",
                            ca + ".crt"}),
                 "openssl req (" + ca + ")");
  }
  const std::string ca = kWork + "/ca";
  for (const std::string& name : {kName, kOtherName}) {
    if (!err.empty()) return err;
    const std::string base = kWork + "/" + name;
    std::ofstream(base + ".ext") << "subjectAltName=DNS:" << name << "\nextendedKeyUsage=serverAuth\n";
    err = Must(RunLogged({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-subj", "/CN=" + name, "-keyout", base + ".key", "-out", base + ".csr"}),
               "openssl req (" + name + ")");
    if (err.empty())
      err = Must(RunLogged({"/usr/bin/openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca + ".crt", "-CAkey",
                            ca + ".key", "-CAcreateserial", "-days", "2", "-extfile", base + ".ext", "-out",
                            base + ".crt"}),
                 "openssl x509 (" + name + ")");
  }
  return err;
}

// Over a read-only directory of the guest: an overlay whose writes stay in
// this test's scratch space.
std::string Overlay(const std::string& dir) {
  std::string n = dir;
  std::replace(n.begin(), n.end(), '/', '_');
  const std::string upper = kWork + "/ovl/" + n + "/upper", work = kWork + "/ovl/" + n + "/work";
  std::filesystem::create_directories(upper);
  std::filesystem::create_directories(work);
  std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0)
    return "overlay on " + dir + ": " + std::strerror(errno);
  return {};
}

// The guest's own view: kName and kOtherName resolve to the loopback, and the
// trust store takes writes. Never on a machine of its own: the runner sets
// RVM_KERNEL in the guest only, and the mounts are made in a namespace of
// their own besides.
std::string PrepareGuest() {
  if (std::getenv("RVM_KERNEL") == nullptr) return "not in a kernel guest: refusing to touch /etc";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + std::strerror(errno);
  std::ofstream(kWork + "/hosts") << "127.0.0.1 localhost " << kName << " " << kOtherName << "\n";
  if (::mount((kWork + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind /etc/hosts: ") + std::strerror(errno);
  std::string err = Overlay("/usr/local/share/ca-certificates");
  if (!err.empty()) return err;
  if (::mount("tmpfs", "/etc/ssl/certs", "tmpfs", 0, "mode=0755") != 0)
    return std::string("tmpfs on /etc/ssl/certs: ") + std::strerror(errno);
  return {};
}

// update-ca-certificates over the guest's store, which starts empty. Only
// the local administrator's authorities are selected (the configuration of
// the distribution's ones is empty): linking every one of them costs a few
// processes each, minutes in an emulated guest. Java's keystore hook is left
// out too: it runs dpkg's pending triggers, nothing libcurl reads.
Outcome UpdateTrust() {
  std::filesystem::create_directories(kWork + "/no-hooks");
  std::ofstream(kWork + "/ca-certificates.conf").flush();
  return RunLogged({"/usr/sbin/update-ca-certificates", "--certsconf", kWork + "/ca-certificates.conf", "--hooksdir",
                    kWork + "/no-hooks"});
}

struct ConsoleRun {
  std::string dir, config, log;
  pid_t pid = -1;
  ~ConsoleRun() {
    if (pid > 0) Reap(pid);
  }
};

// An HTTPS console with the certificate of certName on port.
std::string StartConsole(ConsoleRun& c, const std::string& bin, const std::string& certName, int port) {
  c.dir = kWork + "/console-" + std::to_string(port);
  std::filesystem::create_directories(c.dir);
  c.config = c.dir + "/console.ini";
  c.log = c.dir + "/console.log";
  std::ofstream(c.config) << "listen=127.0.0.1\nport=" << port << "\ndb=" << c.dir << "/console.db\ntls_cert="
                          << kWork << "/" << certName << ".crt\ntls_key=" << kWork << "/" << certName << ".key\n";
  c.pid = SpawnLogged({bin, "serve", "--config", c.config}, c.log);
  if (!WaitFor([&] { return ReadFile(c.log).find("listening on https://") != std::string::npos; }, 20s))
    return "console on " + std::to_string(port) + " did not start: " + ReadFile(c.log);
  return {};
}

// One incident waiting in the agent's store, as the store writer files them.
std::string SeedIncident(const std::string& title) {
  sqlite3* h = nullptr;
  std::string err;
  if (sqlite3_open("/opt/dorvane/dorvane.db", &h) != SQLITE_OK) err = "open dorvane.db";
  std::string sql = "insert into incidents(time, command, pid, username, integrity, itext) values(strftime('%s','now'), "
                    "'/usr/bin/true', '4242', 'root', 'good', '" + title + "')";
  if (err.empty() && sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) err = sqlite3_errmsg(h);
  sqlite3_close(h);
  return err;
}

std::vector<Row> Agents(const ConsoleRun& c) { return Rows(c.dir + "/console.db", "agents", "name"); }

class TlsEndToEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(kWork);
    error_ = PrepareGuest();
    if (error_.empty()) error_ = MakeCertificates();
    if (error_.empty()) {
      std::filesystem::copy_file(kWork + "/unrelated.crt", "/usr/local/share/ca-certificates/wardix-unrelated.crt",
                                 std::filesystem::copy_options::overwrite_existing);
      error_ = Must(UpdateTrust(), "update-ca-certificates (without the test's authority)");
    }
    // A copy in /opt, excluded from exec protection, so the console's command
    // line still runs while the agent is armed.
    consoleBin_ = InOpt("wardix-console", WARDIX_CONSOLE_BIN);
    if (error_.empty()) error_ = StartConsole(console_, consoleBin_, kName, kPort);
    if (error_.empty()) error_ = StartConsole(wrongConsole_, consoleBin_, kOtherName, kWrongPort);
    if (error_.empty()) {
      Outcome pin = RunLogged({consoleBin_, "pin", "create", "--label", "tls", "--config", console_.config});
      error_ = Must(pin, "pin create");
      pin_ = pin.output.substr(0, pin.output.find('\t'));
      Outcome other = RunLogged({consoleBin_, "pin", "create", "--config", wrongConsole_.config});
      if (error_.empty()) error_ = Must(other, "pin create (other console)");
      otherPin_ = other.output.substr(0, other.output.find('\t'));
    }
    std::filesystem::create_directories("/opt/dorvane");
  }
  static void TearDownTestSuite() {
    if (agent_ > 0) Reap(agent_);
  }
  void SetUp() override { ASSERT_EQ(error_, ""); }

  // The agent's settings: the console link (left empty for the installer to
  // fill in) and the switches; a fresh store.
  static void WriteSettings(const std::string& link, const std::string& switches) {
    std::ofstream("/opt/dorvane/securitydb") << link << switches;
    std::filesystem::copy_file(DORVANE_DB_FILE, "/opt/dorvane/dorvane.db",
                               std::filesystem::copy_options::overwrite_existing);
  }

  static std::string StartAgent(const std::string& log, const std::string& started) {
    agentLog_ = log;
    agent_ = SpawnLogged({DORVANE_BIN}, log);
    if (!WaitFor([&] { return ReadFile(log).find(started) != std::string::npos; }, 120s))
      return "agent did not start: " + ReadFile(log);
    return {};
  }

  // SIGTERM, and the agent's exit status; -1 when it had to be killed.
  static int StopAgent() {
    ::kill(agent_, SIGTERM);
    int st = 0;
    bool ended = WaitFor([&] { return waitpid(agent_, &st, WNOHANG) == agent_; }, 20s);
    if (!ended) Reap(agent_);
    agent_ = -1;
    return ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // Whether the agent's log gets `line` past its first `from` bytes within 30 s.
  static bool LogsAfter(const std::string& line, std::size_t from) {
    return WaitFor([&] { return ReadFile(agentLog_).find(line, from) != std::string::npos; }, 30s);
  }

  // Enrols by hand, the authority named explicitly; the status or curl's error.
  static std::string CurlEnrol(const std::string& url, const std::string& pin, const std::string& name,
                               const std::string& key) {
    return RunLogged({"/usr/bin/curl", "-sS", "--cacert", kWork + "/ca.crt", "-o", "/dev/null", "-w", "%{http_code}",
                      "-d", "agent=" + name, "-d", "apikey=" + key, "-d", "pin=" + pin, "-d", "so=guest",
                      url + "/sondas/enroll"})
        .output;
  }

  static Outcome Enrol(const std::string& url, const std::string& pin, const std::string& name) {
    return RunLogged({INSTALLER_BIN, "--enroll", "-c", url, "-p", pin, "-a", name, "-s", "guest"});
  }

  static ConsoleRun console_, wrongConsole_;
  static std::string consoleBin_, pin_, otherPin_, error_, agentLog_, earlyKey_;
  static pid_t agent_;
};
ConsoleRun TlsEndToEnd::console_, TlsEndToEnd::wrongConsole_;
std::string TlsEndToEnd::consoleBin_, TlsEndToEnd::pin_, TlsEndToEnd::otherPin_, TlsEndToEnd::error_,
    TlsEndToEnd::agentLog_, TlsEndToEnd::earlyKey_;
pid_t TlsEndToEnd::agent_ = -1;

// The cases run in order: the authority is trusted from the second on.
TEST_F(TlsEndToEnd, UntrustedAuthorityStopsEnrolmentPollAndPosts) {
  WriteSettings("apiurl=\nname=\nkey=\n", "");
  Outcome r = Enrol(kUrl, pin_, "tls-host");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("SSL certificate problem"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Suscesfully Enrolled"), std::string::npos) << r.output;
  EXPECT_TRUE(Agents(console_).empty());
  EXPECT_NE(ReadFile("/opt/dorvane/securitydb").find("\nkey=\n"), std::string::npos);
  const std::string bundle = ReadFile(kBundle);
  EXPECT_NE(bundle.find(ReadFile(kWork + "/unrelated.crt")), std::string::npos) << "no trust store to verify against";
  EXPECT_EQ(bundle.find(ReadFile(kWork + "/ca.crt")), std::string::npos);

  // An agent the console knows and wants armed, enrolled by hand with the
  // authority named explicitly: its own polls and posts must still fail.
  earlyKey_ = "early" + std::string(95, 'k');
  ASSERT_EQ(CurlEnrol(kUrl, pin_, "tls-early", earlyKey_), "201");
  ASSERT_EQ(RunWait({consoleBin_, "arm", "tls-early", "--config", console_.config}), 0);
  // No monitor: the programs the trust store's update runs are not to be
  // investigated one by one. Its poll and one waiting incident remain.
  WriteSettings("apiurl=" + kUrl + "\nname=tls-early\nkey=" + earlyKey_ + "\n", "");
  ASSERT_EQ(SeedIncident("Seeded Before Trust"), "");
  ASSERT_EQ(StartAgent(kWork + "/agent-early.log", "Tembra Wardix v1"), "");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(agentLog_).find("Connection FAIL") != std::string::npos; }, 60s))
      << ReadFile(agentLog_);
  std::string log = ReadFile(agentLog_);
  std::string fail = log.substr(log.find("Connection FAIL") == std::string::npos ? log.size() : log.find("Connection FAIL"));
  fail = fail.substr(0, fail.find('\n'));
  EXPECT_NE(fail.find("SSL certificate problem"), std::string::npos) << fail;
  std::this_thread::sleep_for(12s);  // at least one more poll
  EXPECT_EQ(ReadFile(agentLog_).find("Agent Armed"), std::string::npos) << ReadFile(agentLog_);
  auto agents = Agents(console_);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["last_post"], "") << "the console took a post it could not have received";
  EXPECT_TRUE(Rows(console_.dir + "/console.db", "incidents").empty());
  EXPECT_EQ(Rows("/opt/dorvane/dorvane.db", "incidents").size(), 1u);
  EXPECT_EQ(Querystatus(kUrl, "tls-early", earlyKey_), "none");
}

TEST_F(TlsEndToEnd, TrustedAuthorityLetsTheRunningAgentThroughButNotAnotherName) {
  std::filesystem::copy_file(kWork + "/ca.crt", "/usr/local/share/ca-certificates/wardix-test-authority.crt",
                             std::filesystem::copy_options::overwrite_existing);
  Outcome update = UpdateTrust();
  ASSERT_EQ(update.status, 0) << update.output;
  ASSERT_NE(ReadFile(kBundle).find(ReadFile(kWork + "/ca.crt")), std::string::npos) << update.output;

  // The agent still running from the first case reads the store afresh.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(agentLog_).find("Agent Armed") != std::string::npos; }, 30s))
      << ReadFile(agentLog_);
  EXPECT_TRUE(WaitFor([&] {
    auto rows = Rows(console_.dir + "/console.db", "incidents");
    return rows.size() == 1 && rows[0]["name"] == "Seeded Before Trust" && rows[0]["agent"] == "tls-early";
  }, 60s)) << ReadFile(agentLog_);
  EXPECT_EQ(Querystatus(kUrl, "tls-early", earlyKey_), "Armed");

  // Disarmed again, so the agent may be stopped for the next case.
  std::size_t seen = ReadFile(agentLog_).size();
  ASSERT_EQ(RunWait({consoleBin_, "disarm", "tls-early", "--config", console_.config}), 0);
  ASSERT_TRUE(LogsAfter("Agent Disarmed", seen));
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(StopAgent(), 0) << ReadFile(agentLog_);

  // A certificate from the trusted authority for another name. (The
  // installer runs from the build tree: not while an agent is armed.)
  // The same console under its own name answers the same poll: only the
  // name differs.
  const std::string otherUrl = "https://" + kOtherName + ":" + std::to_string(kWrongPort);
  ASSERT_EQ(CurlEnrol(otherUrl, otherPin_, "tls-early", earlyKey_), "201");
  EXPECT_EQ(Querystatus(otherUrl, "tls-early", earlyKey_), "Disarmed");
  EXPECT_EQ(Querystatus(kWrongUrl, "tls-early", earlyKey_), "none");
  Outcome wrong = Enrol(kWrongUrl, otherPin_, "tls-host");
  EXPECT_EQ(wrong.status, 1) << wrong.output;
  EXPECT_NE(wrong.output.find("SSL: no alternative certificate subject name matches target host name '" + kName + "'"),
            std::string::npos)
      << wrong.output;
  auto agents = Agents(wrongConsole_);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["name"], "tls-early");
}

TEST_F(TlsEndToEnd, InstallerEnrolsAndTheArmedAgentFilesAnIncidentOverHttps) {
  WriteSettings("apiurl=\nname=\nkey=\n", "execprotection=1\necludedbins=" + consoleBin_ + "\n");
  Outcome r = Enrol(kUrl, pin_, "tls-host");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("201\nSuscesfully Enrolled !!"), std::string::npos) << r.output;
  std::string settings = ReadFile("/opt/dorvane/securitydb");
  EXPECT_NE(settings.find("apiurl=" + kUrl + "\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("name=tls-host\n"), std::string::npos) << settings;

  ASSERT_EQ(StartAgent(kWork + "/agent.log", "Exec protection Running"), "");
  // Polls leave no mark at the console (anyone may send one), so the arming
  // word reaching the agent is what shows its polls get through.
  ASSERT_EQ(RunWait({consoleBin_, "arm", "tls-host", "--config", console_.config}), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(agentLog_).find("Agent Armed") != std::string::npos; }, 45s))
      << ReadFile(agentLog_);
  std::this_thread::sleep_for(4500ms);

  std::string dropper = InOpt("dropper", EXEC_ACTIONS_BIN);
  pid_t p = Spawn({dropper, "sleep"});
  EXPECT_EQ(WaitExit(p), -1);  // killed
  std::vector<Row> hits;
  WaitFor([&] {
    hits.clear();
    for (auto& row : Rows(console_.dir + "/console.db", "incidents"))
      if (row["agent"] == "tls-host" && row["pid"] == std::to_string(p)) hits.push_back(row);
    return !hits.empty();
  }, 40s);
  ASSERT_EQ(hits.size(), 1u) << ReadFile(agentLog_);
  EXPECT_EQ(hits[0]["name"], "Command Execution");
  EXPECT_EQ(hits[0]["integrity"], "badmd5");
  EXPECT_EQ(hits[0]["binstring"], EncodeBase64(ReadFile(dropper)));
  EXPECT_EQ(ReadFile(agentLog_).find("Connection FAIL"), std::string::npos) << ReadFile(agentLog_);

  // Disarmed before the suite ends, so the agent can be stopped.
  std::size_t seen = ReadFile(agentLog_).size();
  ASSERT_EQ(RunWait({consoleBin_, "disarm", "tls-host", "--config", console_.config}), 0);
  EXPECT_TRUE(LogsAfter("Agent Disarmed", seen));
}

}  // namespace
}  // namespace dorvane::test
