// SPDX-License-Identifier: GPL-2.0
// The smallest BPF LSM program that makes a decision: refuse every signal to
// one process while a switch is on. The test drives it through the skeleton's
// .bss, as the agent will drive its probes' switches.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#define EPERM 1

char LICENSE[] SEC("license") = "GPL";

// Written by user space while the program is attached.
volatile __u32 refuse_signals;
volatile __s32 target_tgid;

// How many signals the program refused; lets the test tell its refusals from
// anyone else's.
__u64 refused;

SEC("lsm/task_kill")
int BPF_PROG(refuse_signal, struct task_struct *p, struct kernel_siginfo *info, int sig,
	     const struct cred *cred, int ret)
{
	if (ret)
		return ret; // an earlier program already refused
	if (!refuse_signals || p->tgid != target_tgid)
		return 0;
	__sync_fetch_and_add(&refused, 1);
	return -EPERM;
}
