/*
 * Turns a function name into the file offset where its code starts in an ELF file.
 * FindSymbolOffset walks the symbol tables, collects a Match for each defined function that
 * NameMatches accepts, then settles the matches into one offset. Failures come back as text in the
 * result.
 */
#include "monitors/elf_symbol.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/fd.h"

namespace dorvane {
namespace {

struct Match {
  uint64_t offset;
  bool weak;
};

// The check after the prefix keeps longer names out: "dlopen" accepts "dlopen@@GLIBC_2.34" but not
// "dlopen_ext". Indexing sym at name.size() is within bounds because the prefix has already
// matched.
bool NameMatches(const char* sym, const std::string& name) {
  // Static tables spell versions into the name ("dlopen@GLIBC_2.34").
  return std::strncmp(sym, name.c_str(), name.size()) == 0 &&
         (sym[name.size()] == '\0' || sym[name.size()] == '@');
}

}  // namespace

SymbolOffset FindSymbolOffset(const std::string& path, const std::string& name) {
  // libelf needs this call before elf_begin.
  if (elf_version(EV_CURRENT) == EV_NONE) return {0, "libelf initialisation failed"};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return {0, "open " + path + ": " + std::strerror(errno)};
  // Declared after fd, so elf_end runs before fd is destroyed on every return.
  std::unique_ptr<Elf, decltype(&elf_end)> elf(elf_begin(fd.fd, ELF_C_READ, nullptr), &elf_end);
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
    return {0, path + ": not an ELF file"};
  }
  std::vector<Match> matches;
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf.get(), scn)) != nullptr) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh) || (sh.sh_type != SHT_SYMTAB && sh.sh_type != SHT_DYNSYM)) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data || sh.sh_entsize == 0) continue;
    size_t count = sh.sh_size / sh.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, static_cast<int>(i), &sym)) continue;
      // Imported functions are SHN_UNDEF: their code lies in another file.
      if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF || sym.st_value == 0) continue;
      const char* sname = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
      if (!sname || !NameMatches(sname, name)) continue;
      // The kernel places uprobes by file offset: translate the address
      // through the section that holds it.
      Elf_Scn* home = elf_getscn(elf.get(), sym.st_shndx);
      GElf_Shdr hs;
      if (!home || !gelf_getshdr(home, &hs)) continue;
      // For example, address 0x401136 in a section at address 0x401040 and file offset 0x1040
      // gives 0x1136.
      matches.push_back({sym.st_value - hs.sh_addr + hs.sh_offset, GELF_ST_BIND(sym.st_info) == STB_WEAK});
    }
  }
  elf.reset();
  if (matches.empty()) return {0, "symbol " + name + " not found in " + path};
  const Match* chosen = nullptr;
  for (const Match& m : matches) {
    if (!chosen) {
      chosen = &m;
    } else if (m.offset != chosen->offset) {
      // A weak choice at 0x10 gives way to a global entry at 0x20; a weak entry never replaces a
      // global choice.
      if (chosen->weak && !m.weak) {
        chosen = &m;
      } else if (chosen->weak == m.weak) {
        return {0, "symbol " + name + " is ambiguous in " + path};
      }
    }
  }
  return {chosen->offset, ""};
}

}  // namespace dorvane
