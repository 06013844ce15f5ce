// The console's HTTP side: enrolment, the signed arming answer and the three
// signed record posts, served from the console's own store.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "console/alerts.h"
#include "console/http_server.h"
#include "console/limits.h"
#include "console/operators.h"
#include "console/store.h"

namespace wardix {

struct Settings {
  std::string listen = "127.0.0.1";
  int port = 8080;  // 0: any free port, reported by StartConsole
  // Which engine holds the console's store, and where: `db`, a file, for
  // SQLite; `postgres`, a libpq connection string, for PostgreSQL. The
  // connection string may carry a password and is never logged.
  StoreKind store = StoreKind::Sqlite;
  std::string db;
  std::string postgres;
  // A PIN every installer may use besides those operators create; empty:
  // only operators' PINs enrol. Never logged.
  std::string pin;
  // Both set: the console speaks HTTPS with this certificate chain and key.
  std::string tlsCert;
  std::string tlsKey;
  // Incident records carry base64 copies of whole executables.
  std::size_t maxBody = 64u << 20;
  // Failed logins and enrolment PINs, and whom to believe about addresses.
  Limits limits;
  // A request's headers and body must arrive within this, however they trickle.
  std::chrono::seconds requestTimeout{10};
  // A kept-alive connection with no request begun is closed after this.
  std::chrono::seconds idleTimeout{5};
  // Connections beyond this are closed as soon as they are accepted.
  std::size_t maxConnections = 10000;
  // Threads that run requests against the store (each holds a connection).
  unsigned workers = 8;
  // Where stored records are forwarded ([alerts]); nowhere by default.
  AlertSettings alerts;
};

// Reads the INI file at path. envPin is the value of WARDIX_CONSOLE_PIN (or
// null) and stands in for a missing or empty `pin`. Unknown keys are errors,
// so a misspelt setting does not silently fall back to its default.
Result<Settings> LoadSettings(const std::string& path, const char* envPin);

StoreConfig StoreOf(const Settings& s);

// The client's address: the peer, or what a trusted proxy says in the last
// X-Forwarded-For header line (earlier lines came from the client).
std::string RequestClient(const Settings& s, const httplib::Request& req);

// A console serving requests on its own thread until stopped or destroyed.
struct Console {
  Settings settings;
  HttpServerHandle http;
  AlertForwardersHandle alerts;
  int port = 0;
  ~Console();
};

// Refuses a shared PIN that is too short, prepares the store, binds settings.listen:settings.port (any free port when
// 0) and serves on a thread of its own. Connections are accepted as soon as
// this returns.
Result<std::unique_ptr<Console>> StartConsole(const Settings& settings);

// Stops accepting, lets requests in progress finish and joins the thread.
void StopConsole(Console& console);

// One line on standard error, "YYYY/MM/DD HH:MM:SS " local time first.
void Log(std::string_view msg);

}  // namespace wardix
