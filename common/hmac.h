// The HMAC routine shared by the uplink's Signature header and the status poll.
#pragma once

#include <string>
#include <string_view>

namespace dorvane {

// HMAC-SHA256 of msg keyed with the bytes of key, as 64 lowercase hex digits.
std::string HmacHex(std::string_view key, std::string_view msg);

// Byte-for-byte comparison whose time does not depend on where the inputs
// differ, so a forged MAC cannot be found one character at a time.
bool EqualConstantTime(std::string_view a, std::string_view b);

}  // namespace dorvane
