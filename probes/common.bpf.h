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

/* The current task as a typed pointer. Its fields are then read with plain
 * loads, which the verifier guards against faults, where a pointer obtained
 * any other way costs one helper call per field read: on every open, and
 * under emulation, that was most of what the file programs cost. A pointer
 * read from the kernel through a helper is untyped, so the functions taking
 * an arbitrary task below keep the helper reads. */
static __always_inline struct task_struct *current_task(void)
{
	return bpf_get_current_task_btf();
}

static __always_inline __s32 current_ppid(void)
{
	struct task_struct *parent = current_task()->real_parent;

	return parent ? parent->pid : 0;
}

/* A service: a process that process 1 itself forked. An orphan is re-parented
 * to process 1 as well, but its parent_exec_id still holds the exec count
 * (inherited along fork, raised by each exec) of the parent that forked it,
 * and any line that left process 1 and ran another program counts more execs
 * than process 1 does. A thread carries its process's parent and
 * parent_exec_id, so it is judged alike. */
static __always_inline bool current_forked_by_init(void)
{
	struct task_struct *task = current_task();
	struct task_struct *parent = task->real_parent;

	if (!parent || parent->pid != 1)
		return false;
	return task->parent_exec_id == parent->self_exec_id;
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

/* The dentry of the current task's executable; NULL for tasks without a
 * memory map (kernel threads). */
static __always_inline struct dentry *current_exe_dentry(void)
{
	struct mm_struct *mm = current_task()->mm;
	struct file *exe;

	if (!mm)
		return NULL;
	exe = mm->exe_file;
	return exe ? exe->f_path.dentry : NULL;
}

static __always_inline void current_exe_name(char *buf, __u32 size)
{
	struct dentry *d = current_exe_dentry();
	const unsigned char *name;

	buf[0] = 0;
	if (!d)
		return;
	name = d->d_name.name;
	if (name)
		bpf_probe_read_kernel_str(buf, size, name);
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

/* The result is that of comparing every examined slot, empty ones too: an
 * empty observed name matches as soon as one examined slot is empty. Only
 * the slots the agent wrote (listlen) are compared; the rest are empty, so
 * they match an empty name and nothing else. */
#define LIST_MATCHER(fname, map, index, examined, linkage)                  \
	linkage bool fname(const char *observed)                            \
	{                                                                   \
		__s32 lkey = (index);                                       \
		__u32 *len = bpf_map_lookup_elem(&listlen, &lkey);          \
		__u32 used = len ? *len : 0;                                \
		_Pragma("clang loop unroll(full)")                          \
		for (__s32 i = 0; i < (examined); i++) {                    \
			__s32 key = i;                                      \
			const char *entry;                                  \
			if ((__u32)i >= used)                               \
				continue;                                   \
			entry = bpf_map_lookup_elem(&map, &key);            \
			if (entry && local_strncmp(observed, entry, NAME_CMP_LEN) == 0) \
				return true;                                \
		}                                                           \
		return observed[0] == 0 && used < (examined);               \
	}

/* Bit n of a list's `listnamelens` slot is set when one of its written
 * entries is n characters long as compared (at most NAME_CMP_LEN). A name
 * whose length has no bit can match no entry, and, not being empty, no
 * empty slot either, so it need not be copied to be compared. A slot
 * without LIST_LENGTHS_WRITTEN was never written (a list filled without
 * it): every length may match. */
static __always_inline __u32 listed_name_lengths(__s32 index)
{
	__u32 *mask = bpf_map_lookup_elem(&listnamelens, &index);

	return mask ? *mask : 0;
}

static __always_inline bool name_length_may_match(__u32 mask, __u32 len)
{
	if (!(mask & LIST_LENGTHS_WRITTEN) || !len)
		return true;
	if (len > NAME_CMP_LEN)
		len = NAME_CMP_LEN;
	return (mask >> len) & 1;
}

/* Three matchers have a single caller and are inlined into it; the other
 * six are subprograms shared by the programs of their file. A program file
 * uses only some of them, hence "unused". */
#define INLINE_MATCHER static __always_inline __attribute__((unused))
#define SHARED_MATCHER static __noinline __attribute__((unused))

LIST_MATCHER(test_protproc, protproc, LIST_PROTPROC, LIST_SLOTS, INLINE_MATCHER)
LIST_MATCHER(test_bpfprog, bpfprog, LIST_BPFPROG, LIST_SLOTS, INLINE_MATCHER)
LIST_MATCHER(test_banned, bannedcom, LIST_BANNEDCOM, LIST_SLOTS, INLINE_MATCHER)
LIST_MATCHER(test_procfile, procfile, LIST_PROCFILE, LIST_SLOTS, SHARED_MATCHER)
LIST_MATCHER(test_webshell, parentsuspect, LIST_PARENTSUSPECT, SHORT_LIST_EXAMINED, SHARED_MATCHER)
LIST_MATCHER(test_folder, hotdirs, LIST_HOTDIRS, LIST_SLOTS, SHARED_MATCHER)
LIST_MATCHER(test_excluded, dirsexcluded, LIST_DIRSEXCLUDED, LIST_SLOTS, SHARED_MATCHER)
LIST_MATCHER(test_excludedfile, filesexcluded, LIST_FILESEXCLUDED, LIST_SLOTS, SHARED_MATCHER)
LIST_MATCHER(test_db, dbyes, LIST_DBYES, SHORT_LIST_EXAMINED, SHARED_MATCHER)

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
