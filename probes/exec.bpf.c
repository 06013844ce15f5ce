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

SEC("uprobe/dlopen")
int BPF_KPROBE(dlopen_trace)
{
	return 0;
}
