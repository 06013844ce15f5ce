#include "monitors/monitor.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "common/counters.h"
#include "common/log.h"
#include "monitors/elf_symbol.h"
#include "probes/records.h"

namespace dorvane {
namespace {

constexpr size_t kPerfBufferBytes = 73728;

std::string ErrText(int err) { return std::strerror(err < 0 ? -err : err); }

// What the perf reader's callbacks need: the monitor, its counts and the
// workers of its handler tasks.
struct ReaderContext {
  const MonitorSpec* mon;
  MonitorCounts* counts;
  WorkerPool* pool;
  ShardedWorkers* sharded;
};

void OnSample(void* ctx, int /*cpu*/, void* data, __u32 size) {
  auto* rc = static_cast<ReaderContext*>(ctx);
  rc->counts->received.fetch_add(1, std::memory_order_relaxed);
  // libbpf calls this from C: nothing may escape it.
  RunGuarded(rc->mon->name, [&] { DeliverSample(*rc->mon, rc->pool, data, size, rc->sharded); });
}

void OnLost(void* ctx, int /*cpu*/, __u64 count) {
  auto* rc = static_cast<ReaderContext*>(ctx);
  // Counted even where the monitor logs no line of its own, so the counters
  // line shows every loss.
  rc->counts->lost.fetch_add(count, std::memory_order_relaxed);
  ReportLost(*rc->mon, count);
}

// A reader made with its own event attributes gets the ring's records as
// they are; these are the two kinds a BPF output event writes (with
// PERF_SAMPLE_RAW only, a sample is its size and bytes).
struct RawSample {
  perf_event_header header;
  __u32 size;
  char data[];
};
struct RawLost {
  perf_event_header header;
  __u64 id;
  __u64 lost;
};

bpf_perf_event_ret OnRecord(void* ctx, int cpu, perf_event_header* e) {
  if (e->type == PERF_RECORD_SAMPLE) {
    auto* s = reinterpret_cast<RawSample*>(e);
    OnSample(ctx, cpu, s->data, s->size);
  } else if (e->type == PERF_RECORD_LOST) {
    OnLost(ctx, cpu, reinterpret_cast<RawLost*>(e)->lost);
  }
  return LIBBPF_PERF_EVENT_CONT;
}

// The settings libbpf's reader uses, except that the kernel wakes the
// reader only once an eighth of the ring holds records.
perf_buffer* NewBatchedReader(int mapFd, size_t pages, ReaderContext* context) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_BPF_OUTPUT;
  attr.sample_type = PERF_SAMPLE_RAW;
  attr.sample_period = 1;
  attr.watermark = 1;
  attr.wakeup_watermark = static_cast<__u32>(pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) / 8);
  return perf_buffer__new_raw(mapFd, pages, &attr, OnRecord, context, nullptr);
}

void WorkerLoop(WorkerPool& pool) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(pool.m);
      pool.work.wait(lock, [&] { return pool.stopping || !pool.queued.empty(); });
      if (pool.queued.empty()) return;
      task = std::move(pool.queued.front());
      pool.queued.pop_front();
    }
    RunGuarded("worker", task);
    task = nullptr;  // whatever the task holds goes before the place is given back
    {
      std::lock_guard lock(pool.m);
      --pool.taken;
    }
    pool.room.notify_one();
  }
}

void ShardLoop(ShardedWorkers::Shard& shard) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(shard.m);
      shard.work.wait(lock, [&] { return shard.stopping || !shard.queued.empty(); });
      if (shard.queued.empty()) return;
      task = std::move(shard.queued.front());
      shard.queued.pop_front();
    }
    shard.room.notify_one();
    RunGuarded("worker", task);
  }
}

}  // namespace

ShardedWorkers::ShardedWorkers(size_t workers, size_t perQueueLimit)
    : perQueue(perQueueLimit == 0 ? 1 : perQueueLimit) {
  if (workers == 0) workers = 1;
  for (size_t i = 0; i < workers; ++i) shards.push_back(std::make_unique<Shard>());
  for (auto& s : shards) s->thread = std::thread(ShardLoop, std::ref(*s));
}

ShardedWorkers::~ShardedWorkers() {
  for (auto& s : shards) {
    {
      std::lock_guard lock(s->m);
      s->stopping = true;
    }
    s->work.notify_all();
  }
  for (auto& s : shards) s->thread.join();
}

void SubmitKeyed(ShardedWorkers& workers, uint32_t key, std::function<void()> task) {
  ShardedWorkers::Shard& s = *workers.shards[key % workers.shards.size()];
  {
    std::unique_lock lock(s.m);
    s.room.wait(lock, [&] { return s.queued.size() < workers.perQueue; });
    s.queued.push_back(std::move(task));
  }
  s.work.notify_one();
}

WorkerPool::WorkerPool(size_t workers) : size(workers == 0 ? 1 : workers) {
  threads.reserve(size);
  for (size_t i = 0; i < size; ++i) threads.emplace_back(WorkerLoop, std::ref(*this));
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(m);
    stopping = true;
  }
  work.notify_all();
  for (auto& t : threads) t.join();
}

void Submit(WorkerPool& pool, std::function<void()> task) {
  {
    std::unique_lock lock(pool.m);
    pool.room.wait(lock, [&] { return pool.taken < pool.size; });
    ++pool.taken;
    pool.queued.push_back(std::move(task));
  }
  pool.work.notify_one();
}

void RunGuarded(const std::string& monitor, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    Logf("%s: event handler failed: %s", monitor.c_str(), e.what());
  } catch (...) {
    Logf("%s: event handler failed: unknown exception", monitor.c_str());
  }
}

void DeliverSample(const MonitorSpec& mon, WorkerPool* pool, const void* data, size_t size,
                   ShardedWorkers* sharded) {
  if (size < mon.recordSize) {
    if (mon.logDecodeErrors) {
      Logf("parsing perf event: sample of %zu bytes is shorter than the %zu-byte record", size,
           mon.recordSize);
    }
    return;
  }
  auto* bytes = static_cast<const unsigned char*>(data);
  auto copy = std::make_shared<std::vector<unsigned char>>(bytes,
                                                           bytes + (mon.variableRecords ? size : mon.recordSize));
  auto run = [&mon, copy] { RunGuarded(mon.name, [&] { mon.handler(std::move(*copy)); }); };
  if (mon.handlerKind == HandlerKind::Sharded && sharded) {
    uint32_t key = mon.shardKey ? mon.shardKey(copy->data(), copy->size()) : 0;
    SubmitKeyed(*sharded, key, std::move(run));
    return;
  }
  if (!pool || mon.handlerKind == HandlerKind::Inline) {
    run();
    return;
  }
  switch (mon.handlerKind) {
    case HandlerKind::Inline:
    case HandlerKind::Sharded:
      break;
    case HandlerKind::Task:
      Submit(*pool, run);
      break;
    case HandlerKind::TaskAwaited: {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      Submit(*pool, [&] {
        run();
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
      });
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return done; });
      break;
    }
  }
}

void ReportLost(const MonitorSpec& mon, unsigned long long count) {
  if (!mon.lostTag.empty()) {
    Logf("perf event ring buffer full (%s), dropped %llu samples", mon.lostTag.c_str(),
         count);
  }
}

std::mutex& LoadLock() {
  static std::mutex m;
  return m;
}

Status RaiseMemlockLimit() {
  struct rlimit r = {RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_MEMLOCK, &r) != 0) {
    return {std::string("failed to set MEMLOCK rlimit: ") + std::strerror(errno)};
  }
  return {};
}

LsmList ActiveLsms() {
  const char* path = "/sys/kernel/security/lsm";
  std::ifstream f(path);
  if (!f) {
    // securityfs is not always mounted; mount it where the kernel expects it.
    if (::mount("securityfs", "/sys/kernel/security", "securityfs", 0, nullptr) != 0 && errno != EBUSY) {
      return {{}, std::string("mounting securityfs: ") + std::strerror(errno)};
    }
    f.open(path);
    if (!f) return {{}, std::string("reading ") + path + ": " + std::strerror(errno)};
  }
  std::string list;
  std::getline(f, list);
  return {list, {}};
}

void RequireBpfLsm() {
  static std::once_flag once;
  std::call_once(once, [] {
    LsmList l = ActiveLsms();
    if (!l.error.empty()) Fatalf("BPF LSM check: %s", l.error.c_str());
    std::stringstream in(l.value);
    std::string item;
    while (std::getline(in, item, ',')) {
      if (item == "bpf") return;
    }
    Fatalf("BPF LSM is not active (active LSMs: %s): add bpf to the lsm= kernel boot parameter",
           l.value.c_str());
  });
}

void LinkDestroy::operator()(bpf_link* l) const { bpf_link__destroy(l); }

Result<BpfLink> Attach(const bpfObjects& objects, const ProgramAttach& a) {
  bpf_program* prog = objects.Program(a.program);
  if (!prog) return {nullptr, std::string("no program ") + NameOf(a.program) + " in the probe object"};
  errno = 0;
  bpf_link* l = nullptr;
  switch (a.kind) {
    case AttachKind::Lsm:
      RequireBpfLsm();
      l = bpf_program__attach_lsm(prog);
      break;
    case AttachKind::Tracepoint: {
      auto slash = a.target.find('/');
      std::string group = a.target.substr(0, slash), name = a.target.substr(slash + 1);
      l = bpf_program__attach_tracepoint(prog, group.c_str(), name.c_str());
      break;
    }
    case AttachKind::Kprobe:
      l = bpf_program__attach_kprobe(prog, false, a.target.c_str());
      break;
    case AttachKind::Uprobe: {
      // libbpf's own lookup refuses glibc's versioned duplicates of one
      // function, so the offset is resolved here.
      SymbolOffset sym = FindSymbolOffset(a.target, a.symbol);
      if (!sym.error.empty()) return {nullptr, sym.error};
      LIBBPF_OPTS(bpf_uprobe_opts, opts);
      l = bpf_program__attach_uprobe_opts(prog, -1, a.target.c_str(), sym.value, &opts);
      break;
    }
    case AttachKind::Fentry:
      l = bpf_program__attach_trace(prog);
      break;
  }
  if (!l) return {nullptr, ErrText(errno ? errno : EINVAL)};
  return {BpfLink(l), {}};
}

namespace {

// A list map's slot in listlen.
int ListIndex(MapId m) {
  switch (m) {
    case MapId::protproc: return LIST_PROTPROC;
    case MapId::bpfprog: return LIST_BPFPROG;
    case MapId::procfile: return LIST_PROCFILE;
    case MapId::hotdirs: return LIST_HOTDIRS;
    case MapId::dirsexcluded: return LIST_DIRSEXCLUDED;
    case MapId::filesexcluded: return LIST_FILESEXCLUDED;
    case MapId::dbyes: return LIST_DBYES;
    case MapId::parentsuspect: return LIST_PARENTSUSPECT;
    case MapId::bannedcom: return LIST_BANNEDCOM;
    default: return -1;
  }
}

}  // namespace

Status FillList(const bpfObjects& objects, const ListLoad& list, const ConfigGlobal& cfg) {
  bpf_map* map = objects.Map(list.map);
  if (!map) return {std::string("no map ") + NameOf(list.map)};
  int32_t index = ListIndex(list.map);
  bpf_map* lengths = objects.Map(MapId::listlen);
  if (index < 0 || !lengths) return {std::string("no length slot for map ") + NameOf(list.map)};
  ListEntries entries = EncodeList(list.key, cfg.*list.field, list.width);
  if (!entries.ok()) return {entries.error};
  for (size_t i = 0; i < entries.value.size(); ++i) {
    int32_t key = static_cast<int32_t>(i);
    int err = bpf_map__update_elem(map, &key, sizeof key, entries.value[i].data(), list.width, BPF_ANY);
    if (err) return {ErrText(err)};
  }
  // Which lengths the entries have, as compared (at most NAME_CMP_LEN
  // characters): the programs skip copying a name no entry can match.
  uint32_t nameLengths = LIST_LENGTHS_WRITTEN;
  for (const std::string& e : entries.value) nameLengths |= 1u << strnlen(e.data(), NAME_CMP_LEN);
  bpf_map* lengthMasks = objects.Map(MapId::listnamelens);
  if (!lengthMasks) return {"no map listnamelens"};
  if (int err = bpf_map__update_elem(lengthMasks, &index, sizeof index, &nameLengths, sizeof nameLengths,
                                     BPF_ANY)) {
    return {ErrText(err)};
  }
  // The programs compare only this many slots, so it is written last: until
  // then they see the list as it was.
  uint32_t used = static_cast<uint32_t>(entries.value.size());
  if (int err = bpf_map__update_elem(lengths, &index, sizeof index, &used, sizeof used, BPF_ANY)) {
    return {ErrText(err)};
  }
  return {};
}

Status WriteInt(const bpfObjects& objects, MapId mapId, int value) {
  bpf_map* map = objects.Map(mapId);
  if (!map) return {std::string("no map ") + NameOf(mapId)};
  int32_t key = 0, v = value;
  int err = bpf_map__update_elem(map, &key, sizeof key, &v, sizeof v, BPF_ANY);
  return {err ? ErrText(err) : std::string()};
}

size_t PerfPages(size_t bytes, size_t pageSize) {
  size_t pages = (bytes + pageSize - 1) / pageSize;
  size_t pow2 = 1;
  while (pow2 < pages) pow2 <<= 1;
  return pow2;
}

void RunMonitor(const MonitorSpec& mon, AgentState& state, const ConfigGlobal* config) {
  bpfObjects objects;
  // Attached for the life of the process.
  std::vector<BpfLink> links;
  {
    std::lock_guard lock(LoadLock());
    if (Status st = RaiseMemlockLimit(); !st.ok()) Fatal(st.error);
    LoadOptions opts;
    opts.programs.emplace();
    for (const auto& p : mon.programs) opts.programs->push_back(p.program);
    if (Status st = loadBpfObjects(objects, opts); !st.ok()) {
      Fatal(mon.loadErrorPrefix + st.error);
    }
    for (const auto& p : mon.programs) {
      Result<BpfLink> link = Attach(objects, p);
      if (!link.ok()) {
        const std::string& err = link.error;
        switch (p.kind) {
          case AttachKind::Lsm:
          case AttachKind::Tracepoint:
            Fatal("opening tracepoint: " + err);
          case AttachKind::Kprobe:
            Fatal("opening kprobe: " + err);
          case AttachKind::Uprobe:
            if (::access(p.target.c_str(), R_OK) != 0) Fatal("opening executable: " + err);
            Fatal("creating uretprobe: " + err);
          case AttachKind::Fentry:
            Fatal(err);
        }
      }
      links.push_back(std::move(link.value));
    }
    if (mon.writesOwnpid) {
      if (Status st = WriteInt(objects, MapId::ownpid, static_cast<int>(::getpid())); !st.ok()) {
        Fatal("Error loading map " + st.error);
      }
    }
    if (!mon.lists.empty()) {
      ConfigGlobal read;
      if (!config) read = ReadConfig();
      const ConfigGlobal& cfg = config ? *config : read;
      for (const auto& list : mon.lists) {
        if (Status st = FillList(objects, list, cfg); !st.ok()) {
          Fatal("Error loading map " + st.error);
        }
      }
    }
  }

  // Inline handlers need no workers; an awaited task runs one at a time.
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<ShardedWorkers> sharded;
  try {
    if (mon.handlerKind == HandlerKind::Task) pool = std::make_unique<WorkerPool>(kHandlerWorkers);
    if (mon.handlerKind == HandlerKind::TaskAwaited) pool = std::make_unique<WorkerPool>(1);
    if (mon.handlerKind == HandlerKind::Sharded)
      sharded = std::make_unique<ShardedWorkers>(kHandlerWorkers, kShardQueue);
  } catch (const std::exception& e) {
    Fatal(std::string("starting handler workers: ") + e.what());
  }
  ReaderContext context{&mon, &CountsOf(mon.name), pool.get(), sharded.get()};
  bpf_map* events = objects.Map(mon.eventMap);
  size_t pages = PerfPages(kPerfBufferBytes, static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
  errno = 0;
  perf_buffer* reader = nullptr;
  if (events) {
    reader = mon.batchedWakeups ? NewBatchedReader(bpf_map__fd(events), pages, &context)
                                : perf_buffer__new(bpf_map__fd(events), pages, OnSample, OnLost, &context, nullptr);
  }
  if (!reader) Fatal("creating perf event reader: " + ErrText(errno ? errno : ENOENT));
  // Only now does a sample have somewhere to go: one the probe emits before
  // the reader exists is dropped by the kernel without a count, so the line
  // that says the protection runs waits for it.
  Log(mon.startLine);

  std::thread([&objects, &state] {
    for (;;) {
      int v = state.armed.load() == 1 ? 1 : 0;
      if (Status st = WriteInt(objects, MapId::enabled, v); !st.ok()) {
        Fatal("Error loading map " + st.error);
      }
      std::this_thread::sleep_for(std::chrono::seconds(4));
    }
  }).detach();

  // A batched reader also empties every ring at least once per flush
  // period: a quiet ring below its watermark wakes no one, and a busy one
  // must not keep another's few samples waiting. While no sample comes the
  // period doubles up to kBatchedIdleFlush, so an idle agent is not woken
  // ten times a second for nothing; the first sample read, by a ring's
  // wakeup or by a flush, brings it back.
  auto flushEvery = kBatchedFlush;
  auto lastFlush = std::chrono::steady_clock::now();
  auto seenSoFar = [&context] { return context.counts->received.load() + context.counts->lost.load(); };
  uint64_t seenAtFlush = seenSoFar();
  for (;;) {
    int rc = perf_buffer__poll(reader, mon.batchedWakeups ? static_cast<int>(flushEvery.count()) : -1);
    if (mon.batchedWakeups) {
      if (seenSoFar() != seenAtFlush) flushEvery = kBatchedFlush;
      if (rc >= 0 && std::chrono::steady_clock::now() - lastFlush >= flushEvery) {
        rc = perf_buffer__consume(reader);
        lastFlush = std::chrono::steady_clock::now();
        const uint64_t seen = seenSoFar();
        if (seen == seenAtFlush) flushEvery = std::min(flushEvery * 2, kBatchedIdleFlush);
        seenAtFlush = seen;
      }
    }
    if (rc < 0 && rc != -EINTR && mon.logReadErrors) {
      Logf("reading from perf event reader: %s", ErrText(rc).c_str());
    }
  }
}

}  // namespace dorvane
