// Evidence and ownership helpers shared by the exec investigation and the
// forensic checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "investigate/inventory.h"

namespace dorvane {

// "good" when the installed-files list holds path, or path with every "/usr"
// removed (merged-/usr systems list /bin/ls for /usr/bin/ls); else "badmd5".
std::string signedornot(const InstalledFiles& files, std::string_view path);

// Most bytes of one file taken as evidence. Any local user can name a file
// (LD_PRELOAD of their own process), and the copy is read as root and carried
// whole in one signed body: 16 MiB keeps its base64 well under the console's
// 64 MiB body limit and the agent's memory bounded under a flood.
inline constexpr size_t kMaxEvidenceBytes = 16 * 1024 * 1024;

struct EvidenceRead {
  std::string base64;
  // Why the file was not copied although it could be opened: not a regular
  // file, or larger than the cap. Empty when copied, or when it could not be
  // opened at all (openError then says why).
  std::string refused;
  std::string openError;
};

// Copies the file a process named, as the kernel would open it (links
// followed), without blocking and without reading more than `cap` bytes:
// only a regular file is read, and one over the cap is not copied at all.
EvidenceRead ReadEvidence(const std::string& path, size_t cap = kMaxEvidenceBytes);

// The whole file as standard base64 (with padding, no line breaks). A file
// that cannot be opened gives "", one that fails mid-read gives what was read.
// A file that is not regular or is over kMaxEvidenceBytes gives "" and one log
// line naming it and why.
std::string ToB64(const std::string& path);

// Base64 of a byte string, same alphabet; exposed for the tests.
std::string EncodeBase64(std::string_view bytes);

}  // namespace dorvane
