// The real agent binary, run in a private mount namespace with a tmpfs on
// /opt so its fixed configuration path can be fed without touching the host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/hmac.h"
#include "store/querystatus.h"

extern char** environ;

namespace dorvane {
namespace {

using namespace std::chrono_literals;

struct Agent {
  pid_t pid = -1;
  std::thread outReader, errReader;
  std::mutex mu;
  std::condition_variable changed;
  std::string out, err;
  std::optional<int> status;

  // config: contents of /opt/dorvane/securitydb, or nullopt for no file.
  explicit Agent(const std::optional<std::string>& config) {
    std::string dir = std::filesystem::temp_directory_path() / ("agent_test_XXXXXX");
    char* made = ::mkdtemp(dir.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    std::string copy;
    if (config) {
      std::ofstream(dir + "/securitydb") << *config;
      copy = "cp " + dir + "/securitydb /opt/dorvane/ && ";
    }
    std::string script = "mount -t tmpfs tmpfs /opt && mkdir /opt/dorvane && " + copy +
                         "exec " DORVANE_BIN;
    int o[2], e[2];
    if (::pipe2(o, O_CLOEXEC) || ::pipe2(e, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    const char* argv[] = {"unshare", "--mount", "sh", "-c", script.c_str(), nullptr};
    int rc = posix_spawnp(&pid, "unshare", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(o[1]);
    ::close(e[1]);
    if (rc != 0) throw std::runtime_error("cannot start unshare");
    outReader = std::thread([this, fd = o[0]] { Pump(fd, out); });
    errReader = std::thread([this, fd = e[0]] { Pump(fd, err); });
  }
  ~Agent() {
    if (!status) {
      ::kill(pid, SIGKILL);
      Wait(10s);
    }
    Drain();
  }
  // The pipes close when the process ends; after that the texts are complete.
  void Drain() {
    if (outReader.joinable()) outReader.join();
    if (errReader.joinable()) errReader.join();
  }
  void Pump(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard l(mu);
      into.append(buf, static_cast<size_t>(n));
      changed.notify_all();
    }
    ::close(fd);
  }
  bool WaitForErr(const std::string& text, std::chrono::seconds limit) {
    std::unique_lock l(mu);
    return changed.wait_for(l, limit, [&] { return err.find(text) != std::string::npos; });
  }
  // Exit status, or nullopt when the process outlived the limit.
  std::optional<int> Wait(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        Drain();
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  std::string Out() {
    std::lock_guard l(mu);
    return out;
  }
  std::string Err() {
    std::lock_guard l(mu);
    return err;
  }
};

std::string UniqueKey() {
  return "agenttest" + std::to_string(::getpid()) + NewNonce();
}

const char* kBanner = "Tembra Wardix v1 20240326\n";

TEST(AgentBinary, MissingConfigurationExitsOne) {
  Agent a(std::nullopt);
  EXPECT_EQ(a.Wait(30s), 1);
  EXPECT_EQ(a.Out(), "Fail to read file: open /opt/dorvane/securitydb: No such file or directory");
}

TEST(AgentBinary, SigtermEndsWithZero) {
  Agent a("apiurl=http://127.0.0.1:9\nname=t\nkey=" + UniqueKey() + "\n");
  ASSERT_TRUE(a.WaitForErr(kBanner, 30s)) << a.Err();
  ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
  EXPECT_EQ(a.Wait(10s), 0);
  EXPECT_EQ(a.Out(), "Tembra Shutdown");
}

TEST(AgentBinary, EmptyKeyMeansTheMarkerIsTmpItself) {
  Agent a("apiurl=http://127.0.0.1:9\nname=t\nkey=\n");
  EXPECT_EQ(a.Wait(60s), 0);
  EXPECT_EQ(a.Out(), "Emergency shutdown\n");
  EXPECT_NE(a.Err().find(kBanner), std::string::npos) << a.Err();
}

TEST(AgentBinary, MarkerCreatedWhileRunningStopsItWithinAPass) {
  std::string key = UniqueKey();
  Agent a("apiurl=http://127.0.0.1:9\nname=t\nkey=" + key + "\n");
  ASSERT_TRUE(a.WaitForErr(kBanner, 30s)) << a.Err();
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(a.Wait(0s).has_value()) << "ended before the marker existed: " << a.Out();
  std::string marker = "/tmp/" + key;
  std::ofstream(marker).put('x');
  auto rc = a.Wait(15s);
  std::filesystem::remove(marker);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(a.Out(), "Emergency shutdown\n");
}

TEST(AgentBinary, ArmsAndDisarmsOnSignedAnswersOnly) {
  std::string key = UniqueKey();
  std::atomic<int> phase{0};  // 0: forged Armed, 1: signed Armed, 2: signed Disarmed
  httplib::Server console;
  console.Get(R"(/sondas/action/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string nonce = req.get_header_value("Nonce");
    std::string word = phase.load() == 2 ? "Disarmed" : "Armed";
    std::string mac = phase.load() == 0 ? HmacHex("wrong", nonce + word) : HmacHex(key, nonce + word);
    res.set_content(R"({"action":")" + word + "-" + mac + R"("})", "application/json");
  });
  int port = console.bind_to_any_port("127.0.0.1");
  std::thread server([&] { console.listen_after_bind(); });
  while (!console.is_running()) std::this_thread::sleep_for(1ms);

  Agent a("apiurl=http://127.0.0.1:" + std::to_string(port) + "\nname=t\nkey=" + key + "\n");
  ASSERT_TRUE(a.WaitForErr(kBanner, 30s)) << a.Err();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(a.Err().find("Agent Armed"), std::string::npos) << "a forged answer armed the agent";
  phase = 1;
  EXPECT_TRUE(a.WaitForErr("Agent Armed\n", 15s)) << a.Err();
  phase = 2;
  EXPECT_TRUE(a.WaitForErr("Agent Disarmed\n", 15s)) << a.Err();
  ::kill(a.pid, SIGTERM);
  EXPECT_EQ(a.Wait(10s), 0);
  console.stop();
  server.join();
}

}  // namespace
}  // namespace dorvane
