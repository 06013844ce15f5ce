// Helpers shared by the console's tests: a scratch directory per test and
// reading back what the console stored.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "console/store.h"

namespace wardix_test {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wardix-console-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Stored rows of one kind, each as column name -> value, plus "id" and
// "received" in decimal.
inline std::vector<std::map<std::string, std::string>> Rows(wardix::StoreConn* db, wardix::RecordKind kind) {
  std::vector<std::map<std::string, std::string>> rows;
  const auto& fields = wardix::SchemaOf(kind).fields;
  wardix::Status s = wardix::ForEachRecord(db, kind, [&](const wardix::StoredRecord& r) {
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < fields.size(); ++i) row[std::string(fields[i])] = r.values.at(i);
    row["id"] = std::to_string(r.id);
    row["received"] = std::to_string(r.received);
    rows.push_back(std::move(row));
  });
  EXPECT_TRUE(s.ok()) << s.error;
  return rows;
}

inline std::size_t TotalRecords(wardix::StoreConn* db) {
  std::size_t n = 0;
  for (wardix::RecordKind k : wardix::AllRecordKinds()) n += Rows(db, k).size();
  return n;
}

// A port no one listens on right now.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A child process with its output in a file, killed at the end.
struct Child {
  pid_t pid = -1;
  // env: NAME=value pairs added to the child's environment.
  Child(const std::vector<std::string>& argv, const std::string& log, const std::vector<std::string>& env = {}) {
    pid = ::fork();
    if (pid == 0) {
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  void Kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Child() { Kill(); }
};

inline bool WaitHttp(int port, const std::string& path, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1, 0);
    if (auto r = c.Get(path.c_str()); r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace wardix_test
