/* Process and kernel protection: signals to protected processes, BPF use,
 * mounts, ptrace attachment, whole-file reads by the kernel and kernel
 * credential preparation. */
#include "common.bpf.h"

SEC("lsm/task_kill")
int BPF_PROG(task_kill, struct task_struct *p, struct kernel_siginfo *info, int sig,
	     const struct cred *cred)
{
	struct event ev;

	if (!gate_armed())
		return ALLOW;
	__builtin_memset(&ev, 0, sizeof(ev));
	ev.pid = current_pid();
	bpf_get_current_comm(ev.comm, sizeof(ev.comm));
	/* The target's name is read at the width of comm: 15 characters. */
	task_exe_name(p, ev.commcito, sizeof(ev.comm));
	if (ev.pid == own_pid())
		return ALLOW;
	if (!ev.commcito[0])
		return ALLOW;
	if (test_protproc(ev.commcito)) {
		bpf_perf_event_output(ctx, &events, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
		return DENY;
	}
	return ALLOW;
}

SEC("lsm/bpf_prog")
int BPF_PROG(dont_bpf, struct bpf_prog *prog)
{
	struct event ev;

	if (!gate_armed())
		return ALLOW;
	__builtin_memset(&ev, 0, sizeof(ev));
	ev.pid = current_pid();
	if (ev.pid == 1)
		return ALLOW;
	bpf_get_current_comm(ev.comm, sizeof(ev.comm));
	ev.ppid = current_ppid();
	current_exe_name(ev.commcito, sizeof(ev.commcito));
	if (local_strncmp(ev.commcito, tmpfs, NAME_CMP_LEN) == 0 || test_bpfprog(ev.commcito))
		return ALLOW;
	if (ev.pid == own_pid())
		return ALLOW;
	bpf_perf_event_output(ctx, &events_dontbpf, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
	return DENY;
}

SEC("lsm/sb_mount")
int BPF_PROG(dont_mount, const char *dev_name, const struct path *path, const char *type,
	     unsigned long flags, void *data)
{
	struct event ev;

	if (!gate_armed())
		return ALLOW;
	__builtin_memset(&ev, 0, sizeof(ev));
	current_exe_name(ev.comm, sizeof(ev.comm));
	ev.ppid = current_ppid();
	ev.pid = current_pid();
	/* Services started by the init system mount as part of their set-up;
	 * orphans that were merely handed to process 1 are judged like anyone. */
	if (ev.pid == 1 || (ev.ppid == 1 && current_forked_by_init()))
		return ALLOW;
	current_exe_name(ev.commcito, sizeof(ev.commcito));
	if (local_strncmp(ev.commcito, tmpfs, NAME_CMP_LEN) == 0 || test_procfile(ev.commcito))
		return ALLOW;
	bpf_perf_event_output(ctx, &events_dontmount, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
	return DENY;
}

/* A kprobe cannot refuse the attach; stopping the tracer keeps it from using
 * the attachment until someone looks at it. */
SEC("kprobe/ptrace_attach")
int BPF_KPROBE(ptrace_block)
{
	struct eventptrace ev;

	if (!gate_armed())
		return 0;
	__builtin_memset(&ev, 0, sizeof(ev));
	ev.pid = current_pid();
	bpf_get_current_comm(ev.comm, 16);
	bpf_perf_event_output(ctx, &eventsptrace, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
	bpf_send_signal(SIGSTOP);
	return 0;
}

static __always_inline int refuse_kernel_read(void *ctx, struct file *file)
{
	struct eventkernel ev;
	const unsigned char *name;

	__builtin_memset(&ev, 0, sizeof(ev));
	ev.wich = KERNEL_FILE_READ;
	ev.ppid = current_ppid();
	ev.pid = current_pid();
	/* A string read: a fixed 256-byte copy from an inline dentry name could
	 * run into an unmapped page and lose the whole name. */
	name = BPF_CORE_READ(file, f_path.dentry, d_name.name);
	if (name)
		bpf_probe_read_kernel_str(ev.comm, sizeof(ev.comm), name);
	bpf_perf_event_output(ctx, &eventskernel, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
	bpf_send_signal(SIGSTOP);
	return DENY;
}

SEC("lsm/kernel_read_file")
int BPF_PROG(kernel_read_file, struct file *file, enum kernel_read_file_id id, bool contents)
{
	if (!gate_armed())
		return ALLOW;
	return refuse_kernel_read(ctx, file);
}

SEC("lsm/kernel_read_file")
int BPF_PROG(trace_memfd, struct file *file, enum kernel_read_file_id id, bool contents)
{
	if (!gate_armed())
		return ALLOW;
	return refuse_kernel_read(ctx, file);
}

/* Exploits reach prepare_kernel_cred from a system call to mint root
 * credentials for the init task (an argument of NULL before 6.2, &init_task
 * since). Kernel threads and drivers preparing credentials for their own
 * tasks pass: the caller must be a user-space process (it has a memory map)
 * and the credentials must be for the init task (no task, or pid 0). */
SEC("kprobe/prepare_kernel_cred")
int BPF_KPROBE(kernel_cred, struct task_struct *daemon)
{
	struct task_struct *current;
	struct eventkernel ev;

	if (!gate_armed())
		return 0;
	current = (struct task_struct *)bpf_get_current_task();
	if (!BPF_CORE_READ(current, mm))
		return 0;
	if (daemon && BPF_CORE_READ(daemon, pid) != 0)
		return 0;
	__builtin_memset(&ev, 0, sizeof(ev));
	ev.wich = KERNEL_CREDS;
	ev.pid = current_pid();
	ev.ppid = real_parent_pid(current);
	task_exe_name(current, ev.comm, sizeof(ev.comm));
	bpf_send_signal(SIGKILL);
	bpf_perf_event_output(ctx, &eventskernel, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
	return 0;
}
