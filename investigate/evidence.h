// Evidence and ownership helpers shared by the exec investigation and the
// forensic checks.
#pragma once

#include <string>
#include <string_view>

#include "agent/inventory.h"

namespace dorvane {

// "good" when the installed-files list holds path, or path with every "/usr"
// removed (merged-/usr systems list /bin/ls for /usr/bin/ls); else "badmd5".
std::string signedornot(const InstalledFiles& files, std::string_view path);

// The whole file as standard base64 (with padding, no line breaks). A file
// that cannot be opened gives "", one that fails mid-read gives what was read.
std::string ToB64(const std::string& path);

// Base64 of a byte string, same alphabet; exposed for the tests.
std::string EncodeBase64(std::string_view bytes);

}  // namespace dorvane
