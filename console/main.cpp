// wardix-console: serves agents and installers, and lets whoever may write
// the console's store arm, disarm and inspect the enrolled agents.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>

#include "console/server.h"
#include "console/store.h"

namespace {

using wardix::Result;
using wardix::Settings;

Result<Settings> Load(const std::string& config) {
  return wardix::LoadSettings(config, std::getenv("WARDIX_CONSOLE_PIN"));
}

int Fail(const std::string& msg) {
  std::cerr << "wardix-console: " << msg << "\n";
  return 1;
}

int Serve(const Settings& settings) {
  // Every thread inherits this mask, so the two signals wait for sigwait
  // below instead of interrupting a request.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client gone mid-reply is not a reason to die

  auto console = wardix::StartConsole(settings);
  if (!console.ok()) return Fail(console.error);
  wardix::Log(std::string("listening on ") + (settings.tlsCert.empty() ? "http" : "https") +
              "://" + settings.listen + ":" + std::to_string(console.value->port));
  const std::string& host = settings.listen;
  if (settings.tlsCert.empty() && host.rfind("127.", 0) != 0 && host != "::1" &&
      host != "localhost") {
    wardix::Log("plain HTTP on a non-loopback address: enrolment PINs and agents' keys "
                "cross the network unencrypted; set tls_cert and tls_key");
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  wardix::Log(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
  wardix::StopConsole(*console.value);
  return 0;
}

int SetArming(const Settings& settings, const std::string& name, bool armed) {
  auto db = wardix::ConnectStore(settings.db);
  if (!db.ok()) return Fail(db.error);
  auto r = wardix::SetArmed(db.value.get(), name, armed);
  if (!r.ok()) return Fail(r.error);
  if (!r.value) return Fail("no agent named \"" + name + "\"");
  std::cout << name << " " << (armed ? "Armed" : "Disarmed") << "\n";
  return 0;
}

std::string FormatTime(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

int ListAgents(const Settings& settings) {
  auto db = wardix::ConnectStore(settings.db);
  if (!db.ok()) return Fail(db.error);
  auto agents = wardix::ListAgents(db.value.get());
  if (!agents.ok()) return Fail(agents.error);
  // Tab-separated; enrolment keeps tabs and line feeds out of names and OS texts.
  for (const wardix::Agent& a : agents.value) {
    std::cout << a.name << "\t" << a.os << "\t" << (a.armed ? "Armed" : "Disarmed") << "\t"
              << (a.lastPoll ? FormatTime(*a.lastPoll) : "never") << "\n";
  }
  return 0;
}

int Dump(const Settings& settings, const std::string& table) {
  auto kind = wardix::KindByTable(table);
  if (!kind) return Fail("no table \"" + table + "\"");
  auto db = wardix::ConnectStore(settings.db);
  if (!db.ok()) return Fail(db.error);
  const wardix::RecordSchema& schema = wardix::SchemaOf(*kind);
  wardix::Status s = wardix::ForEachRecord(db.value.get(), *kind, [&](const wardix::StoredRecord& r) {
    nlohmann::ordered_json row;
    row["id"] = r.id;
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
      row[std::string(schema.fields[i])] = r.values[i];
    }
    row["received"] = r.received;
    std::cout << row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  });
  if (!s.ok()) return Fail(s.error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Tembra Wardix console"};
  std::string config = "console.ini";
  app.add_option("--config", config, "Settings file")->capture_default_str();
  app.require_subcommand(1);

  auto* serve = app.add_subcommand("serve", "Serve agents and installers until SIGINT or SIGTERM");
  std::string armName, disarmName, table;
  auto* arm = app.add_subcommand("arm", "Arm an enrolled agent");
  arm->add_option("name", armName, "Agent name")->required();
  auto* disarm = app.add_subcommand("disarm", "Disarm an enrolled agent");
  disarm->add_option("name", disarmName, "Agent name")->required();
  auto* agents = app.add_subcommand("agents", "List agents: name, OS, arming state, last poll");
  auto* dump = app.add_subcommand("dump", "Print stored records, one JSON object per line");
  dump->add_option("table", table, "incidents, commands or connections")
      ->required()
      ->check(CLI::IsMember({"incidents", "commands", "connections"}));
  // --config is accepted after the subcommand as well.
  for (auto* sub : {serve, arm, disarm, agents, dump}) sub->fallthrough();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;
  }

  auto settings = Load(config);
  if (!settings.ok()) return Fail(settings.error);
  if (serve->parsed()) return Serve(settings.value);
  if (arm->parsed()) return SetArming(settings.value, armName, true);
  if (disarm->parsed()) return SetArming(settings.value, disarmName, false);
  if (agents->parsed()) return ListAgents(settings.value);
  return Dump(settings.value, table);
}
