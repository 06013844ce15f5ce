// A MariaDB server from the distribution's packages, run inside the guest
// with a fresh data directory and by default its socket under
// /var/lib/mysql; a test may choose another socket path before Start.
// /var/lib and /run are writable in the guest.
#pragma once

#include <string>

#include "agent_harness.h"

namespace dorvane::test {

struct MariaDb {
  std::string datadir = "/var/lib/mysql/dorvane-test";
  std::string socket = "/var/lib/mysql/mysql.sock";
  std::string log = "/tmp/mariadb.log";
  pid_t server = -1;

  // Small InnoDB files: the overlay keeps them in the guest's memory.
  std::vector<std::string> Options() const {
    return {"--no-defaults", "--user=root", "--datadir=" + datadir, "--innodb-log-file-size=4M",
            "--innodb-buffer-pool-size=16M"};
  }

  std::string Start() {
    std::filesystem::create_directories(std::filesystem::path(socket).parent_path());
    std::vector<std::string> install = {"/usr/bin/mariadb-install-db"};
    for (const auto& o : Options()) install.push_back(o);
    install.insert(install.end(), {"--skip-test-db", "--auth-root-authentication-method=normal"});
    pid_t p = SpawnLogged(install, log);
    if (WaitExit(p) != 0) return "mariadb-install-db failed: " + ReadFile(log);
    std::vector<std::string> serve = {"/usr/sbin/mariadbd"};
    for (const auto& o : Options()) serve.push_back(o);
    // No accounts to manage: any local client may query.
    serve.insert(serve.end(), {"--socket=" + socket, "--port=3306", "--bind-address=127.0.0.1",
                               "--skip-grant-tables"});
    server = SpawnLogged(serve, log);
    if (!WaitFor([&] { return ReadFile(log).find("ready for connections") != std::string::npos; },
                 std::chrono::seconds(180)))
      return "mariadbd did not start: " + ReadFile(log);
    return {};
  }

  ~MariaDb() {
    if (server > 0) Reap(server);
  }
};

}  // namespace dorvane::test
