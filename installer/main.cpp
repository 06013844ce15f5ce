// installer: puts the agent's delivered files in place (--install) and enrols
// this host with the console (--enroll).
#include <curl/curl.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "common/log.h"
#include "installer/installer.h"

namespace ti = tembra_installer;

namespace {

// Every line goes out at once, so that it keeps its place among the log lines
// on standard error when both end up in one file.
void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

size_t DiscardBody(char*, size_t size, size_t n, void*) { return size * n; }

using UrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Parsed without a default scheme: libcurl would otherwise guess "http" for an
// address given without one and send the new key to wherever that leads.
dorvane::Status ParseUrl(const UrlHandle& u, const std::string& url) {
  if (!u) return {"Post \"" + url + "\": cannot set up the HTTP client"};
  if (CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    return {"Post \"" + url + "\": " + curl_url_strerror(uc)};
  }
  return {};
}

// The HTTP status of the reply; fails when no reply arrived.
dorvane::Result<long> PostForm(const UrlHandle& u, const std::string& url, const std::string& body) {
  dorvane::Result<long> res;
  std::unique_ptr<CURL, CurlEasyDeleter> c(curl_easy_init());
  if (!c) {
    res.error = "Post \"" + url + "\": cannot set up the HTTP client";
    return res;
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c.get(), CURLOPT_CURLU, u.get());
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, DiscardBody);
  CURLcode rc = curl_easy_perform(c.get());
  if (rc != CURLE_OK) {
    res.error = "Post \"" + url + "\": " + (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
    return res;
  }
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &res.value);
  return res;
}

int Install() {
  Print("Installing Tembra Wardix\n");
  if (dorvane::Status st = ti::MakeDestDir(ti::kDestDir); !st.ok()) {
    Print("Can't make dest directory\n");
    dorvane::Log(st.error);
    return 1;
  }
  ti::RunQuiet({"cp", "securitydb", ti::kDestDir});
  ti::RunQuiet({"cp", "Dorvane", ti::kDestDir});
  ti::RunQuiet({"cp", "dorvane.db", ti::kDestDir});
  ti::RunQuiet({"cp", "tembra.service", "/etc/systemd/system/"});
  // cp gives each copy its source's mode less the umask. The configuration
  // will hold the shared key and the database what the agent saw, so both are
  // for root alone, and no one else may change the program root runs.
  ::chmod("/opt/dorvane/securitydb", 0600);
  ::chmod("/opt/dorvane/dorvane.db", 0600);
  ::chmod("/opt/dorvane/Dorvane", 0755);
  ti::RunQuiet({"systemctl", "daemon-reload"});
  Print("Done\n");
  return 0;
}

int Enroll(const std::string& agent, const std::string& so, const std::string& pin,
           const std::string& console) {
  ti::KeyResult key = ti::MakeKey();
  if (!key.error.empty()) {
    dorvane::Log(key.error);
    return 1;
  }
  // A value the configuration cannot hold would reach the console intact but
  // come back altered (or as several keys) when the agent reads its file.
  for (const auto& [option, value] : {std::pair<const char*, const std::string&>{"--agent", agent},
                                      {"--console", console}}) {
    if (std::string why = ti::IniValueProblem(value); !why.empty()) {
      dorvane::Log(std::string(option) + " cannot be written to " + ti::kConfigPath + ": " + why);
      return 1;
    }
  }
  const std::string url = console + "/sondas/enroll";
  UrlHandle u(curl_url());
  if (dorvane::Status st = ParseUrl(u, url); !st.ok()) {
    dorvane::Log(st.error);
    return 1;
  }
  // Checked before the console hears of the key: a registration whose key
  // cannot be stored would leave the agent's name taken at the console for good.
  if (ti::ReadResult cfg = ti::ReadWholeFile(ti::kConfigPath); !cfg.error.empty()) {
    Print("Fail to read file: " + cfg.error);
    return 1;
  }

  const std::string form =
      ti::EncodeForm({{"agent", agent}, {"apikey", key.value}, {"pin", pin}, {"so", so}});
  dorvane::Result<long> reply = PostForm(u, url, form);
  if (!reply.ok()) {
    dorvane::Log(reply.error);
    return 1;
  }
  const long status = reply.value;
  Print(std::to_string(status) + "\n");
  if (status == 409) {
    Print("[ERROR] Agent name is in use\n");
    return 1;
  }
  if (status == 403) {
    Print("[ERROR] Wrong Enrollment Pin\n");
    return 1;
  }
  if (status != 201) return 0;

  ti::ReadResult cfg = ti::ReadWholeFile(ti::kConfigPath);
  if (!cfg.error.empty()) {
    Print("Fail to read file: " + cfg.error);
    return 1;
  }
  const std::string updated =
      ti::SetIniKeys(cfg.value, {{"key", key.value}, {"apiurl", console}, {"name", agent}});
  // Starting the service on a file without the new key would run an agent
  // that the console cannot arm, while the key printed below exists nowhere.
  if (dorvane::Status st = ti::ReplaceFile(ti::kConfigPath, updated, 0600); !st.ok()) {
    dorvane::Log("writing " + std::string(ti::kConfigPath) + ": " + st.error);
    return 1;
  }
  Print("Suscesfully Enrolled !!\n");
  ti::RunQuiet({"systemctl", "start", "tembra"});
  ti::RunQuiet({"systemctl", "enable", "tembra"});
  Print("Wardix running !!\n");
  const std::string bangs(73, '!');
  Print(bangs + "\n");
  Print("For an emergency shutdown (if you lost comunication with the console)\n");
  Print("Execute this command: touch /tmp/" + key.value + "\n");
  Print("Note: This procedure is for THIS agent and doesn't work with other Agent\n");
  Print(bangs + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"", "installer"};
  bool install = false;
  bool enroll = false;
  bool help = false;
  std::string pin, console, agent, so;
  // --help is an ordinary flag here: a malformed command line is reported as
  // such even when it also asks for help.
  app.set_help_flag();
  app.add_flag("--install", install, "Install Tembra Wardix");
  app.add_flag("--enroll", enroll, "Enroll agent (need --console --pin)");
  app.add_option("-p,--pin", pin, "Enroll PIN");
  app.add_option("-c,--console", console, "Console host");
  app.add_option("-a,--agent", agent, "Agent Name");
  app.add_option("-s,--so", so, "Linux version");
  app.add_flag("--help", help, "Help");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n\n" << app.help();
    return 1;
  }
  if (help) {
    std::cerr << app.help();
    return 0;
  }
  if (install) {
    if (int rc = Install(); rc != 0) return rc;
  }
  if (enroll) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int rc = Enroll(agent, so, pin, console);
    curl_global_cleanup();
    return rc;
  }
  return 0;
}
