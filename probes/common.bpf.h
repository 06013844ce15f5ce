/* What every program shares: the arming gate, the agent's own pid, the two
 * names of a process, the bounded comparison and the list matchers. */
#ifndef DORVANE_PROBES_COMMON_BPF_H
#define DORVANE_PROBES_COMMON_BPF_H

#include "vmlinux.h"
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "maps.bpf.h"

/* What an LSM program returns: refusals are -EPERM. */
#define DENY -1
#define ALLOW 0

#define SIGKILL 9
#define SIGSTOP 19

/* Any non-zero value arms; a missing slot counts as disarmed. */
static __always_inline bool gate_armed(void)
{
	__s32 key = 0;
	__s32 *on = bpf_map_lookup_elem(&enabled, &key);
	return on && *on;
}

static __always_inline __s32 own_pid(void)
{
	__s32 key = 0;
	__s32 *pid = bpf_map_lookup_elem(&ownpid, &key);
	return pid ? *pid : 0;
}

static __always_inline __s32 current_pid(void)
{
	return (__s32)(bpf_get_current_pid_tgid() >> 32);
}

static __always_inline __s32 real_parent_pid(struct task_struct *task)
{
	return BPF_CORE_READ(task, real_parent, pid);
}

static __always_inline __s32 current_ppid(void)
{
	return real_parent_pid((struct task_struct *)bpf_get_current_task());
}

/* A service: a process that process 1 itself forked. An orphan is re-parented
 * to process 1 as well, but its parent_exec_id still holds the exec count
 * (inherited along fork, raised by each exec) of the parent that forked it,
 * and any line that left process 1 and ran another program counts more execs
 * than process 1 does. A thread carries its process's parent and
 * parent_exec_id, so it is judged alike. */
static __always_inline bool forked_by_init(struct task_struct *task)
{
	struct task_struct *parent = BPF_CORE_READ(task, real_parent);

	if (!parent || BPF_CORE_READ(parent, pid) != 1)
		return false;
	return BPF_CORE_READ(task, parent_exec_id) == BPF_CORE_READ(parent, self_exec_id);
}

static __always_inline bool current_forked_by_init(void)
{
	return forked_by_init((struct task_struct *)bpf_get_current_task());
}

/* Executable name: the final component of the file the task's memory image
 * came from, at most size-1 bytes and NUL-terminated. Empty for tasks
 * without a memory map (kernel threads) or when a step cannot be read. */
static __always_inline void task_exe_name(struct task_struct *task, char *buf, __u32 size)
{
	const unsigned char *name = NULL;
	struct mm_struct *mm = BPF_CORE_READ(task, mm);

	buf[0] = 0;
	if (!mm)
		return;
	name = BPF_CORE_READ(mm, exe_file, f_path.dentry, d_name.name);
	if (!name)
		return;
	bpf_probe_read_kernel_str(buf, size, name);
}

static __always_inline void current_exe_name(char *buf, __u32 size)
{
	task_exe_name((struct task_struct *)bpf_get_current_task(), buf, size);
}

/* Compares at most n (14) bytes: equal texts shorter than n match, longer
 * ones match on their first n bytes. s2 (a list entry or fixed word) must be
 * readable for n bytes. */
static __always_inline int local_strncmp(const char *s1, const char *s2, int n)
{
#pragma clang loop unroll(full)
	for (int i = 0; i < NAME_CMP_LEN; i++) {
		if (i >= n)
			break;
		int d = (int)(unsigned char)s1[i] - (int)(unsigned char)s2[i];
		if (d)
			return d;
		if (!s1[i])
			return 0;
	}
	return 0;
}

/* Every examined slot is compared, empty ones too: an empty observed name
 * matches as soon as one examined slot is empty. */
#define LIST_MATCHER(fname, map, examined, linkage)                         \
	linkage bool fname(const char *observed)                            \
	{                                                                   \
		_Pragma("clang loop unroll(full)")                          \
		for (__s32 i = 0; i < (examined); i++) {                    \
			__s32 key = i;                                      \
			const char *entry = bpf_map_lookup_elem(&map, &key); \
			if (!entry)                                         \
				continue;                                   \
			if (local_strncmp(observed, entry, NAME_CMP_LEN) == 0) \
				return true;                                \
		}                                                           \
		return false;                                               \
	}

/* Three matchers have a single caller and are inlined into it; the other
 * six are subprograms shared by the programs of their file. A program file
 * uses only some of them, hence "unused". */
#define INLINE_MATCHER static __always_inline __attribute__((unused))
#define SHARED_MATCHER static __noinline __attribute__((unused))

LIST_MATCHER(test_protproc, protproc, LIST_SLOTS, INLINE_MATCHER)
LIST_MATCHER(test_bpfprog, bpfprog, LIST_SLOTS, INLINE_MATCHER)
LIST_MATCHER(test_banned, bannedcom, LIST_SLOTS, INLINE_MATCHER)
LIST_MATCHER(test_procfile, procfile, LIST_SLOTS, SHARED_MATCHER)
LIST_MATCHER(test_webshell, parentsuspect, SHORT_LIST_EXAMINED, SHARED_MATCHER)
LIST_MATCHER(test_folder, hotdirs, LIST_SLOTS, SHARED_MATCHER)
LIST_MATCHER(test_excluded, dirsexcluded, LIST_SLOTS, SHARED_MATCHER)
LIST_MATCHER(test_excludedfile, filesexcluded, LIST_SLOTS, SHARED_MATCHER)
LIST_MATCHER(test_db, dbyes, SHORT_LIST_EXAMINED, SHARED_MATCHER)

/* Fixed words, padded so the 14-byte comparison stays inside them. */
#define FIXED_WORD(name, text) \
	static const char name[NAME_CMP_LEN + 2] __attribute__((unused)) = text

FIXED_WORD(tmpfs, "systemd");
FIXED_WORD(neti, "NetworkManager");
FIXED_WORD(magicfile, "securitydb");
FIXED_WORD(magicsql, "mysql");
FIXED_WORD(magiclib, "lib");
FIXED_WORD(magicmaria, "mariadbd");
FIXED_WORD(magicmysql, "mysqld");
FIXED_WORD(magicsock, "/var/lib/mysql");

#endif
