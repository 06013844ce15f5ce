// What the kernel tests may take for granted inside a run-in-vm guest: the
// host's programs and data visible but protected, scratch space where programs
// write, the kernel file systems BPF needs, and loopback networking only.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string own_directory() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// errno of creating a file in dir, 0 when it could be created (and is removed).
int create_in(const std::string& dir) {
  const std::string path = dir + "/.guest-env-probe";
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const bool wrote = write(fd, "x", 1) == 1;
  close(fd);
  unlink(path.c_str());
  return wrote ? 0 : EIO;
}

TEST(GuestEnvironment, RunsAsRoot) { EXPECT_EQ(geteuid(), 0u); }

TEST(GuestEnvironment, HostFilesAreReadOnly) {
  const std::string build_dir = own_directory();
  ASSERT_FALSE(build_dir.empty());
  for (const std::string dir : {"/etc", "/usr/bin", "/", build_dir.c_str()}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(create_in(dir), EROFS);
  }
}

TEST(GuestEnvironment, ScratchPlacesAreWritable) {
  for (const char* dir : {"/tmp", "/var/tmp", "/run", "/var/lib", "/var/log", "/var/cache", "/opt",
                          "/root", "/dev/shm"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(create_in(dir), 0) << std::strerror(create_in(dir));
  }
}

TEST(GuestEnvironment, HostContentShowsThroughScratchPlaces) {
  // dpkg's database lives under /var/lib, which takes writes in memory.
  std::ifstream status("/var/lib/dpkg/status");
  std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Package: bash\n"), std::string::npos);
  EXPECT_EQ(access("/usr/bin/python3", X_OK), 0);
}

TEST(GuestEnvironment, KernelFileSystemsAreMounted) {
  std::map<std::string, std::string> type_at;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream f(line);
    std::string dev, dir, type;
    f >> dev >> dir >> type;
    type_at[dir] = type;  // the last mount at a place is the one seen
  }
  const std::map<std::string, std::string> want = {
      {"/proc", "proc"},           {"/sys", "sysfs"},
      {"/dev", "devtmpfs"},        {"/sys/fs/bpf", "bpf"},
      {"/sys/kernel/security", "securityfs"}, {"/sys/kernel/tracing", "tracefs"},
      {"/sys/fs/cgroup", "cgroup2"}, {"/tmp", "tmpfs"},
  };
  for (const auto& [dir, type] : want) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(type_at[dir], type);
  }
}

TEST(GuestEnvironment, OnlyLoopbackNetworking) {
  std::set<std::string> interfaces;
  if (DIR* d = opendir("/sys/class/net")) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') interfaces.insert(e->d_name);
    }
    closedir(d);
  }
  EXPECT_EQ(interfaces, std::set<std::string>{"lo"});

  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  ASSERT_EQ(listen(server, 1), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  const int conn = accept(server, nullptr, nullptr);
  EXPECT_GE(conn, 0);
  EXPECT_EQ(send(client, "ping", 4, 0), 4);
  char buf[4] = {};
  EXPECT_EQ(recv(conn, buf, sizeof buf, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  close(conn);
  close(client);
  close(server);
}

}  // namespace
