/* Execution probes. Their decisions come with the exec monitor; until then
 * they are present in the object and do nothing. */
#include "common.bpf.h"

SEC("tracepoint/syscalls/sys_enter_execve")
int bpf_prog(struct trace_event_raw_sys_enter *ctx)
{
	return 0;
}

SEC("tracepoint/task/task_rename")
int task_rename(struct trace_event_raw_task_rename *ctx)
{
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
