#include "common/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "common/hex.h"

namespace dorvane {

namespace {

// OpenSSL 3 looks HMAC and SHA-256 up by name, under locks, on every one-shot
// call, and that costs more than hashing a body of a few hundred bytes. The
// algorithm is fetched once, and each thread keeps the keyed state of the
// last key it used: a thread signs many bodies with one key (the uplink) or
// checks one agent's posts in a row (a console worker), each body on that
// state started again.
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

struct KeyedState {
  std::string key;
  EVP_MAC_CTX* ctx = nullptr;

  void Forget() {
    EVP_MAC_CTX_free(ctx);
    ctx = nullptr;
    OPENSSL_cleanse(key.data(), key.size());
    key.clear();
  }
  ~KeyedState() { Forget(); }
};

thread_local KeyedState lastKey;

// An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
const unsigned char kEmpty = 0;

const unsigned char* KeyBytes(std::string_view key) {
  return key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
}

// The thread's keyed state for key, made when the last key differs; null
// when OpenSSL cannot give one.
EVP_MAC_CTX* KeyedFor(std::string_view key) {
  if (lastKey.ctx != nullptr && lastKey.key.size() == key.size() &&
      CRYPTO_memcmp(lastKey.key.data(), key.data(), key.size()) == 0)
    return lastKey.ctx;
  lastKey.Forget();
  EVP_MAC* mac = HmacAlgorithm();
  if (mac == nullptr) return nullptr;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) return nullptr;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, KeyBytes(key), key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  lastKey.ctx = ctx;
  lastKey.key.assign(key);
  return ctx;
}

}  // namespace

std::string HmacHex(std::string_view key, std::string_view msg) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  if (EVP_MAC_CTX* keyed = KeyedFor(key)) {
    // Starting again without a key keeps the one set: HMAC's padded key
    // states are computed once per key, not once per body.
    size_t len = 0;
    if (EVP_MAC_init(keyed, nullptr, 0, nullptr) == 1 &&
        EVP_MAC_update(keyed, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1 &&
        EVP_MAC_final(keyed, mac, &len, sizeof mac) == 1)
      return HexOf(mac, len);
    lastKey.Forget();  // a state that failed once is not used again
  }
  unsigned int len = 0;
  HMAC(EVP_sha256(), KeyBytes(key), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  return HexOf(mac, len);
}

bool EqualConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dorvane
