// A BPF program's own run time, as the kernel counts it while run-time
// statistics are on. Counting adds two clock reads to every run, so the
// benchmarks switch it on only around a block they do not time.
#pragma once

#include <bpf/bpf.h>

#include <string>

#include "common/fd.h"

namespace dorvane::bench {

struct ProgramRuns {
  std::string name;  // empty when the totals could not be read
  double ns = 0;
  double runs = 0;
};

// Statistics stay on while the returned descriptor is open; -1 (errno set)
// when the kernel refuses.
inline UniqueFd CountProgramRuns() { return UniqueFd(bpf_enable_stats(BPF_STATS_RUN_TIME)); }

// The name and totals so far of the program behind fd.
inline ProgramRuns RunsOf(int fd) {
  bpf_prog_info info{};
  __u32 len = sizeof(info);
  if (bpf_obj_get_info_by_fd(fd, &info, &len) != 0) return {};
  return {info.name, static_cast<double>(info.run_time_ns), static_cast<double>(info.run_cnt)};
}

}  // namespace dorvane::bench
