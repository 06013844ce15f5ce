/*
 * Opens and loads the probe object through its libbpf skeleton and looks up its programs and maps
 * by enum. loadBpfObjects opens the skeleton, picks the programs to load, loads it and hands it to
 * a bpfObjects, which then answers Map and Program with handles the skeleton owns. The lookup
 * switches are generated from the DORVANE_PROGRAMS and DORVANE_MAPS lists, so a new entry reaches
 * them all. EncodeList separately turns a configuration string into fixed-width map values.
 */
#include "monitors/probe_object.h"

#include <bpf/libbpf.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/config.h"
#include "common/log.h"
#include "dorvane_probes.skel.h"

namespace dorvane {
namespace {

int LibbpfPrint(enum libbpf_print_level level, const char* fmt, va_list ap) {
  if (level == LIBBPF_DEBUG) return 0;
  char buf[1024];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  Log(std::string("libbpf: ") + buf);
  return n;
}

std::string ErrText(int err) { return std::strerror(err < 0 ? -err : err); }

}  // namespace

void RouteLibbpfLog() {
  static std::once_flag once;
  std::call_once(once, [] { libbpf_set_print(LibbpfPrint); });
}

BpfDescription loadBpf() {
  RouteLibbpfLog();
  BpfDescription d;
  // Cleared so that a failed open does not report an error left by an earlier call.
  errno = 0;
  d.value = dorvane_probes__open();
  if (!d.value) d.error = "can't load bpf: " + ErrText(errno ? errno : EINVAL);
  return d;
}

Status loadBpfObjects(bpfObjects& objects, const LoadOptions& options) {
  BpfDescription d = loadBpf();
  if (!d.value) return {d.error};
  // Autoload has to be set between open and load. With no selection the object's defaults stand;
  // an empty selection loads no program.
  if (options.programs) {
    bpf_program* p = nullptr;
    bpf_object__for_each_program(p, d.value->obj) {
      bool keep = false;
      for (Prog wanted : *options.programs) keep |= std::string_view(NameOf(wanted)) == bpf_program__name(p);
      bpf_program__set_autoload(p, keep);
    }
  }
  int err = dorvane_probes__load(d.value);
  if (err) {
    dorvane_probes__destroy(d.value);
    return {"program load: " + ErrText(err)};
  }
  // The old skeleton goes only after the new one has loaded, so a failure leaves `objects` as it
  // was. Handles taken from the old one are invalid from here on.
  objects.Close();
  objects.skel = d.value;
  return {};
}

void bpfObjects::Close() {
  if (skel) dorvane_probes__destroy(skel);
  skel = nullptr;
}

// Turns a list into a count: three entries expand to 0 +1 +1 +1 = 3.
#define DORVANE_ONE(name) +1
// Every program and map of the object is in the lists: the skeleton holds
// exactly one handle for each.
static_assert(sizeof(dorvane_probes::progs) == (0 DORVANE_PROGRAMS(DORVANE_ONE)) * sizeof(bpf_program*));
static_assert(sizeof(dorvane_probes::maps) == (0 DORVANE_MAPS(DORVANE_ONE)) * sizeof(bpf_map*));
#undef DORVANE_ONE

const char* NameOf(Prog p) {
  switch (p) {
#define DORVANE_NAME(name) \
  case Prog::name:         \
    return #name;
    DORVANE_PROGRAMS(DORVANE_NAME)
#undef DORVANE_NAME
  }
  return "?";
}

const char* NameOf(MapId m) {
  switch (m) {
#define DORVANE_NAME(name) \
  case MapId::name:        \
    return #name;
    DORVANE_MAPS(DORVANE_NAME)
#undef DORVANE_NAME
  }
  return "?";
}

bpf_map* bpfObjects::Map(MapId m) const {
  if (!skel) return nullptr;
  switch (m) {
#define DORVANE_MEMBER(name) \
  case MapId::name:          \
    return skel->maps.name;
    DORVANE_MAPS(DORVANE_MEMBER)
#undef DORVANE_MEMBER
  }
  return nullptr;
}

bpf_program* bpfObjects::Program(Prog p) const {
  if (!skel) return nullptr;
  switch (p) {
#define DORVANE_MEMBER(name) \
  case Prog::name:           \
    return skel->progs.name;
    DORVANE_PROGRAMS(DORVANE_MEMBER)
#undef DORVANE_MEMBER
  }
  return nullptr;
}

// One oversized entry discards the whole result, so no partial list is returned. With width 8,
// "bash" becomes four letters and four NULs, while an 8-byte entry fits without a terminator;
// readers must bound their scan by the width.
ListEntries EncodeList(std::string_view key, std::string_view value, size_t width) {
  ListEntries res;
  for (std::string& entry : SplitList(value)) {
    if (entry.size() > width) {
      res.value.clear();
      res.error = Sprintf("list %s: entry \"%s\" is %zu bytes, longer than the %zu its map holds",
                          std::string(key).c_str(), entry.c_str(), entry.size(), width);
      return res;
    }
    entry.resize(width, '\0');
    res.value.push_back(std::move(entry));
  }
  return res;
}

}  // namespace dorvane
