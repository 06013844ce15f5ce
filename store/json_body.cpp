/*
 * Builds a flat JSON object in one string. JsonBody writes the punctuation and sends each key and
 * value through AppendJsonString, which escapes ASCII itself. For bytes from 0x80 up it asks
 * Utf8SequenceLength how many to copy, with 0 meaning a replacement.
 */
#include "store/json_body.h"

#include <cstdint>

#include "common/hex.h"

namespace dorvane {

// i must be below s.size(), since the lead byte is read unchecked; cont checks the bounds of the
// bytes after it.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  const uint8_t b = at(i);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const uint8_t lo = b == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F would be overlong
    const uint8_t hi = b == 0xED ? 0x9F : 0xBF;  // ED A0..BF would be a surrogate
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const uint8_t lo = b == 0xF0 ? 0x90 : 0x80;  // F0 80..8F would be overlong
    const uint8_t hi = b == 0xF4 ? 0x8F : 0xBF;  // F4 90.. would pass U+10FFFF
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;  // 80..C1 and F5..FF never start a sequence
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = static_cast<uint8_t>(s[i]);
    if (b >= 0x80) {
      const size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        out.append("\\ufffd");
        ++i;
      } else if (n == 3 && b == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
                 (static_cast<uint8_t>(s[i + 2]) == 0xA8 || static_cast<uint8_t>(s[i + 2]) == 0xA9)) {
        // Line and paragraph separators end lines in some readers of JSON.
        out.append(static_cast<uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (b) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '<':
        out.append("\\u003c");
        break;
      case '>':
        out.append("\\u003e");
        break;
      case '&':
        out.append("\\u0026");
        break;
      default:
        if (b < 0x20) {
          out.append("\\u00");
          AppendHex(out, b);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string JsonBody(std::span<const JsonMember> members) {
  // The 3 covers both braces and the line feed, the 6 a member's four quotation marks, colon and
  // comma. One member a, b gives 11 for 10 bytes written, as the first has no comma.
  size_t size = 3;
  for (const auto& [k, v] : members) size += k.size() + v.size() + 6;
  std::string out;
  // The extra eighth leaves room for escapes; text that needs more just makes the string grow.
  out.reserve(size + size / 8);
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, k);
    out.push_back(':');
    AppendJsonString(out, v);
  }
  out.append("}\n");
  return out;
}

// The span only borrows the list's array, which outlives this call.
std::string JsonBody(std::initializer_list<JsonMember> members) {
  return JsonBody(std::span<const JsonMember>(members.begin(), members.size()));
}

}  // namespace dorvane
