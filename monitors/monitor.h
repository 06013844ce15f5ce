// The skeleton every monitor follows: load its own copy of the probe object,
// attach its programs, fill ownpid and its lists, keep `enabled` equal to the
// arming flag, and turn perf samples into calls of its handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "monitors/state.h"
#include "common/config.h"
#include "common/result.h"
#include "monitors/probe_object.h"

struct bpf_link;

namespace dorvane {

enum class AttachKind { Lsm, Tracepoint, Kprobe, Uprobe, Fentry };

struct ProgramAttach {
  Prog program;
  AttachKind kind;
  std::string target;    // tracepoint "group/name", kprobe function, uprobe file
  std::string symbol{};  // uprobe symbol
};

struct ListLoad {
  const char* key;  // configuration key, for messages
  std::string ConfigGlobal::*field;
  MapId map;
  size_t width;
};

// Sharded: every sample is queued for one of a few long-lived workers,
// chosen by the monitor's shardKey, and the reader goes on at once; samples
// with one key are handled in the order read.
enum class HandlerKind { Inline, Task, TaskAwaited, Sharded };

struct MonitorSpec {
  std::string name;
  std::vector<ProgramAttach> programs;  // attached in this order
  bool writesOwnpid = false;
  std::vector<ListLoad> lists;
  std::string startLine;
  MapId eventMap = MapId::events;
  size_t recordSize = 0;
  bool logReadErrors = false;
  std::string lostTag;  // empty: lost samples are not logged
  bool logDecodeErrors = false;
  HandlerKind handlerKind = HandlerKind::Inline;
  // Gets a copy of the sample's bytes, at least recordSize of them: exactly
  // recordSize, or the whole sample when the monitor's records vary in size.
  std::function<void(std::vector<unsigned char> sample)> handler;
  bool variableRecords = false;
  std::function<uint32_t(const unsigned char* sample, size_t size)> shardKey;
  std::string loadErrorPrefix = "loading objects: ";
  // The reader is woken once a share of its ring is filled, or by the
  // flush timer, instead of by every sample. For families that only record
  // and are emitted on every call of a busy system call: each wakeup costs
  // the caller an interrupt and the reader a switch, several times what the
  // probe itself costs. Nothing that refuses, stops or kills waits on it.
  bool batchedWakeups = false;
};

// How long a sample of a batched reader may wait for a wakeup at most while
// samples come, and after a quiet spell.
inline constexpr std::chrono::milliseconds kBatchedFlush{100};
inline constexpr std::chrono::milliseconds kBatchedIdleFlush{1000};

// Serialises the set-ups of all monitors.
std::mutex& LoadLock();

// Sets a monitor up and runs its read loop, for the life of the process. Set-up errors end the agent. `config` is the reading taken under
// the load lock by monitors that need it before set-up; others pass null and
// the lists are read here when the monitor has any.
void RunMonitor(const MonitorSpec& mon, AgentState& state, const ConfigGlobal* config = nullptr);

// Pieces of the set-up, usable on their own by tests and the uplink.
Status RaiseMemlockLimit();

// An attached program, detached when its owner goes.
struct LinkDestroy {
  void operator()(bpf_link* l) const;
};
using BpfLink = std::unique_ptr<bpf_link, LinkDestroy>;
Result<BpfLink> Attach(const bpfObjects& objects, const ProgramAttach& a);
// Writes a list's entries into its map, slot i for entry i.
Status FillList(const bpfObjects& objects, const ListLoad& list, const ConfigGlobal& cfg);
Status WriteInt(const bpfObjects& objects, MapId map, int value);

// Ends the agent unless "bpf" is among the active LSMs: a kernel with BPF
// LSM built in but not enabled accepts LSM programs that never refuse.
void RequireBpfLsm();
// The active LSM list, or an error.
using LsmList = Result<std::string>;
LsmList ActiveLsms();

// Per-event handlers of one monitor run on at most this many threads. Any
// local user can make events (a refused mount, a refused kill) faster than
// handlers finish, above all while the queues are full and senders wait.
inline constexpr size_t kHandlerWorkers = 4;

// A fixed set of threads running one monitor's per-event tasks. Submit waits
// while every worker is busy, so the read loop stops reading, the perf ring
// fills and the kernel counts what it drops: memory and threads stay bounded
// under any flood. A task that throws is logged and the worker goes on.
struct WorkerPool {
  explicit WorkerPool(size_t workers);
  ~WorkerPool();  // runs what was submitted, then joins the workers
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::mutex m;
  std::condition_variable work;  // a task was queued, or stopping
  std::condition_variable room;  // a worker became free
  std::deque<std::function<void()>> queued;
  size_t size;
  size_t taken = 0;  // tasks queued or running; never more than size
  bool stopping = false;
  std::vector<std::thread> threads;
};

// Hands task to a free worker, waiting for one when all are busy.
void Submit(WorkerPool& pool, std::function<void()> task);

// Samples waiting per worker of a sharded monitor. The bound keeps memory
// fixed under any flood: once a worker's queue is full the reader waits,
// the perf ring fills and the kernel counts what it drops.
inline constexpr size_t kShardQueue = 2048;

// Long-lived workers, each draining its own bounded queue in order.
struct ShardedWorkers {
  ShardedWorkers(size_t workers, size_t perQueue);
  ~ShardedWorkers();  // runs what was queued, then joins the workers
  ShardedWorkers(const ShardedWorkers&) = delete;
  ShardedWorkers& operator=(const ShardedWorkers&) = delete;

  struct Shard {
    std::mutex m;
    std::condition_variable work;  // a task was queued, or stopping
    std::condition_variable room;  // a task was taken
    std::deque<std::function<void()>> queued;
    bool stopping = false;
    std::thread thread;
  };
  size_t perQueue;
  std::vector<std::unique_ptr<Shard>> shards;
};

// Queues task on the worker of key, waiting only while that queue is full.
void SubmitKeyed(ShardedWorkers& workers, uint32_t key, std::function<void()> task);

// Runs fn, logging one line under the monitor's name for anything it throws;
// an event that fails to be handled must never end the agent.
void RunGuarded(const std::string& monitor, const std::function<void()>& fn);

// One perf sample: a short one is a decode error (logged if the monitor logs
// them); otherwise the record's bytes go to the handler as its kind says:
// inline on the caller's thread, or as a task on `pool` (awaited: the caller
// waits until it has ended). Inline monitors pass no pool.
void DeliverSample(const MonitorSpec& mon, WorkerPool* pool, const void* data, size_t size,
                   ShardedWorkers* sharded = nullptr);
// Samples the kernel dropped on a full ring, logged under the monitor's tag.
void ReportLost(const MonitorSpec& mon, unsigned long long count);

// Pages per CPU ring for a requested byte size: a power of two, as perf needs.
size_t PerfPages(size_t bytes, size_t pageSize);

}  // namespace dorvane
