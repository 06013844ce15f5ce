/* Event records sent by the probe programs through perf event arrays, and the
 * sizes of the list maps. This is the one header both the BPF side and the
 * agent's decoder include, so the two agree field for field. Layouts use the
 * members' natural alignment; the agent checks every offset at compile time.
 */
#ifndef DORVANE_PROBES_RECORDS_H
#define DORVANE_PROBES_RECORDS_H

#ifndef __bpf__
#include <linux/types.h>
#endif

/* List maps: value widths and slot counts. */
#define PROTPROC_WIDTH 15
#define BPFPROG_WIDTH 25
#define PROCFILE_WIDTH 25
#define HOTDIRS_WIDTH 15
#define DIRSEXCLUDED_WIDTH 15
#define FILESEXCLUDED_WIDTH 25
#define DBYES_WIDTH 15
#define PARENTSUSPECT_WIDTH 15
#define BANNEDCOM_WIDTH 24

#define LIST_SLOTS 24
#define SHORT_LIST_SLOTS 15 /* dbyes and parentsuspect */
#define SHORT_LIST_EXAMINED 14 /* their last slot is never compared */
#define NAME_CMP_LEN 14

/* Each list's slot in `listlen`, which holds how many leading slots of the
 * list the agent wrote; every slot after them is empty. A matcher compares
 * only those and answers for the empty rest at once, with the result that
 * comparing every slot would give: on every open, deletion and start, and
 * with the shipped lists, that is a fraction of the comparisons. The same
 * index is the list's slot in `listnamelens`: bit n set when an entry is n
 * characters long as compared (at most NAME_CMP_LEN), and
 * LIST_LENGTHS_WRITTEN once the agent wrote the slot. */
#define LIST_LENGTHS_WRITTEN (1u << 31)
enum list_index {
	LIST_PROTPROC,
	LIST_BPFPROG,
	LIST_PROCFILE,
	LIST_HOTDIRS,
	LIST_DIRSEXCLUDED,
	LIST_FILESEXCLUDED,
	LIST_DBYES,
	LIST_PARENTSUSPECT,
	LIST_BANNEDCOM,
	LIST_COUNT
};

/* The codes records carry, one enum per field, so the probes and the agent's
 * decoders name the same numbers. */
enum exec_wich {
	EXEC_WEBSHELL_KILLED = 1, /* a suspect parent started a shell: killed */
	EXEC_STARTED = 2,	  /* every program start (and every rename) */
	EXEC_MEMFD = 3,		  /* a start from a memory file, while armed */
	EXEC_BANNED_KILLED = 4,	  /* a banned program: killed */
};

enum kernel_wich {
	KERNEL_FILE_READ = 1,	/* a module or firmware file read by the kernel */
	KERNEL_CREDS = 2,	/* root credentials minted from a system call: killed */
};

enum file_type {
	FILE_OPEN = 1,
	FILE_UNLINK = 2,
	FILE_RENAME = 3,
	FILE_RMDIR = 4,
	FILE_MKDIR = 5,
	FILE_CHMOD = 6,
};

enum file_action {
	FILE_REFUSED = 1,
};

enum net_type {
	NET_TCP = 1,
	NET_UDP = 2,
};

struct event {
	char commcito[25];
	char comm[16];
	__s32 pid;
	__s32 ppid;
};

struct eventexec {
	__s32 pid;
	__s32 ppid;
	__s32 wich; /* enum exec_wich */
	char comm[256];
	char commcito[25];
};

/* The program start as the kernel completed it: sent at sched_process_exec,
 * when the new image, arguments and environment are in place, with what the
 * judgement of the start needs. It shares its first three members with
 * eventexec and goes to the same perf map; a sample at least
 * EXECREC_HEAD_SIZE bytes long is one of these. Only the argument bytes
 * actually read are sent, so the sample ends at args + argslen. */
#define EXECREC_PATH_LEN 256
#define EXECREC_ENV_LEN 4096  /* environment bytes copied, one less at most */
#define EXECREC_ARGS_LEN 1024 /* argument bytes copied, one less at most */

#define EXECREC_TTY (1u << 0)      /* the process has a controlling terminal */
#define EXECREC_ARGS_CUT (1u << 1) /* arguments longer than args */
#define EXECREC_ENV_CUT (1u << 2)  /* environment longer than env */
#define EXECREC_EXE_CUT (1u << 3)  /* the path did not fit in exe */
#define EXECREC_EXE_RESOLVED (1u << 4) /* exe is the kernel's path of the file, not the one given */

struct eventexecrec {
	__s32 pid;
	__s32 ppid;
	__s32 wich; /* 2 program start, 3 from a memory file while armed */
	__u32 uid;  /* real user id */
	__u32 flags;
	__u32 argslen; /* bytes of args, NULs between the arguments included */
	__u64 rootino; /* the task's root directory */
	__u64 exeino;  /* the file the task runs */
	__u32 rootdev; /* kernel device numbers (major << 20 | minor) */
	__u32 exedev;
	__u32 envlen; /* bytes of env */
	__u32 reserved;
	char exe[EXECREC_PATH_LEN]; /* the file's path, or the one the exec was given (flags) */
	char env[EXECREC_ENV_LEN];
	char args[EXECREC_ARGS_LEN];
};

#define EXECREC_HEAD_SIZE 4408 /* offset of args */

struct eventkernel {
	__s32 pid;
	__s32 wich; /* enum kernel_wich */
	__s32 ppid;
	char comm[256];
};

struct eventopen {
	char pwd[25];
	char comm[25];
	char file[25];
	char parpwd[25];
	__s32 ppid;
	__s32 pid;
	__s32 type; /* enum file_type */
	__s32 action; /* enum file_action */
};

struct eventnet {
	__u32 daddr; /* network byte order */
	__u16 dport; /* network byte order */
	char comm[16];
	__s32 pid;
	__s32 type; /* enum net_type */
};

struct eventdb {
	__u32 daddr;
	__u16 dport;
	char comm[50];
	char parcomm[50];
	__s32 pid;
	__s32 ppid;
	__s32 id;
	char socket[108];
};

struct eventdlopen {
	__s32 pid;
	char lib[200];
	char comm[256];
};

struct eventptrace {
	__s32 pid;
	char comm[256];
};

#endif
