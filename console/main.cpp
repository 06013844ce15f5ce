// wardix-console: serves agents and installers, and lets whoever may write
// the console's store arm, disarm and inspect the enrolled agents.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>

#include "console/lifecycle.h"
#include "console/opsapi.h"
#include "console/roles.h"
#include "console/server.h"
#include "console/store.h"

namespace {

using wardix::Result;
using wardix::Settings;

// getenv gives null when the variable is not set, and LoadSettings receives that pointer as it is.
Result<Settings> Load(const std::string& config) {
  return wardix::LoadSettings(config, std::getenv("WARDIX_CONSOLE_PIN"));
}

// Returns the exit code, so a subcommand can end with "return Fail(...)". Messages go to standard
// error, which keeps standard output for results that scripts may read.
int Fail(const std::string& msg) {
  std::cerr << "wardix-console: " << msg << "\n";
  return 1;
}

// Runs until a stop signal arrives. The signal mask has to be set before StartConsole, because a
// thread takes its mask from the thread that creates it; one started earlier could receive SIGTERM
// with its default action and end the process without StopConsole.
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
  // The port is read from the started console, not from the settings, so the log shows the one in
  // use.
  wardix::Log(std::string("listening on ") + (settings.tlsCert.empty() ? "http" : "https") +
              "://" + settings.listen + ":" + std::to_string(console.value->port));
  const std::string& host = settings.listen;
  // rfind with position 0 is a prefix test, so every address beginning with "127." counts as
  // loopback. Other host names get the warning even if they resolve to loopback. It is only a
  // warning; serving goes on.
  if (settings.tlsCert.empty() && host.rfind("127.", 0) != 0 && host != "::1" &&
      host != "localhost") {
    wardix::Log("plain HTTP on a non-loopback address: enrolment PINs and agents' keys "
                "cross the network unencrypted; set tls_cert and tls_key");
  }
  // A signal that came during start-up was held pending by the mask, so sigwait returns at once
  // for it.
  int sig = 0;
  sigwait(&stopSignals, &sig);
  wardix::Log(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
  wardix::StopConsole(*console.value);
  return 0;
}

// Error and value mean different things here: an error is a failed store call, while false without
// an error means no agent has this name. The audit entry follows both checks, so a mistyped name
// leaves no entry.
int SetArming(const Settings& settings, const std::string& name, bool armed) {
  auto db = wardix::ConnectStore(wardix::StoreOf(settings));
  if (!db.ok()) return Fail(db.error);
  auto r = wardix::SetArmed(db.value.get(), name, armed);
  if (!r.ok()) return Fail(r.error);
  if (!r.value) return Fail("no agent named \"" + name + "\"");
  if (auto a = wardix::AuditCommandLine(db.value.get(), armed ? "arm" : "disarm", name, ""); !a.ok()) {
    return Fail(a.error);
  }
  std::cout << name << " " << (armed ? "Armed" : "Disarmed") << "\n";
  return 0;
}

// Declared ahead because Lifecycle prints a time before the definition further down.
std::string FormatTime(std::int64_t unixSeconds);

// A host that is gone is removed; one reinstalled without its key is allowed
// to enrol again under its name, with a PIN, within kRekeySeconds.
int Lifecycle(const Settings& settings, const std::string& name, bool remove) {
  auto db = wardix::ConnectStore(wardix::StoreOf(settings));
  if (!db.ok()) return Fail(db.error);
  // Taken once, so the moment stored by AllowRekey is the same one printed below. With
  // kRekeySeconds at 24 * 3600 it lies 86400 seconds ahead; the removal path does not use it.
  const std::int64_t until = std::time(nullptr) + wardix::kRekeySeconds;
  // Both calls return Result<bool> with true when a row was changed, which lets one set of checks
  // serve either action.
  auto r = remove ? wardix::RemoveAgent(db.value.get(), name) : wardix::AllowRekey(db.value.get(), name, until);
  if (!r.ok()) return Fail(r.error);
  // The lifecycle calls look the agent up by its trimmed name, so the messages and the audit entry
  // use that form too: " web-01 " is reported as web-01.
  const std::string trimmed(wardix::TrimName(name));
  if (!r.value) return Fail("no agent named \"" + trimmed + "\"");
  if (auto a = wardix::AuditCommandLine(db.value.get(), remove ? "agent removed" : "agent re-key allowed", trimmed, "");
      !a.ok())
    return Fail(a.error);
  if (remove) {
    std::cout << trimmed << " removed\n";
  } else {
    std::cout << trimmed << " may enrol with a new key until " << FormatTime(until) << "\n";
  }
  return 0;
}

// Roles are set here only, never from the page: whoever may write the
// store's settings decides who administers the fleet.
int SetRole(const Settings& settings, const std::string& name, const std::string& role) {
  auto db = wardix::OpenStore(wardix::StoreOf(settings));
  if (!db.ok()) return Fail(db.error);
  auto r = wardix::SetOperatorRole(db.value.get(), name, role);
  if (!r.ok()) return Fail(r.error);
  if (!r.value) return Fail("no operator named \"" + name + "\"");
  if (auto a = wardix::AuditCommandLine(db.value.get(), "role", name, role); !a.ok()) return Fail(a.error);
  std::cout << "operator " << name << ": " << role << "\n";
  return 0;
}

// Uses the process's local time zone, so the same moment can print differently on two hosts. With
// a four-digit year the text is 19 characters, well within the buffer; strftime returns 0 if it
// does not fit, which would give an empty string.
std::string FormatTime(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

int ListAgents(const Settings& settings) {
  auto db = wardix::ConnectStore(wardix::StoreOf(settings));
  if (!db.ok()) return Fail(db.error);
  // The wardix:: prefix is needed: without it the name would find this function instead of the
  // store's. The same holds for CreatePin, ListPins and RevokePin below.
  auto agents = wardix::ListAgents(db.value.get());
  if (!agents.ok()) return Fail(agents.error);
  // Tab-separated; enrolment keeps tabs and line feeds out of names and OS texts.
  for (const wardix::Agent& a : agents.value) {
    // Scripts may split these lines by position, so a new column belongs at the end. An agent with
    // no recorded signed post shows "never" in the last one.
    std::cout << a.name << "\t" << a.os << "\t" << (a.armed ? "Armed" : "Disarmed") << "\t"
              << (a.lastPost ? FormatTime(*a.lastPost) : "never") << "\n";
  }
  return 0;
}

int Dump(const Settings& settings, const std::string& table) {
  // The table's name is resolved before connecting, so an unknown one fails without touching the
  // store.
  auto kind = wardix::KindByTable(table);
  if (!kind) return Fail("no table \"" + table + "\"");
  auto db = wardix::ConnectStore(wardix::StoreOf(settings));
  if (!db.ok()) return Fail(db.error);
  const wardix::RecordSchema& schema = wardix::SchemaOf(*kind);
  // Each record is printed from inside the callback, so when reading fails partway the lines
  // already written stay and the exit code is 1. A reader of the output should check that code
  // before taking the dump as complete.
  wardix::Status s = wardix::ForEachRecord(db.value.get(), *kind, [&](const wardix::StoredRecord& r) {
    // ordered_json keeps the order of insertion: id, the schema's fields, then received. Plain
    // json would sort the keys by name.
    nlohmann::ordered_json row;
    row["id"] = r.id;
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
      // Names and values are paired by index alone, so a record's values must stand in the same
      // order as the schema's fields.
      row[std::string(schema.fields[i])] = r.values[i];
    }
    row["received"] = r.received;
    // The -1 keeps each object on one line, and false leaves non-ASCII text unescaped. The replace
    // handler puts a replacement character where bytes are not valid UTF-8; the default handler
    // would throw and end the dump at that record.
    std::cout << row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  });
  if (!s.ok()) return Fail(s.error);
  return 0;
}

// The password is read from standard input, one line, so it appears in no
// process listing or shell history. Accounts and PINs may be set up before
// the first start, so these create the store when it is missing.
int AddOrChangeOperator(const Settings& settings, const std::string& name, bool add) {
  std::string password;
  // Read before the store is opened, so a missing or empty password neither creates nor changes
  // anything. getline drops the line feed, and a last line without one is accepted too.
  if (!std::getline(std::cin, password) || password.empty()) {
    return Fail("give the password on standard input, one line");
  }
  auto db = wardix::OpenStore(wardix::StoreOf(settings));
  if (!db.ok()) return Fail(db.error);
  wardix::Status s = add ? wardix::AddOperator(db.value.get(), name, password, std::time(nullptr))
                         : wardix::SetOperatorPassword(db.value.get(), name, password);
  if (!s.ok()) return Fail(s.error);
  std::cout << "operator " << name << (add ? " added" : ": password changed") << "\n";
  return 0;
}

int CreatePin(const Settings& settings, const std::string& label, int hours) {
  auto db = wardix::OpenStore(wardix::StoreOf(settings));
  if (!db.ok()) return Fail(db.error);
  // Hours are widened to 64 bits before the multiplication: the default 24 gives 86400 seconds,
  // and the longest lifetime main allows, 2160 hours, gives 7776000.
  auto p = wardix::CreatePin(db.value.get(), label, std::int64_t{hours} * 3600, "command line",
                             std::time(nullptr));
  if (!p.ok()) return Fail(p.error);
  // The PIN's own text is printed here; ListPins shows the id, label and state but not the PIN.
  // The id is what the revoke subcommand takes.
  std::cout << p.value.pin << "\t" << p.value.info.id << "\t" << FormatTime(p.value.info.expires) << "\n";
  return 0;
}

int ListPins(const Settings& settings) {
  auto db = wardix::ConnectStore(wardix::StoreOf(settings));
  if (!db.ok()) return Fail(db.error);
  auto pins = wardix::ListPins(db.value.get());
  if (!pins.ok()) return Fail(pins.error);
  // One reading of the clock for the whole list, so all rows are judged against the same moment.
  std::int64_t now = std::time(nullptr);
  for (const auto& p : pins.value) {
    // Revoked is tested first, so a PIN both revoked and past its time shows as revoked. One that
    // expires exactly now already counts as expired.
    std::cout << p.id << "\t" << p.label << "\t" << FormatTime(p.expires) << "\t"
              << (p.revoked ? "revoked" : p.expires > now ? "usable" : "expired") << "\t" << p.uses << "\n";
  }
  return 0;
}

int RevokePin(const Settings& settings, std::int64_t id) {
  auto db = wardix::ConnectStore(wardix::StoreOf(settings));
  if (!db.ok()) return Fail(db.error);
  auto r = wardix::RevokePin(db.value.get(), id);
  if (!r.ok()) return Fail(r.error);
  if (!r.value) return Fail("no PIN " + std::to_string(id));
  std::cout << "PIN " << id << " revoked\n";
  return 0;
}

}  // namespace

// Declares the command line, parses it, loads the settings and then hands over to one function,
// whose result becomes the exit code. Adding a subcommand takes three edits: its declaration, its
// entry in the fallthrough list, and a branch before the final return.
int main(int argc, char** argv) {
  CLI::App app{"Tembra Wardix console"};
  std::string config = "console.ini";
  app.add_option("--config", config, "Settings file")->capture_default_str();
  // Exactly one subcommand must be given; the last return of main depends on it.
  app.require_subcommand(1);

  auto* serve = app.add_subcommand("serve", "Serve agents and installers until SIGINT or SIGTERM");
  // The options keep references to these variables and fill them during parse, so they must stay
  // in scope until then.
  std::string armName, disarmName, table;
  auto* arm = app.add_subcommand("arm", "Arm an enrolled agent");
  arm->add_option("name", armName, "Agent name")->required();
  auto* disarm = app.add_subcommand("disarm", "Disarm an enrolled agent");
  disarm->add_option("name", disarmName, "Agent name")->required();
  auto* agents = app.add_subcommand("agents", "List agents: name, OS, arming state, last signed post");
  std::string removeName, rekeyName;
  auto* remove = app.add_subcommand("remove", "Remove an agent and its key (its records stay)");
  remove->add_option("name", removeName, "Agent name")->required();
  auto* rekey = app.add_subcommand("rekey", "Let an agent enrol again under its name with a new key, for 24 hours");
  rekey->add_option("name", rekeyName, "Agent name")->required();
  auto* dump = app.add_subcommand("dump", "Print stored records, one JSON object per line");
  dump->add_option("table", table, "incidents, commands or connections")
      ->required()
      ->check(CLI::IsMember({"incidents", "commands", "connections"}));
  // Shared by add, role and passwd, which is possible because only one of them can be parsed in a
  // run.
  std::string operatorName;
  auto* op = app.add_subcommand("operator", "Manage operators' accounts");
  op->require_subcommand(1);
  auto* opAdd = op->add_subcommand("add", "Add an operator; the password is read from standard input");
  opAdd->add_option("name", operatorName, "Login name")->required();
  // The default serves add, where --role may be left out. For the role subcommand the argument is
  // required, so the default does not come into play.
  std::string operatorRole = "admin";
  opAdd->add_option("--role", operatorRole, "admin or viewer")
      ->check(CLI::IsMember({"admin", "viewer"}))
      ->capture_default_str();
  auto* opRole = op->add_subcommand("role", "Set an operator's role: admin (everything) or viewer (reads, triage)");
  opRole->add_option("name", operatorName, "Login name")->required();
  opRole->add_option("role", operatorRole, "admin or viewer")->required()->check(CLI::IsMember({"admin", "viewer"}));
  auto* opPasswd = op->add_subcommand("passwd", "Change an operator's password (standard input)");
  opPasswd->add_option("name", operatorName, "Login name")->required();
  std::string pinLabel;
  int pinHours = 24;
  std::int64_t pinId = 0;
  auto* pin = app.add_subcommand("pin", "Manage enrolment PINs");
  pin->require_subcommand(1);
  auto* pinCreate = pin->add_subcommand("create", "Create a PIN; prints PIN, id and expiry");
  pinCreate->add_option("--label", pinLabel, "What the PIN is for");
  // The upper bound is 24 * 90 = 2160 hours, or 90 days. A value outside the range is refused
  // during parsing, before any store is opened.
  pinCreate->add_option("--hours", pinHours, "Lifetime in hours")->check(CLI::Range(1, 24 * 90))->capture_default_str();
  auto* pinList = pin->add_subcommand("list", "List PINs: id, label, expiry, state, uses");
  auto* pinRevoke = pin->add_subcommand("revoke", "Revoke a PIN");
  pinRevoke->add_option("id", pinId, "PIN id")->required();
  // --config is accepted after the subcommand as well.
  for (auto* sub : {serve, arm, disarm, agents, remove, rekey, dump, op, opAdd, opPasswd, opRole, pin, pinCreate,
                    pinList, pinRevoke})
    sub->fallthrough();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as a ParseError. app.exit prints the fitting text and
    // returns 0 for help, another number for a real error; the library's various codes are folded
    // into 1, the same code Fail gives.
    return app.exit(e) == 0 ? 0 : 1;
  }

  // Loaded only after parsing, so help and usage errors work without a readable settings file.
  auto settings = Load(config);
  if (!settings.ok()) return Fail(settings.error);
  if (serve->parsed()) return Serve(settings.value);
  if (arm->parsed()) return SetArming(settings.value, armName, true);
  if (disarm->parsed()) return SetArming(settings.value, disarmName, false);
  if (agents->parsed()) return ListAgents(settings.value);
  if (remove->parsed()) return Lifecycle(settings.value, removeName, true);
  if (rekey->parsed()) return Lifecycle(settings.value, rekeyName, false);
  if (opAdd->parsed()) {
    int rc = AddOrChangeOperator(settings.value, operatorName, true);
    // A failed add returns its code at once, so no role is set for an account that was not made.
    // SetRole opens the store again on its own and runs only for a role other than admin.
    return rc != 0 || operatorRole == "admin" ? rc : SetRole(settings.value, operatorName, operatorRole);
  }
  if (opRole->parsed()) return SetRole(settings.value, operatorName, operatorRole);
  if (opPasswd->parsed()) return AddOrChangeOperator(settings.value, operatorName, false);
  if (pinCreate->parsed()) return CreatePin(settings.value, pinLabel, pinHours);
  if (pinList->parsed()) return ListPins(settings.value);
  if (pinRevoke->parsed()) return RevokePin(settings.value, pinId);
  // Only dump can be left: one subcommand is required, and each of the others has returned above.
  return Dump(settings.value, table);
}
