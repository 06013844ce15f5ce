/* File protection: write-only opens, deletions, renames, directory creation
 * and removal below protected directories; reads of the agent's settings and
 * of database files by foreign programs; executables opened for writing,
 * deleted or overwritten; owner-execute bit changes.
 *
 * Every object here comes from the hook's typed arguments, so fields are
 * read with plain loads (see current_task); only names are copied by
 * helper. */
#include "common.bpf.h"
#include "compat.bpf.h"

/* How many ancestors each program examines, starting with the parent. */
#define CUSTOM_RANGE1 7 /* read_file */
#define CUSTOM_RANGE2 6 /* unlink */
#define CUSTOM_RANGE3 8 /* rename */
#define CUSTOM_RANGE4 8 /* path_unlink */
#define CUSTOM_RANGE5 7 /* path_mkdir */
#define MAX_RANGE 8

#define NAME_FIELD 25 /* the record's name fields */

/* f_mode of a plain read-only open of a regular file or directory when the
 * hook runs: FMODE_READ and FMODE_ATOMIC_POS. */
#define FMODE_READ_ONLY_OPEN 32769
#define WRITE_ONLY_FLAG 1 /* O_WRONLY */
#define ALL_EXEC 0111
#define OWNER_EXEC 0100
#define MODE_TYPE 0170000
#define MODE_SOCKET 0140000

static __always_inline bool mode_is_socket(umode_t mode)
{
	return (mode & MODE_TYPE) == MODE_SOCKET;
}

static __always_inline bool mode_is_executable(umode_t mode)
{
	return (mode & ALL_EXEC) == ALL_EXEC;
}

static __always_inline umode_t inode_mode(struct inode *inode)
{
	return inode ? inode->i_mode : 0;
}

static __always_inline struct dentry *parent_of(struct dentry *d)
{
	return d ? d->d_parent : NULL;
}

static __always_inline void name_of(struct dentry *d, char *buf)
{
	if (d)
		dentry_inline_name(d, buf, NAME_FIELD);
}

/* The object's own name, its parent's and its grandparent's. */
static __always_inline void fill_names(struct eventopen *ev, struct dentry *object)
{
	struct dentry *parent = parent_of(object);

	name_of(object, ev->file);
	name_of(parent, ev->pwd);
	name_of(parent_of(parent), ev->parpwd);
}

/* Copies d's name into buf when a list whose entries have `lengths` could
 * match it; false when none can. */
static __always_inline bool name_may_match(__u32 lengths, struct dentry *d, char *buf)
{
	if (!name_length_may_match(lengths, d ? d->d_name.len : 0))
		return false;
	name_of(d, buf);
	return true;
}

/* A record of `type` for the process `pid`, cleared first: every byte of it
 * leaves for user space. */
static __always_inline void start_record(struct eventopen *ev, int type, __s32 pid)
{
	__builtin_memset(ev, 0, sizeof(*ev));
	ev->type = type;
	ev->pid = pid;
}

static __always_inline bool network_manager(const struct eventopen *ev)
{
	return local_strncmp(ev->pwd, neti, NAME_CMP_LEN) == 0 &&
	       local_strncmp(ev->comm, neti, NAME_CMP_LEN) == 0;
}

/* Examines up to `depth` ancestors of the object, starting with `d`, its
 * parent. The root is its own parent: once reached, the rounds left would
 * examine the same name again, so the walk ends there. Most ancestors of an
 * ordinary path (var, lib, home, /) have a length no protected directory
 * has, and copying their names was most of a walk's cost. */
static __noinline bool protected_ancestor(struct dentry *d, int depth)
{
	char name[NAME_FIELD];
	__u32 lengths = listed_name_lengths(LIST_HOTDIRS);

#pragma clang loop unroll(full)
	for (int i = 0; i < MAX_RANGE; i++) {
		if (i >= depth || !d)
			break;
		if (name_may_match(lengths, d, name) && test_folder(name))
			return true;
		struct dentry *up = d->d_parent;
		if (up == d)
			break;
		d = up;
	}
	return false;
}

static __always_inline void send(void *ctx, void *map, struct eventopen *ev)
{
	bpf_perf_event_output(ctx, map, BPF_F_CURRENT_CPU, ev, sizeof(*ev));
}

/* The same for the executable's name, whose length is exe_len. */
static __always_inline bool exe_may_match(__u32 lengths, __u32 exe_len, struct eventopen *ev)
{
	if (!name_length_may_match(lengths, exe_len))
		return false;
	current_exe_name(ev->comm, sizeof(ev->comm));
	return true;
}

static __always_inline __u32 current_exe_len(void)
{
	struct dentry *exe = current_exe_dentry();

	return exe ? exe->d_name.len : 0;
}

/* The record's names and its actor, read only once it is sent. */
static __always_inline void fill_record(struct eventopen *ev, struct dentry *object)
{
	fill_names(ev, object);
	current_exe_name(ev->comm, sizeof(ev->comm));
	ev->ppid = current_ppid();
}

/* Every check here reads a name only when a list has an entry of its
 * length, and the record's names only when it is sent: most objects meet no
 * name of a listed length and leave having copied none. */

/* NetworkManager at work in a directory of its own name. The name is
 * NAME_CMP_LEN characters long: only names at least as long can match. */
static __always_inline bool network_manager_at(struct eventopen *ev, struct dentry *parent,
					       __u32 exe_len)
{
	if (!parent || parent->d_name.len < NAME_CMP_LEN || exe_len < NAME_CMP_LEN)
		return false;
	name_of(parent, ev->pwd);
	current_exe_name(ev->comm, sizeof(ev->comm));
	return network_manager(ev);
}

/* The exclusions: the object's parent or grandparent is an excluded
 * directory, its name an excluded file, the actor a listed program. */
static __always_inline bool below_excluded_dir(struct eventopen *ev, struct dentry *object)
{
	struct dentry *parent = parent_of(object);
	__u32 dirs = listed_name_lengths(LIST_DIRSEXCLUDED);

	return (name_may_match(dirs, parent, ev->pwd) && test_excluded(ev->pwd)) ||
	       (name_may_match(dirs, parent_of(parent), ev->parpwd) && test_excluded(ev->parpwd));
}

static __always_inline bool excluded_file(struct eventopen *ev, struct dentry *object)
{
	return name_may_match(listed_name_lengths(LIST_FILESEXCLUDED), object, ev->file) &&
	       test_excludedfile(ev->file);
}

static __always_inline bool listed_program(struct eventopen *ev, __u32 exe_len)
{
	return exe_may_match(listed_name_lengths(LIST_PROCFILE), exe_len, ev) &&
	       test_procfile(ev->comm);
}

/* The object or one of `depth` ancestors is a protected directory. */
static __always_inline bool below_protected(struct eventopen *ev, struct dentry *object, int depth)
{
	return protected_ancestor(parent_of(object), depth) ||
	       (name_may_match(listed_name_lengths(LIST_HOTDIRS), object, ev->file) &&
		test_folder(ev->file));
}

/* A write-only open that is not a service's, in the order the checks have
 * always run: NetworkManager's own directory, an executable, the
 * exclusions, the protected directories. */
static __always_inline int judge_write(void *ctx, struct eventopen *ev, umode_t mode,
				       struct dentry *object)
{
	__u32 exe_len = current_exe_len();

	if (network_manager_at(ev, parent_of(object), exe_len))
		return ALLOW;
	if (mode_is_executable(mode)) {
		fill_record(ev, object);
		send(ctx, &eventswrite, ev);
		return DENY;
	}
	ev->action = FILE_REFUSED;
	if (below_excluded_dir(ev, object) || excluded_file(ev, object) || listed_program(ev, exe_len)) {
		fill_record(ev, object);
		send(ctx, &eventstrash, ev);
		return ALLOW;
	}
	if (below_protected(ev, object, CUSTOM_RANGE1)) {
		fill_record(ev, object);
		send(ctx, &eventswrite, ev);
		return DENY;
	}
	return ALLOW;
}

SEC("lsm/file_open")
int BPF_PROG(read_file, struct file *file)
{
	struct eventopen ev;
	char grandgrand[NAME_FIELD];
	struct dentry *object, *parent, *grand, *greatgrand;
	bool read_only, settings;
	umode_t mode;
	__s32 pid;

	if (!gate_armed())
		return ALLOW;
	pid = current_pid();
	if (pid == 1 || pid == own_pid())
		return ALLOW;
	/* Only a plain read-only open (of the settings or a database file) or a
	 * write-only one can be refused: every other open, and most opens are
	 * such, leaves before a name is read. */
	read_only = file->f_mode == FMODE_READ_ONLY_OPEN;
	if (!read_only && !(file->f_flags & WRITE_ONLY_FLAG))
		return ALLOW;
	start_record(&ev, FILE_OPEN, pid);
	object = file->f_path.dentry;
	if (!read_only) {
		mode = inode_mode(file->f_inode);
		if (mode_is_socket(mode))
			return ALLOW;
		/* A service writing its own files; not an orphan handed to
		 * process 1. Nothing later refuses it unless the file is an
		 * executable, so it leaves before any name is read: services'
		 * writes are most of a server's. */
		if (!mode_is_executable(mode) && current_forked_by_init())
			return ALLOW;
		return judge_write(ctx, &ev, mode, object);
	}
	/* Two names decide whether a read-only open can be refused: the file's
	 * own and its grandparent's (then its great-grandparent's). Every other
	 * read-only open leaves having read only those. */
	parent = parent_of(object);
	grand = parent_of(parent);
	greatgrand = parent_of(grand);
	name_of(object, ev.file);
	name_of(grand, ev.parpwd);
	settings = local_strncmp(ev.file, magicfile, NAME_CMP_LEN) == 0;
	/* Data files of a database under .../lib/mysql/<database>/. */
	if (!settings) {
		if (local_strncmp(ev.parpwd, magicsql, NAME_CMP_LEN) != 0)
			return ALLOW;
		__builtin_memset(grandgrand, 0, sizeof(grandgrand));
		name_of(greatgrand, grandgrand);
		if (local_strncmp(grandgrand, magiclib, NAME_CMP_LEN) != 0)
			return ALLOW;
	}
	name_of(parent, ev.pwd);
	/* Who opens is read only for an open that may be refused. */
	current_exe_name(ev.comm, sizeof(ev.comm));
	ev.ppid = current_ppid();
	if (network_manager(&ev))
		return ALLOW;
	if (settings) {
		send(ctx, &eventswrite, &ev);
		return DENY;
	}
	if (local_strncmp(ev.comm, magicmaria, NAME_CMP_LEN) == 0 ||
	    local_strncmp(ev.comm, magicmysql, NAME_CMP_LEN) == 0)
		return ALLOW;
	send(ctx, &eventswrite, &ev);
	return DENY;
}

/* The end of a deletion's or a rename's judgement: an object that is (or
 * will be) below a protected directory, or that is an executable, is refused
 * with a record; sockets and other files pass. `place` is the name judged by
 * where it is, `object` the one judged by its mode. */
static __always_inline int refuse_protected_or_executable(void *ctx, struct eventopen *ev,
							  struct dentry *place, int depth,
							  struct dentry *object)
{
	umode_t mode;

	if (below_protected(ev, place, depth)) {
		fill_record(ev, place);
		send(ctx, &events_unlink, ev);
		return DENY;
	}
	mode = inode_mode(object->d_inode);
	if (mode_is_socket(mode))
		return ALLOW;
	if (mode_is_executable(mode)) {
		fill_record(ev, place);
		send(ctx, &events_unlink, ev);
		return DENY;
	}
	return ALLOW;
}

SEC("lsm/inode_unlink")
int BPF_PROG(unlink, struct inode *dir, struct dentry *dentry)
{
	struct eventopen ev;
	__u32 exe_len;
	__s32 pid;

	if (!gate_armed())
		return ALLOW;
	pid = current_pid();
	if (pid == 1 || pid == own_pid())
		return ALLOW;
	start_record(&ev, FILE_UNLINK, pid);
	exe_len = current_exe_len();
	if (network_manager_at(&ev, parent_of(dentry), exe_len))
		return ALLOW;

	ev.action = FILE_REFUSED;
	if (below_excluded_dir(&ev, dentry) || excluded_file(&ev, dentry) || listed_program(&ev, exe_len))
		return ALLOW;
	/* Every refusal goes to events_unlink: it is the only map that the
	 * monitor attaching this program reads. */
	return refuse_protected_or_executable(ctx, &ev, dentry, CUSTOM_RANGE2, dentry);
}

SEC("lsm/inode_rename")
int BPF_PROG(rename, struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
	     struct dentry *new_dentry)
{
	struct eventopen ev;
	__u32 exe_len;
	__s32 pid;

	if (!gate_armed())
		return ALLOW;
	pid = current_pid();
	if (pid == 1)
		return ALLOW;
	start_record(&ev, FILE_RENAME, pid);
	exe_len = current_exe_len();

	/* Judged by the names the object will have. */
	ev.action = FILE_REFUSED;
	if (excluded_file(&ev, new_dentry) || below_excluded_dir(&ev, new_dentry)) {
		fill_record(&ev, new_dentry);
		send(ctx, &eventstrash, &ev);
		return ALLOW;
	}
	if (network_manager_at(&ev, parent_of(new_dentry), exe_len))
		return ALLOW;
	return refuse_protected_or_executable(ctx, &ev, new_dentry, CUSTOM_RANGE3, old_dentry);
}

/* Directory removal and creation share everything but the walk depth and the
 * NetworkManager exemption, which removal has and creation has not. */
static __always_inline int guard_directory(void *ctx, struct dentry *dentry, int type, int depth,
					   bool nm_exempt)
{
	struct eventopen ev;
	__u32 exe_len;
	__s32 pid;

	if (!gate_armed())
		return ALLOW;
	pid = current_pid();
	if (pid == 1)
		return ALLOW;
	start_record(&ev, type, pid);
	exe_len = current_exe_len();

	ev.action = FILE_REFUSED;
	/* The directory's own name counts as an excluded directory. */
	if ((name_may_match(listed_name_lengths(LIST_DIRSEXCLUDED), dentry, ev.file) &&
	     test_excluded(ev.file)) ||
	    below_excluded_dir(&ev, dentry) || listed_program(&ev, exe_len)) {
		fill_record(&ev, dentry);
		send(ctx, &eventstrash, &ev);
		return ALLOW;
	}
	if (nm_exempt && network_manager_at(&ev, parent_of(dentry), exe_len))
		return ALLOW;
	if (below_protected(&ev, dentry, depth)) {
		fill_record(&ev, dentry);
		send(ctx, &events_unlink, &ev);
		return DENY;
	}
	return ALLOW;
}

SEC("lsm/inode_rmdir")
int BPF_PROG(path_unlink, struct inode *dir, struct dentry *dentry)
{
	return guard_directory(ctx, dentry, FILE_RMDIR, CUSTOM_RANGE4, true);
}

SEC("lsm/inode_mkdir")
int BPF_PROG(path_mkdir, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	return guard_directory(ctx, dentry, FILE_MKDIR, CUSTOM_RANGE5, false);
}

/* Applies to every file on the system: no list, no protected directory, and
 * the agent is refused like anyone else. */
SEC("lsm/path_chmod")
int BPF_PROG(path_chmod, const struct path *path, umode_t mode)
{
	struct eventopen ev;
	struct dentry *dentry;
	umode_t current;
	__s32 pid;

	if (!gate_armed())
		return ALLOW;
	pid = current_pid();
	if (pid == 1)
		return ALLOW;
	start_record(&ev, FILE_CHMOD, pid);
	dentry = path->dentry;
	if (network_manager_at(&ev, parent_of(dentry), current_exe_len()))
		return ALLOW;
	current = inode_mode(dentry->d_inode);
	if (mode_is_socket(current))
		return ALLOW;
	if ((mode ^ current) & OWNER_EXEC) {
		fill_record(&ev, dentry);
		send(ctx, &events_unlink, &ev);
		return DENY;
	}
	return ALLOW;
}
