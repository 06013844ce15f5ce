#include "investigate/evidence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

namespace dorvane {
namespace {

TEST(EncodeBase64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EncodeBase64(in), want) << in;
}

class ToB64Files : public ::testing::Test {
 protected:
  std::string dir_;
  void SetUp() override {
    char tmpl[] = "/tmp/evidence-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)std::system(("rm -rf " + dir_).c_str()); }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

// Sizes around the reader's 4 KiB buffer and the 3-byte groups, where a
// chunked encoder would put padding in the middle or drop a tail.
TEST_F(ToB64Files, WholeFileAtEverySizeBoundary) {
  std::mt19937 rng(7);
  for (size_t size : {0u, 1u, 2u, 3u, 4094u, 4095u, 4096u, 4097u, 4098u, 12289u, 100000u}) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::string p = Write("f" + std::to_string(size), bytes);
    std::string got = ToB64(p);
    EXPECT_EQ(got, EncodeBase64(bytes)) << size;
    EXPECT_EQ(got.size(), 4 * ((size + 2) / 3)) << size;
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
}

TEST_F(ToB64Files, UnopenableGivesEmptyText) {
  EXPECT_EQ(ToB64(dir_ + "/missing"), "");
  EXPECT_EQ(ToB64(""), "");
  EXPECT_EQ(ToB64(dir_), "");  // a directory opens but cannot be read
  std::string p = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
  EXPECT_EQ(ToB64(p), "");  // no writer: must not hang
}

TEST(Signedornot, ExactOrWithoutUsr) {
  InstalledFiles files = BuildInstalledFiles("/bin/ls\n/usr/sbin/sshd\n/usr/lib/x.so\n\n");
  const std::pair<const char*, const char*> cases[] = {
      {"/bin/ls", "good"},
      {"/usr/bin/ls", "good"},        // listed only without /usr
      {"/usr/sbin/sshd", "good"},
      {"/sbin/sshd", "badmd5"},       // the other direction is not tried
      {"/usr/usr/bin/ls", "good"},    // every occurrence is removed
      {"/opt/usr/bin/ls", "badmd5"},  // -> /opt/bin/ls
      {"/bin/ls2", "badmd5"},
      {"/tmp/ls", "badmd5"},
      {"", "good"},                   // the list holds the empty line
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(signedornot(files, path), want) << path;
  InstalledFiles none = BuildInstalledFiles("/bin/ls");
  EXPECT_EQ(signedornot(none, ""), "badmd5");
}

}  // namespace
}  // namespace dorvane
