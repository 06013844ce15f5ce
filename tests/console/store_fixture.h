// The console's tests run against both stores. SQLite lives in the test's
// scratch directory; PostgreSQL is a throwaway server with a fresh database
// per test. Under ctest the server is shared by every test (started and
// stopped by the pg_server fixture, which names its socket directory in
// WARDIX_TEST_PGHOST); a test binary run by hand starts one of its own on
// first use and stops it at exit.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "console/server.h"
#include "console/sql.h"
#include "console/store.h"
#include "console_test_util.h"

namespace wardix_test {

inline std::string StoreLabel(const ::testing::TestParamInfo<wardix::StoreKind>& info) {
  return info.param == wardix::StoreKind::Postgres ? "PostgreSQL" : "SQLite";
}

struct PgServer {
  std::string socketDir;  // empty until started
  std::string error;
  bool owned = false;  // started by this process, stopped at its exit
};

inline PgServer& PgServerState() {
  static PgServer server;
  return server;
}

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The running server's socket directory, starting one when none is shared.
inline const PgServer& Postgres() {
  PgServer& s = PgServerState();
  if (!s.socketDir.empty() || !s.error.empty()) return s;
  if (const char* shared = std::getenv("WARDIX_TEST_PGHOST"); shared && *shared) {
    s.socketDir = shared;
    return s;
  }
  std::string dir = "/tmp/wardix-pg-" + std::to_string(::getpid());
  std::string cmd = ShellQuote(WARDIX_PG_SERVER_SCRIPT) + " start " + ShellQuote(dir);
  if (std::system(cmd.c_str()) != 0) {
    s.error = "could not start a PostgreSQL server with " + cmd;
    return s;
  }
  s.socketDir = dir;
  s.owned = true;
  return s;
}

struct PgServerEnvironment : ::testing::Environment {
  void TearDown() override {
    PgServer& s = PgServerState();
    if (!s.owned) return;
    std::string cmd = ShellQuote(WARDIX_PG_SERVER_SCRIPT) + " stop " + ShellQuote(s.socketDir);
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not stop the PostgreSQL server: " << cmd;
    s = {};
  }
};
inline ::testing::Environment* const kPgServerEnvironment =
    ::testing::AddGlobalTestEnvironment(new PgServerEnvironment);

inline std::string PgConninfo(const std::string& socketDir, const std::string& database) {
  return "host=" + socketDir + " dbname=" + database + " user=postgres";
}

// A new, empty database on the server; its connection string in value.
inline wardix::Result<std::string> FreshPostgresDatabase() {
  const PgServer& s = Postgres();
  if (!s.error.empty()) return {{}, s.error};
  auto admin = wardix::ConnectStore({wardix::StoreKind::Postgres, "", PgConninfo(s.socketDir, "postgres")});
  if (!admin.ok()) return {{}, admin.error};
  static int counter = 0;
  // Made of digits only, so it can stand in the statement.
  const std::string name = "wt_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  const std::string sql = "CREATE DATABASE " + name;
  auto r = wardix::Run(admin.value.get(), {sql.c_str()}, {});
  if (!r.ok()) return {{}, r.error};
  return {PgConninfo(s.socketDir, name), {}};
}

// base with its store on the given engine: a file in dir, or a fresh
// PostgreSQL database. error set when the database cannot be had.
inline wardix::Result<wardix::Settings> OnStore(wardix::Settings base, wardix::StoreKind kind,
                                                const TempDir& dir) {
  base.store = kind;
  if (kind == wardix::StoreKind::Sqlite) {
    base.db = (dir.path / "console.db").string();
    base.postgres.clear();
    return {std::move(base), {}};
  }
  auto conninfo = FreshPostgresDatabase();
  if (!conninfo.ok()) return {{}, conninfo.error};
  base.db.clear();
  base.postgres = conninfo.value;
  return {std::move(base), {}};
}

// The settings file lines that select the same store.
inline std::string StoreIni(const wardix::Settings& s) {
  if (s.store == wardix::StoreKind::Sqlite) return "db = " + s.db + "\n";
  return "store = postgresql\npostgres = " + s.postgres + "\n";
}

}  // namespace wardix_test
