/* The object's maps. maps.bpf.c defines them; every other program file
 * sees the same list as extern declarations, and the static linker joins
 * them into one set of maps per loaded object. */
#ifndef DORVANE_PROBES_MAPS_BPF_H
#define DORVANE_PROBES_MAPS_BPF_H

#include "records.h"

#ifdef DORVANE_DEFINE_MAPS
#define DORVANE_MAP
#else
#define DORVANE_MAP extern
#endif

/* Key and value both carry type information: the kernel refuses a map
 * whose key has a type and whose value has none. */
#define ARRAY_MAP(name, value_t, slots)                 \
	DORVANE_MAP struct {                            \
		__uint(type, BPF_MAP_TYPE_ARRAY);       \
		__uint(max_entries, slots);             \
		__type(key, __s32);                     \
		__type(value, value_t);                 \
	} name SEC(".maps")

/* Entries are left 0 so the loader sizes each ring array to the CPUs. */
#define PERF_MAP(name)                                      \
	DORVANE_MAP struct {                                \
		__uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY); \
		__uint(key_size, sizeof(__u32));            \
		__uint(value_size, sizeof(__u32));          \
	} name SEC(".maps")

ARRAY_MAP(enabled, __s32, 1);
ARRAY_MAP(ownpid, __s32, 1);
ARRAY_MAP(protproc, char[PROTPROC_WIDTH], LIST_SLOTS);
ARRAY_MAP(bpfprog, char[BPFPROG_WIDTH], LIST_SLOTS);
ARRAY_MAP(procfile, char[PROCFILE_WIDTH], LIST_SLOTS);
ARRAY_MAP(hotdirs, char[HOTDIRS_WIDTH], LIST_SLOTS);
ARRAY_MAP(dirsexcluded, char[DIRSEXCLUDED_WIDTH], LIST_SLOTS);
ARRAY_MAP(filesexcluded, char[FILESEXCLUDED_WIDTH], LIST_SLOTS);
ARRAY_MAP(dbyes, char[DBYES_WIDTH], SHORT_LIST_SLOTS);
ARRAY_MAP(parentsuspect, char[PARENTSUSPECT_WIDTH], SHORT_LIST_SLOTS);
ARRAY_MAP(bannedcom, char[BANNEDCOM_WIDTH], LIST_SLOTS);
ARRAY_MAP(listlen, __u32, LIST_COUNT);
ARRAY_MAP(listnamelens, __u32, LIST_COUNT);

PERF_MAP(events);
PERF_MAP(events_dontbpf);
PERF_MAP(events_dontmount);
PERF_MAP(eventsptrace);
PERF_MAP(eventskernel);
PERF_MAP(eventsexec);
PERF_MAP(eventsdlopen);
PERF_MAP(eventswrite);
PERF_MAP(events_unlink);
PERF_MAP(eventstrash);
PERF_MAP(events_net);
PERF_MAP(eventsdb);
/* Declared for the object's fixed map set; nothing writes or reads them. */
PERF_MAP(eventmount);
PERF_MAP(events_dirunlink);

#endif
