// The installer's pieces: shared-key generation, the enrolment form, the
// line-based rewrite of the agent's INI file, log lines, and running outside
// commands. The installer shares no code with the agent: everything it needs
// of the agent's file format is restated here.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tembra_installer {

inline constexpr const char* kDestDir = "/opt/dorvane/";
inline constexpr const char* kConfigPath = "/opt/dorvane/securitydb";

inline constexpr std::string_view kKeyAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t kKeyLength = 100;

// Appends to key one character per usable byte of batch until key holds
// `want` characters; returns how many bytes of batch were consumed. Bytes above
// 247 are skipped: 248 = 4 * 62, so the bytes kept map onto the alphabet
// evenly and no character is favoured.
std::size_t AppendKeyChars(std::string& key, std::size_t want,
                           std::span<const unsigned char> batch);

using KeyResult = dorvane::Result<std::string>;
// A fresh shared key from the kernel's cryptographic random source.
KeyResult MakeKey();

// application/x-www-form-urlencoded, fields in the given order; bytes other
// than ASCII letters, digits and "*-._" are percent-encoded, a blank is "+".
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields);

// Sets keys of the unnamed section (the lines before the first section
// header) in INI text and leaves every other line untouched. See installer.cpp
// for the rules it shares with the agent's reader.
std::string SetIniKeys(std::string_view text,
                       const std::vector<std::pair<std::string, std::string>>& keys);

// Empty when the agent's INI reader would read `value` back unchanged from a
// "name=value" line; otherwise why it would not.
std::string IniValueProblem(std::string_view value);

// Runs argv[0], found through PATH, with standard input, output and error on
// /dev/null, and waits for it. The exit status is not examined.
void RunQuiet(const std::vector<std::string>& argv);

// Creates dir (no parents) owned by root with mode 0755 whatever the umask;
// fails if it exists.
dorvane::Status MakeDestDir(const std::string& dir);

// Replaces path with content through a temporary file in the same directory,
// so a failure leaves the old file whole. The new file has `mode` and the old
// file's owner.
dorvane::Status ReplaceFile(const std::string& path, std::string_view content, unsigned mode);

// The whole file, or the error text.
using ReadResult = dorvane::Result<std::string>;
ReadResult ReadWholeFile(const std::string& path);

}  // namespace tembra_installer
