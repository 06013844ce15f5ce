// One loaded copy of the probe object, and the loader every monitor and the
// uplink use. The object's bytes are carried inside the executable by its
// skeleton and parsed from memory; nothing is written to disk.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct dorvane_probes;
struct bpf_map;
struct bpf_program;

namespace dorvane {

// A parsed, not yet loaded, description of the object. Errors are prefixed
// "can't load bpf: ".
struct BpfDescription {
  dorvane_probes* skel = nullptr;
  std::string error;
};
BpfDescription loadBpf();

// Handles of one loaded copy. The skeleton's `progs` and `maps` are the
// program and map handles, in the object's order; copies share nothing.
struct bpfObjects {
  dorvane_probes* skel = nullptr;
  bpfObjects() = default;
  bpfObjects(const bpfObjects&) = delete;
  bpfObjects& operator=(const bpfObjects&) = delete;
  bpfObjects(bpfObjects&& o) noexcept : skel(o.skel) { o.skel = nullptr; }
  ~bpfObjects() { Close(); }
  // Unloads the programs, then closes the maps.
  void Close();
  bpf_map* Map(const char* name) const;
  bpf_program* Program(const char* name) const;
};

struct LoadOptions {
  // Programs to load; nullopt loads all of them. A copy only pays the
  // verifier for the programs its monitor attaches; every map is created.
  std::optional<std::vector<std::string>> programs;
};

// Loads a new copy into the kernel. Returns the error text, empty on success.
std::string loadBpfObjects(bpfObjects& objects, const LoadOptions& options = {});

// Sends libbpf's own warnings into the agent's log (once per process).
void RouteLibbpfLog();

}  // namespace dorvane
