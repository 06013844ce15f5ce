// File offset of a function symbol in an executable or shared library, for
// placing a uprobe.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace dorvane {

// The file offset of a symbol, or why it has none.
using SymbolOffset = Result<uint64_t>;

// Looks name up in the dynamic and static symbol tables. glibc exports some
// functions under several symbol versions at one address (dlopen@GLIBC_2.2.5
// and dlopen@@GLIBC_2.34); those count as one. Entries at different
// addresses are settled in favour of a global symbol over a weak one.
SymbolOffset FindSymbolOffset(const std::string& path, const std::string& name);

}  // namespace dorvane
