// The agent's settings, read from its INI file on every use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace dorvane {

inline constexpr const char* kConfigPath = "/opt/dorvane/securitydb";

// Every value is kept exactly as the INI reader returned it; each user
// interprets the fields it needs (text, switch or list).
struct ConfigGlobal {
  std::string apiUrl;
  std::string agentname;
  std::string PrivateKey;
  std::string shouldexec;
  std::string shouldkernel;
  std::string shoulddelete;
  std::string shouldwrite;
  std::string shoulddll;
  std::string shouldptrace;
  std::string shouldmount;
  std::string shouldbpf;
  std::string shoulddb;
  std::string protecteddirs;
  std::string excludeddirs;
  std::string parentsuspect;
  std::string excludedbins;
  std::string dbaccess;
  std::string noscript;
  std::string excludedfiles;
  std::string dlopenfile;
  std::string shouldmem;
  std::string docker;
  std::string procfile;
  std::string bannedcom;
  std::string protproc;
  std::string bpfprog;
};

using ConfigResult = Result<ConfigGlobal>;

// Reads and parses an INI file at path. Only the unnamed section before the
// first header is looked at; key names match exactly, case included.
ConfigResult ReadConfigFrom(const std::string& path);

// Reads the fixed configuration file. On failure prints
// "Fail to read file: <error>" on standard output and ends the process with
// status 1, in whichever task called it.
ConfigGlobal ReadConfig();

// A switch is on only for the exact one-character text "1".
bool IsOn(std::string_view value);

// Splits at every comma; entries are not trimmed and empty entries count.
std::vector<std::string> SplitList(std::string_view value);

}  // namespace dorvane
