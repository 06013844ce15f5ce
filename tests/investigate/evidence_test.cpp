#include "investigate/evidence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// Files a hostile user can name in LD_PRELOAD: none may block, none may make
// the agent read without bound, and each refusal is logged once, naming the
// file. A symlink is followed as the loader would follow it; only the type
// of what it leads to matters.
TEST_F(ToB64Files, HostileFilesAreBoundedAndNeverBlock) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string sparse = dir_ + "/sparse";
  ASSERT_EQ(truncate(Write("sparse", "").c_str(), 1LL << 40), 0);  // 1 TiB, no blocks
  std::string over = Write("over", std::string(kMaxEvidenceBytes + 1, 'x'));
  std::string atCap = Write("atcap", std::string(kMaxEvidenceBytes, 'y'));
  std::string small = Write("small", "foobar\n");
  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(small.c_str(), link.c_str()), 0);
  std::string linkToFifo = dir_ + "/link-fifo";
  ASSERT_EQ(symlink(fifo.c_str(), linkToFifo.c_str()), 0);

  struct Case {
    std::string path;
    std::string base64;  // expected copy
    const char* refused;  // part of the reason, "" when copied or unopenable
  };
  const Case cases[] = {
      {fifo, "", "a FIFO"},
      {"/dev/zero", "", "a character device"},
      {sparse, "", "1099511627776 bytes, over the 16777216-byte evidence limit"},
      {over, "", "16777217 bytes, over the 16777216-byte evidence limit"},
      {atCap, EncodeBase64(std::string(kMaxEvidenceBytes, 'y')), ""},
      {small, "Zm9vYmFyCg==", ""},
      {link, "Zm9vYmFyCg==", ""},
      {linkToFifo, "", "a FIFO"},
      {dir_, "", "a directory"},
      {dir_ + "/missing", "", ""},
  };
  for (const Case& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    std::string got = ToB64(c.path);
    std::string log = testing::internal::GetCapturedStderr();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(2)) << c.path;
    EXPECT_TRUE(got == c.base64) << c.path << ": " << got.size() << " base64 bytes";
    EvidenceRead r = ReadEvidence(c.path);
    EXPECT_NE(r.refused.find(c.refused), std::string::npos) << c.path << ": " << r.refused;
    if (*c.refused) {
      EXPECT_EQ(log.find("evidence not copied: " + c.path + ": "), 20u) << log;  // after the date
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    } else {
      EXPECT_EQ(log, "") << c.path;
      EXPECT_TRUE(r.refused.empty()) << c.path << ": " << r.refused;
    }
  }
  EXPECT_NE(ReadEvidence(dir_ + "/missing").openError, "");
}

// The cap is a parameter of the reader: a file that fits is copied whole, one
// byte more and nothing is.
TEST_F(ToB64Files, CapIsExact) {
  std::string p = Write("ten", "0123456789");
  EXPECT_EQ(ReadEvidence(p, 10).base64, EncodeBase64("0123456789"));
  EvidenceRead r = ReadEvidence(p, 9);
  EXPECT_EQ(r.base64, "");
  EXPECT_NE(r.refused.find("over the 9-byte evidence limit"), std::string::npos) << r.refused;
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
