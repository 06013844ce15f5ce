#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

#define DORVANE_DEFINE_MAPS
#include "maps.bpf.h"

/* GPL-compatible, as the signal and perf helpers require. */
char LICENSE[] SEC("license") = "Dual MIT/GPL";
