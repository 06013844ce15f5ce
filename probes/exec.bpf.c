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
	ev.wich = EXEC_WEBSHELL_KILLED;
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

/* Renames. The kernel renames the task inside every exec, in
 * begin_new_exec: the task already has its new, empty memory map and the
 * loader has not yet placed the arguments there, so a reader woken by that
 * rename finds an empty command line and environment. Such renames only
 * carry the banned-program kill (before the first instruction of the
 * program); the start itself is reported by exec_done once it is complete.
 * A rename by prctl or through /proc/<pid>/comm is made by a running
 * program, whose memory map has its arguments: it is reported as before,
 * also while disarmed. */
SEC("tracepoint/task/task_rename")
int task_rename(struct trace_event_raw_task_rename *ctx)
{
	struct eventexec ev;
	__s32 key = 0;
	__s32 *on = bpf_map_lookup_elem(&enabled, &key);
	struct mm_struct *mm;

	if (!on)
		return 0;
	__builtin_memset(&ev, 0, sizeof(ev));
	ev.wich = EXEC_STARTED;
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
		ev.wich = EXEC_BANNED_KILLED;
		bpf_send_signal(SIGKILL);
		bpf_perf_event_output(ctx, &eventsexec, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
		return 0;
	}
	/* The current task is the renamed one in an exec; a fresh memory map
	 * has no arguments yet (create_elf_tables sets them after the rename),
	 * while every program that runs has at least argv[0]'s NUL. */
	mm = current_task()->mm;
	if (mm && mm->arg_end == 0)
		return 0;
	if (ev.pid == own_pid())
		return 0;
	bpf_perf_event_output(ctx, &eventsexec, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
	return 0;
}

/* The record of a program start is built in a per-CPU scratch slot: it is
 * many times the 512 bytes of the program's stack. */
struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__uint(max_entries, 1);
	__type(key, __s32);
	__type(value, struct eventexecrec);
} execscratch SEC(".maps");

/* The path of the file each exec runs, as the kernel resolves it, from
 * exec_path to exec_done of the same task: storage of the task's own, made
 * only while an exec is between the two and gone with the task, so no copy
 * of the object holds room for it in advance. */
struct execpath {
	char path[EXECREC_PATH_LEN];
};
struct {
	__uint(type, BPF_MAP_TYPE_TASK_STORAGE);
	__uint(map_flags, BPF_F_NO_PREALLOC);
	__type(key, int);
	__type(value, struct execpath);
} execpaths SEC(".maps");

/* Fired in begin_new_exec once the exec is past its point of no return,
 * with bprm->file the file the task will run (for a script, its
 * interpreter). The path the exec was given is not that file's name when
 * it is relative, goes through links or mounts of the caller's own, or is a
 * descriptor's /dev/fd/<n>; exec_done runs where the kernel's own path of a
 * file cannot be asked for, so it is asked here and kept for it. Its cost is
 * paid on every start, disarmed too, since every start is reported. */
SEC("lsm/bprm_committed_creds")
int BPF_PROG(exec_path, struct linux_binprm *bprm)
{
	struct task_struct *task = bpf_get_current_task_btf();
	struct execpath *slot;

	if (current_pid() == own_pid())
		return 0;
	slot = bpf_task_storage_get(&execpaths, task, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
	if (!slot)
		return 0;
	/* A path that does not fit leaves exec_done the given one. */
	if (bpf_d_path(&bprm->file->f_path, slot->path, sizeof(slot->path)) < 0)
		bpf_task_storage_delete(&execpaths, task);
	return 0;
}

/* Copies up to limit - 1 bytes of the user span from..to (limit a power of
 * two); the mask is what lets the verifier see the size's bound. Returns the
 * bytes copied, flagging the cut when the span was longer. */
#define COPY_USER_SPAN(dst, from, to, limit, flags, cut)                          \
	({                                                                        \
		unsigned long __len = (to) > (from) ? (to) - (from) : 0;          \
		__u32 __n;                                                        \
		if (__len > (limit) - 1) {                                        \
			*(flags) |= (cut);                                        \
			__len = (limit) - 1;                                      \
		}                                                                 \
		__n = (__u32)__len & ((limit) - 1);                               \
		barrier_var(__n);                                                 \
		if (bpf_probe_read_user((dst), __n & ((limit) - 1), (const void *)(from)) != 0) \
			__n = 0;                                                  \
		__n & ((limit) - 1);                                              \
	})

/* Runs while disarmed too: the command log covers every program start.
 * Fired by exec_binprm once the new program is loaded, its arguments and
 * environment copied to its stack and the task's memory map describing
 * them, before it runs its first instruction. A program run from a memory
 * file (memfd_create, then execveat or /proc/self/fd) is marked while armed
 * with wich 3; the kill is the exec monitor's, since container runtimes
 * re-execute themselves from a memfd and only the whole memory-file name
 * tells them apart from a payload.
 *
 * The path recorded is the one exec_path kept, the kernel's own path of
 * the file the task runs as the process's exe link prints it
 * (EXECREC_EXE_RESOLVED). Without it (the path did not fit), it is
 * bprm->interp, the name the kernel opened: the path given to execve,
 * "/dev/fd/<n>" for execveat on a descriptor, and for a script the
 * interpreter named by its "#!" line. The device and inode of the file the
 * task runs let user space tell whether a path names it. The environment is
 * copied as a bounded prefix and searched in user space. */
SEC("tp_btf/sched_process_exec")
int BPF_PROG(exec_done, struct task_struct *p, pid_t old_pid, struct linux_binprm *bprm)
{
	__s32 key = 0;
	__s32 *on = bpf_map_lookup_elem(&enabled, &key);
	struct eventexecrec *rec = bpf_map_lookup_elem(&execscratch, &key);
	struct task_struct *task = current_task();
	struct mm_struct *mm;
	struct file *exe;
	struct dentry *root;
	char name[NAME_CMP_LEN + 2] = {};
	struct execpath *resolved;
	unsigned long a0, a1;
	__u32 n;

	if (!on || !rec)
		return 0;
	rec->pid = current_pid();
	if (rec->pid == own_pid())
		return 0;
	/* A start already being killed (a banned program, above) is not one
	 * that runs. */
	if (task->pending.signal.sig[0] & (1UL << (SIGKILL - 1)))
		return 0;
	rec->ppid = current_ppid();
	rec->wich = EXEC_STARTED;
	rec->uid = task->cred->uid.val;
	rec->flags = 0;
	rec->argslen = 0;
	rec->envlen = 0;
	rec->reserved = 0;
	if (task->signal->tty)
		rec->flags |= EXECREC_TTY;
	root = task->fs->root.dentry;
	rec->rootino = root->d_inode->i_ino;
	rec->rootdev = root->d_sb->s_dev;
	rec->exe[0] = 0;
	resolved = bpf_task_storage_get(&execpaths, task, 0, 0);
	if (resolved) {
		if (bpf_probe_read_kernel_str(rec->exe, sizeof(rec->exe), resolved->path) ==
		    sizeof(rec->exe))
			rec->flags |= EXECREC_EXE_CUT;
		bpf_task_storage_delete(&execpaths, task);
		rec->flags |= EXECREC_EXE_RESOLVED;
	} else if (bpf_probe_read_kernel_str(rec->exe, sizeof(rec->exe), bprm->interp) ==
		   sizeof(rec->exe)) {
		rec->flags |= EXECREC_EXE_CUT;
	}
	rec->exeino = 0;
	rec->exedev = 0;

	mm = task->mm;
	if (!mm)
		return 0;
	exe = mm->exe_file;
	if (exe) {
		struct dentry *d = exe->f_path.dentry;

		rec->exeino = d->d_inode->i_ino;
		rec->exedev = d->d_sb->s_dev;
		bpf_probe_read_kernel_str(name, sizeof(name), d->d_name.name);
		if (*on == 1 && starts_with_memfd(name))
			rec->wich = EXEC_MEMFD;
	}

	a0 = mm->arg_start;
	a1 = mm->arg_end;
	rec->argslen = COPY_USER_SPAN(rec->args, a0, a1, EXECREC_ARGS_LEN, &rec->flags, EXECREC_ARGS_CUT);
	a0 = mm->env_start;
	a1 = mm->env_end;
	rec->envlen = COPY_USER_SPAN(rec->env, a0, a1, EXECREC_ENV_LEN, &rec->flags, EXECREC_ENV_CUT);

	n = rec->argslen & (EXECREC_ARGS_LEN - 1);
	bpf_perf_event_output(ctx, &eventsexec, BPF_F_CURRENT_CPU, rec, EXECREC_HEAD_SIZE + n);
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
