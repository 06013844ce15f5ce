// One loaded copy of the probe object, and the loader every monitor and the
// uplink use. The object's bytes are carried inside the executable by its
// skeleton and parsed from memory; nothing is written to disk.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct dorvane_probes;
struct bpf_map;
struct bpf_program;

#include "common/result.h"

namespace dorvane {

// The object's programs and maps, each with the job it does. The enums below
// are made from these lists, and probe_object.cpp turns each name into the
// skeleton's member of that name, so a name the object lacks fails to build.
#define DORVANE_PROGRAMS(X)                                                       \
  X(bpf_prog)             /* execve tracepoint: a shell started by a suspect */ \
  X(task_rename)          /* task_rename: renames, and the banned-program kill */ \
  X(exec_done)            /* sched_process_exec: every complete program start */ \
  X(exec_path)            /* bprm_committed_creds: the path of what a start runs */ \
  X(dlopen_trace)         /* uprobe on dlopen of the chosen library */          \
  X(read_file)            /* file_open: protected files and directories */      \
  X(unlink)               /* inode_unlink: deletions of protected files */      \
  X(rename)               /* inode_rename: renames of protected files */        \
  X(path_unlink)          /* inode_rmdir: removal of protected directories */   \
  X(path_mkdir)           /* inode_mkdir: directories made in protected ones */ \
  X(path_chmod)           /* path_chmod: owner-execute bit changes */           \
  X(tcp_v4_connect)       /* TCP connects, recorded */                          \
  X(ip4_datagram_connect) /* UDP connects, recorded */                          \
  X(restrict_db)          /* socket_connect: the database port */               \
  X(restrict_dbsock)      /* unix_stream_connect: the database socket */        \
  X(task_kill)            /* task_kill: signals to the agent */                 \
  X(dont_bpf)             /* bpf: program loads by others */                    \
  X(dont_mount)           /* sb_mount: mounts */                                \
  X(ptrace_block)         /* kprobe ptrace_attach: tracers stopped */           \
  X(kernel_read_file)     /* kernel_read_file: module loads stopped */          \
  X(trace_memfd)          /* kernel_read_file, in the exec monitor's copy */    \
  X(kernel_cred)          /* kprobe prepare_kernel_cred: minted root killed */

#define DORVANE_MAPS(X)                                                          \
  X(enabled)          /* the arming flag, slot 0 */                              \
  X(ownpid)           /* the agent's pid, slot 0 */                              \
  X(protproc)         /* names no signal may end */                              \
  X(bpfprog)          /* programs that may load BPF */                           \
  X(procfile)         /* programs that may write protected files */              \
  X(hotdirs)          /* protected directories */                                \
  X(dirsexcluded)     /* directories inside them left out */                     \
  X(filesexcluded)    /* files inside them left out */                           \
  X(dbyes)            /* programs that may reach the database */                 \
  X(parentsuspect)    /* parents whose shells are killed */                      \
  X(bannedcom)        /* programs killed at start */                             \
  X(listlen)          /* how many leading slots of each list are written */      \
  X(listnamelens)     /* which name lengths each list's entries have */           \
  X(events)           /* records: signals to the agent */                        \
  X(events_dontbpf)   /* records: refused BPF loads */                           \
  X(events_dontmount) /* records: refused mounts */                              \
  X(eventsptrace)     /* records: stopped tracers */                             \
  X(eventskernel)     /* records: module loads and minted credentials */         \
  X(eventsexec)       /* records: program starts */                              \
  X(eventsdlopen)     /* records: dlopen calls */                                \
  X(eventswrite)      /* records: refused opens */                               \
  X(events_unlink)    /* records: refused deletions, renames, chmods */          \
  X(eventstrash)      /* records: kept for the object's fixed map set */         \
  X(events_net)       /* records: connects */                                    \
  X(eventsdb)         /* records: refused database connects */                   \
  X(execscratch)      /* per-CPU room where a start record is built */           \
  X(execpaths)        /* each start's resolved path, for its record */           \
  X(eventmount)       /* unused, kept for the object's fixed map set */          \
  X(events_dirunlink) /* unused, kept for the object's fixed map set */

#define DORVANE_ENUMERATOR(name) name,
enum class Prog { DORVANE_PROGRAMS(DORVANE_ENUMERATOR) };
enum class MapId { DORVANE_MAPS(DORVANE_ENUMERATOR) };
#undef DORVANE_ENUMERATOR

// The name in the object, for messages.
const char* NameOf(Prog p);
const char* NameOf(MapId m);

// A parsed, not yet loaded, description of the object. Errors are prefixed
// "can't load bpf: ".
using BpfDescription = Result<dorvane_probes*>;
BpfDescription loadBpf();

// Handles of one loaded copy. The skeleton's `progs` and `maps` are the
// program and map handles, in the object's order; copies share nothing.
struct bpfObjects {
  dorvane_probes* skel = nullptr;
  bpfObjects() = default;
  bpfObjects(const bpfObjects&) = delete;
  bpfObjects& operator=(const bpfObjects&) = delete;
  bpfObjects(bpfObjects&& o) noexcept : skel(o.skel) { o.skel = nullptr; }
  ~bpfObjects() { Close(); }
  // Unloads the programs, then closes the maps.
  void Close();
  bpf_map* Map(MapId m) const;
  bpf_program* Program(Prog p) const;
};

struct LoadOptions {
  // Programs to load; nullopt loads all of them. A copy only pays the
  // verifier for the programs its monitor attaches; every map is created.
  std::optional<std::vector<Prog>> programs;
};

// Loads a new copy into the kernel.
Status loadBpfObjects(bpfObjects& objects, const LoadOptions& options = {});

// Sends libbpf's own warnings into the agent's log (once per process).
void RouteLibbpfLog();

// One list entry as a map value: its bytes NUL-padded to the map's width.
// An entry of exactly the width has no terminating NUL. The error names the
// key and the entry that does not fit.
using ListEntries = Result<std::vector<std::string>>;
ListEntries EncodeList(std::string_view key, std::string_view value, size_t width);

}  // namespace dorvane
