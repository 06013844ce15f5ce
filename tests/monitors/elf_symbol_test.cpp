// Symbol offsets for uprobes, checked against the code the dynamic loader
// actually mapped.
#include "monitors/elf_symbol.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace dorvane {
namespace {

const char* kLibc = "/lib/x86_64-linux-gnu/libc.so.6";

// The first bytes of libc's own function, as mapped in this process, must be
// the bytes at the file offset the resolver gives.
TEST(FindSymbolOffset, OffsetHoldsTheMappedFunction) {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  for (const char* fn : {"dlopen", "getpid", "malloc"}) {
    SymbolOffset s = FindSymbolOffset(kLibc, fn);
    ASSERT_EQ(s.error, "") << fn;
    // Looked up in libc's handle: a sanitizer's interceptor of the same
    // name does not stand in for it.
    auto* mapped = static_cast<const char*>(dlsym(libc, fn));
    ASSERT_NE(mapped, nullptr) << fn;
    std::ifstream f(kLibc, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(s.value));
    std::vector<char> onDisk(32);
    f.read(onDisk.data(), static_cast<std::streamsize>(onDisk.size()));
    ASSERT_TRUE(f) << fn;
    EXPECT_EQ(std::memcmp(onDisk.data(), mapped, onDisk.size()), 0) << fn;
  }
  dlclose(libc);
}

TEST(FindSymbolOffset, Failures) {
  char tmpl[] = "/tmp/notelf-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "#!/bin/sh\n", 10), 10);
  close(fd);
  struct Case {
    std::string path, symbol, error;
  } cases[] = {
      {"/nonexistent/lib.so", "dlopen", "open /nonexistent/lib.so: No such file or directory"},
      {"", "dlopen", "open : No such file or directory"},
      {tmpl, "dlopen", std::string(tmpl) + ": not an ELF file"},
      {"/bin/true", "dlopen", "symbol dlopen not found in /bin/true"},  // imports it at most
      {kLibc, "dlope", "symbol dlope not found in " + std::string(kLibc)},  // no prefix matches
  };
  for (const auto& c : cases) EXPECT_EQ(FindSymbolOffset(c.path, c.symbol).error, c.error) << c.path;
  unlink(tmpl);
}

}  // namespace
}  // namespace dorvane
