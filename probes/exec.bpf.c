/* Execution probes: execs by suspect parents, the command log of every
 * program start, banned programs, and calls of dlopen. */
#include "common.bpf.h"

/* The kernel names a memfd_create file "memfd:<name>". */
FIXED_WORD(memfdprefix, "memfd:");
#define MEMFD_PREFIX_LEN 6

static __always_inline bool starts_with_memfd(const char *name)
{
#pragma clang loop unroll(full)
	for (int i = 0; i < MEMFD_PREFIX_LEN; i++) {
		if (name[i] != memfdprefix[i])
			return false;
	}
	return true;
}

SEC("tracepoint/syscalls/sys_enter_execve")
int bpf_prog(struct trace_event_raw_sys_enter *ctx)
{
	struct eventexec ev;
	const char *filename;

	if (!gate_armed())
		return 0;
	__builtin_memset(&ev, 0, sizeof(ev));
	ev.pid = current_pid();
	ev.wich = 1;
	ev.ppid = current_ppid();
	filename = (const char *)ctx->args[0];
	/* A fixed-size copy of the path as passed: when the 256 bytes cannot
	 * all be read the field stays zero rather than half-filled. */
	if (bpf_probe_read_user(ev.comm, sizeof(ev.comm), filename) != 0)
		__builtin_memset(ev.comm, 0, sizeof(ev.comm));
	current_exe_name(ev.commcito, sizeof(ev.commcito));
	if (test_webshell(ev.commcito) && !test_webshell(ev.comm)) {
		bpf_send_signal(SIGKILL);
		bpf_perf_event_output(ctx, &eventsexec, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
	}
	return 0;
}

/* Runs while disarmed too: the command log covers every program start. A
 * program run from a memory file (memfd_create, then execveat or
 * /proc/self/fd) is marked while armed with wich 3. The kill is the exec
 * monitor's: container runtimes re-execute themselves from a memfd, and only
 * the whole memory-file name, which the 24 bytes here may cut, tells them
 * apart from a payload. */
SEC("tracepoint/task/task_rename")
int task_rename(struct trace_event_raw_task_rename *ctx)
{
	struct eventexec ev;
	__s32 key = 0;
	__s32 *on = bpf_map_lookup_elem(&enabled, &key);

	if (!on)
		return 0;
	__builtin_memset(&ev, 0, sizeof(ev));
	ev.wich = 2;
	ev.ppid = current_ppid();
	/* The record's layout is relocated from the running kernel's types;
	 * a kernel without the field gets the current task's id. */
	if (bpf_core_field_exists(ctx->pid))
		ev.pid = BPF_CORE_READ(ctx, pid);
	else
		ev.pid = (__s32)bpf_get_current_pid_tgid();
	BPF_CORE_READ_STR_INTO(&ev.comm, ctx, newcomm);
	current_exe_name(ev.commcito, sizeof(ev.commcito));
	if (ev.commcito[0] && test_banned(ev.commcito) && *on == 1) {
		ev.wich = 4;
		bpf_send_signal(SIGKILL);
		bpf_perf_event_output(ctx, &eventsexec, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
		return 0;
	}
	if (ev.pid == own_pid())
		return 0;
	if (*on == 1 && starts_with_memfd(ev.commcito))
		ev.wich = 3;
	bpf_perf_event_output(ctx, &eventsexec, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
	return 0;
}

/* Attached by the agent to the "dlopen" symbol of a chosen library file. */
SEC("uprobe")
int BPF_KPROBE(dlopen_trace, const char *path)
{
	struct eventdlopen ev;

	if (!gate_armed())
		return 0;
	__builtin_memset(&ev, 0, sizeof(ev));
	ev.pid = current_pid();
	/* A fixed-size copy: a failed read (null path, end of a mapping) leaves
	 * the field zero rather than half-filled. */
	if (bpf_probe_read_user(ev.lib, sizeof(ev.lib), path) != 0)
		__builtin_memset(ev.lib, 0, sizeof(ev.lib));
	bpf_get_current_comm(ev.comm, sizeof(ev.comm));
	bpf_perf_event_output(ctx, &eventsdlopen, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
	return 0;
}
