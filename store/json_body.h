// The exact bytes of the uplink's record bodies. The console checks the
// Signature over the body as sent, so the encoding is fixed byte for byte:
// compact, members in the record's order, a final line feed, and a fixed set
// of escapes. No general JSON library writes exactly these bytes ("<", ">",
// "&" and U+2028/U+2029 escaped, every invalid byte replaced by U+FFFD, \b and
// \f in \u00XX form), so the body is written here.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace dorvane {

// Appends s as a JSON string, quotation marks included:
//   "  \  -> \"  \\          line feed, CR, tab -> \n \r \t
//   other bytes below 0x20 -> \u00XX (lowercase hex)
//   <  >  & -> \u003c \u003e \u0026,  U+2028 U+2029 -> \u2028 \u2029
//   each byte that is not part of a valid UTF-8 sequence -> \ufffd
// Valid multi-byte UTF-8 is copied unchanged.
void AppendJsonString(std::string& out, std::string_view s);

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte
// there starts none (stray continuation byte, overlong form, surrogate, code
// point past U+10FFFF, sequence cut short).
size_t Utf8SequenceLength(std::string_view s, size_t i);

using JsonMember = std::pair<std::string_view, std::string_view>;

// {"k1":"v1","k2":"v2",...} followed by one line feed; members in the given
// order, every value a string.
std::string JsonBody(std::span<const JsonMember> members);
std::string JsonBody(std::initializer_list<JsonMember> members);

}  // namespace dorvane
