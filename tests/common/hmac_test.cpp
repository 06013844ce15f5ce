// The signature every post and poll depends on: known vectors, and the
// keyed state a thread keeps must never sign with a key other than the one
// asked for, whatever order keys come in and on whichever thread.
#include "common/hmac.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"

namespace {

using namespace std::string_literals;

// OpenSSL's one-shot routine, the reference the kept state must agree with.
std::string Reference(const std::string& key, const std::string& msg) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data()),
       static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  return dorvane::HexOf(mac, len);
}

TEST(Hmac, KnownVectors) {
  struct Case {
    std::string key, msg, hex;
  };
  const std::vector<Case> cases = {
      // RFC 4231, test cases 1 and 2.
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than SHA-256's block is hashed first (RFC 4231, case 6).
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // Empty key and empty message.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // Twice over, so each key is met both fresh and after another one.
  for (int round = 0; round < 2; ++round)
    for (const Case& c : cases) {
      SCOPED_TRACE(c.msg);
      EXPECT_EQ(dorvane::HmacHex(c.key, c.msg), c.hex);
    }
}

TEST(Hmac, AlternatingKeysAndThreadsNeverMix) {
  // Keys that share a prefix or differ only in length would fool a cache
  // that compared too little.
  const std::vector<std::string> keys = {"agent-key-A", "agent-key-B", "agent-key-A\0"s, "agent-key-",
                                         std::string(64, 'k'), ""};
  auto check = [&](int seed, std::vector<std::string>& errors) {
    for (int i = 0; i < 300; ++i) {
      const std::string& key = keys[(i * 7 + seed) % keys.size()];
      const std::string msg = "{\"n\":" + std::to_string(i) + "}\n";
      if (dorvane::HmacHex(key, msg) != Reference(key, msg)) errors.push_back(key + " / " + msg);
    }
  };
  std::vector<std::vector<std::string>> errors(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(check, t, std::ref(errors[t]));
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_TRUE(e.empty()) << e.size() << " wrong, first: " << e.front();
  // The same key many times in a row: the kept state is not consumed by use.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dorvane::HmacHex("same", "body"), Reference("same", "body"));
}

}  // namespace
