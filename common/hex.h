// Lowercase hexadecimal, as signatures, digests, tokens and escapes write it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dorvane {

// Appends two digits, high nibble first, so 0x2F gives "2f" and 0x05 keeps its leading zero. The
// unsigned parameter keeps both table indexes within 0 to 15.
inline void AppendHex(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

inline std::string HexOf(const unsigned char* bytes, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) AppendHex(out, bytes[i]);
  return out;
}

inline std::string HexOf(std::string_view bytes) {
  return HexOf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace dorvane
