// The console's HTTP side: enrolment, the signed arming answer and the three
// signed record posts, served from the console's own store.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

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
};

// Reads the INI file at path. envPin is the value of WARDIX_CONSOLE_PIN (or
// null) and stands in for a missing or empty `pin`. Unknown keys are errors,
// so a misspelt setting does not silently fall back to its default.
Result<Settings> LoadSettings(const std::string& path, const char* envPin);

StoreConfig StoreOf(const Settings& s);

// A console serving requests on its own thread until stopped or destroyed.
struct Console {
  Settings settings;
  std::unique_ptr<httplib::Server> http;
  int port = 0;
  std::thread loop;
  std::atomic<bool> loopEnded{false};
  LoginLimiter limiter;
  ~Console();
};

// Prepares the store, binds settings.listen:settings.port (any free port when
// 0) and serves on a thread of its own. Connections are accepted as soon as
// this returns.
Result<std::unique_ptr<Console>> StartConsole(const Settings& settings);

// Stops accepting, lets requests in progress finish and joins the thread.
void StopConsole(Console& console);

// One line on standard error, "YYYY/MM/DD HH:MM:SS " local time first.
void Log(std::string_view msg);

}  // namespace wardix
