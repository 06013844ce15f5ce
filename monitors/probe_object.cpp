#include "monitors/probe_object.h"

#include <bpf/libbpf.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "agent/log.h"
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
  errno = 0;
  d.skel = dorvane_probes__open();
  if (!d.skel) d.error = "can't load bpf: " + ErrText(errno ? errno : EINVAL);
  return d;
}

std::string loadBpfObjects(bpfObjects& objects, const LoadOptions& options) {
  BpfDescription d = loadBpf();
  if (!d.skel) return d.error;
  if (options.programs) {
    bpf_program* p = nullptr;
    bpf_object__for_each_program(p, d.skel->obj) {
      bool keep = false;
      for (const auto& name : *options.programs) keep |= name == bpf_program__name(p);
      bpf_program__set_autoload(p, keep);
    }
  }
  int err = dorvane_probes__load(d.skel);
  if (err) {
    dorvane_probes__destroy(d.skel);
    return "program load: " + ErrText(err);
  }
  objects.Close();
  objects.skel = d.skel;
  return {};
}

void bpfObjects::Close() {
  if (skel) dorvane_probes__destroy(skel);
  skel = nullptr;
}

bpf_map* bpfObjects::Map(const char* name) const {
  return skel ? bpf_object__find_map_by_name(skel->obj, name) : nullptr;
}

bpf_program* bpfObjects::Program(const char* name) const {
  return skel ? bpf_object__find_program_by_name(skel->obj, name) : nullptr;
}

}  // namespace dorvane
