#include "common/config.h"

#include <ini.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/log.h"

namespace dorvane {
namespace {

// Key → field, in the order the keys are read. "bpfprotection" feeds two
// fields: one switch turns on both the BPF-use and the database-access monitor.
// The excluded-executables key is spelled "ecludedbins" in deployed files.
struct KeyField {
  const char* key;
  std::string ConfigGlobal::*field;
};
constexpr KeyField kKeys[] = {
    {"apiurl", &ConfigGlobal::apiUrl},
    {"name", &ConfigGlobal::agentname},
    {"key", &ConfigGlobal::PrivateKey},
    {"execprotection", &ConfigGlobal::shouldexec},
    {"kernelprotection", &ConfigGlobal::shouldkernel},
    {"deletefileprotection", &ConfigGlobal::shoulddelete},
    {"writefileprotection", &ConfigGlobal::shouldwrite},
    {"dllprotection", &ConfigGlobal::shoulddll},
    {"ptraceprotection", &ConfigGlobal::shouldptrace},
    {"mountprotection", &ConfigGlobal::shouldmount},
    {"bpfprotection", &ConfigGlobal::shouldbpf},
    {"bpfprotection", &ConfigGlobal::shoulddb},
    {"protecteddirs", &ConfigGlobal::protecteddirs},
    {"excludeddirs", &ConfigGlobal::excludeddirs},
    {"excludedfiles", &ConfigGlobal::excludedfiles},
    {"parentsuspect", &ConfigGlobal::parentsuspect},
    {"ecludedbins", &ConfigGlobal::excludedbins},
    {"dbaccess", &ConfigGlobal::dbaccess},
    {"noscript", &ConfigGlobal::noscript},
    {"dlopenfile", &ConfigGlobal::dlopenfile},
    {"memfd", &ConfigGlobal::shouldmem},
    {"docker", &ConfigGlobal::docker},
    {"procfile", &ConfigGlobal::procfile},
    {"bannedcom", &ConfigGlobal::bannedcom},
    {"protproc", &ConfigGlobal::protproc},
    {"bpfprog", &ConfigGlobal::bpfprog},
};
static_assert(std::size(kKeys) == 26);

using Values = std::unordered_map<std::string, std::string>;

int OnValue(void* user, const char* section, const char* name, const char* value) {
  if (section[0] != '\0') return 1;  // only the unnamed section matters
  auto& values = *static_cast<Values*>(user);
  // A repeated key or a continuation line extends the value, one line each,
  // as the reader's own C++ front end does; we only avoid its lowercasing.
  auto [it, fresh] = values.try_emplace(name, value);
  if (!fresh) {
    it->second.push_back('\n');
    it->second.append(value);
  }
  return 1;
}

// The reader's default line buffer is 200 bytes on the stack and silently
// splits longer lines, which would corrupt long lists; let the buffer grow.
void ConfigureReader() {
  static std::once_flag once;
  std::call_once(once, [] {
    ini_use_stack = false;
    ini_allow_realloc = true;
    ini_initial_alloc = 4096;
    ini_max_line = 16 * 1024 * 1024;
  });
}

}  // namespace

ConfigResult ReadConfigFrom(const std::string& path) {
  ConfigureReader();
  ConfigResult res;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!f) {
    res.error = "open " + path + ": " + std::strerror(errno);
    return res;
  }
  Values values;
  int rc = ini_parse_file(f.get(), OnValue, &values);
  if (rc > 0) {
    res.error = path + ": syntax error on line " + std::to_string(rc);
    return res;
  }
  if (rc < 0) {
    res.error = "read " + path + ": " + (std::ferror(f.get()) ? std::strerror(errno) : "out of memory");
    return res;
  }
  for (const auto& k : kKeys) {
    auto it = values.find(k.key);
    if (it != values.end()) res.value.*k.field = it->second;
  }
  return res;
}

ConfigGlobal ReadConfig() {
  ConfigResult r = ReadConfigFrom(kConfigPath);
  if (!r.error.empty()) {
    Out("Fail to read file: " + r.error);
    ExitNow(1);
  }
  return std::move(r.value);
}

bool IsOn(std::string_view value) { return value == "1"; }

std::vector<std::string> SplitList(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(value.substr(start));
      return out;
    }
    out.emplace_back(value.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace dorvane
