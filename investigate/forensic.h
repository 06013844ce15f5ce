// Checks run on the process behind a kernel report: a tracer, a loader that
// asked the kernel to read a file, a process that called dlopen. Each
// describes the process, keeps evidence and signals it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "investigate/inventory.h"
#include "investigate/procinfo.h"

namespace dorvane {

struct ForensicInfo {
  ProcessIdentity process;
  std::string modulestring;
  std::string modulepath;

  bool operator==(const ForensicInfo&) const = default;
};

struct LibInfo {
  ProcessIdentity process;
  std::string libstring;
  std::string integrity;
  std::string libloaded;

  bool operator==(const LibInfo&) const = default;
};

// The probe stopped the tracer; SIGTERM ends it once it is continued.
ForensicInfo TestPtrace(int32_t pid);

// The probe refused the read and stopped the loader. The module is looked for
// in the loader's working directory under the name the kernel saw; the loader
// is continued afterwards whatever was found.
ForensicInfo TestModule(int32_t pid, const std::string& name);

// How long the investigation waits for a library being opened to be mapped.
inline constexpr std::chrono::milliseconds kLibMapWait{500};

// Judges the first mapping whose path contains lib by package ownership;
// an unowned one gets the process SIGTERM and a copy of lib as evidence.
// Fails with "Not analiced" when the process could not be judged.
Result<LibInfo> TestLib(const InstalledFiles& installed, int32_t pid, const std::string& lib);

}  // namespace dorvane
