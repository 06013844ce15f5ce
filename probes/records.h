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

struct event {
	char commcito[25];
	char comm[16];
	__s32 pid;
	__s32 ppid;
};

struct eventexec {
	__s32 pid;
	__s32 ppid;
	__s32 wich; /* 1 exec killed, 2 task renamed (every exec), 3 memfd exec, 4 banned killed */
	char comm[256];
	char commcito[25];
};

struct eventkernel {
	__s32 pid;
	__s32 wich; /* 1 kernel file read, 2 credential preparation */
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
	__s32 type; /* 1 open, 2 unlink, 3 rename, 4 rmdir, 5 mkdir, 6 chmod */
	__s32 action;
};

struct eventnet {
	__u32 daddr; /* network byte order */
	__u16 dport; /* network byte order */
	char comm[16];
	__s32 pid;
	__s32 type; /* 1 TCP, 2 UDP */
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
