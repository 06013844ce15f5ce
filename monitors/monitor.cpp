#include "monitors/monitor.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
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

#include "agent/counters.h"
#include "agent/log.h"
#include "monitors/elf_symbol.h"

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
};

void OnSample(void* ctx, int /*cpu*/, void* data, __u32 size) {
  auto* rc = static_cast<ReaderContext*>(ctx);
  rc->counts->received.fetch_add(1, std::memory_order_relaxed);
  // libbpf calls this from C: nothing may escape it.
  RunGuarded(rc->mon->name, [&] { DeliverSample(*rc->mon, rc->pool, data, size); });
}

void OnLost(void* ctx, int /*cpu*/, __u64 count) {
  auto* rc = static_cast<ReaderContext*>(ctx);
  // Counted even where the monitor logs no line of its own, so the counters
  // line shows every loss.
  rc->counts->lost.fetch_add(count, std::memory_order_relaxed);
  ReportLost(*rc->mon, count);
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

}  // namespace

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

void DeliverSample(const MonitorSpec& mon, WorkerPool* pool, const void* data, size_t size) {
  if (size < mon.recordSize) {
    if (mon.logDecodeErrors) {
      Logf("parsing perf event: sample of %zu bytes is shorter than the %zu-byte record", size,
           mon.recordSize);
    }
    return;
  }
  auto* bytes = static_cast<const unsigned char*>(data);
  auto copy = std::make_shared<std::vector<unsigned char>>(bytes, bytes + mon.recordSize);
  auto run = [&mon, copy] { RunGuarded(mon.name, [&] { mon.handler(std::move(*copy)); }); };
  if (!pool || mon.handlerKind == HandlerKind::Inline) {
    run();
    return;
  }
  switch (mon.handlerKind) {
    case HandlerKind::Inline:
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

std::string RaiseMemlockLimit() {
  struct rlimit r = {RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_MEMLOCK, &r) != 0) {
    return std::string("failed to set MEMLOCK rlimit: ") + std::strerror(errno);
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
    std::stringstream in(l.list);
    std::string item;
    while (std::getline(in, item, ',')) {
      if (item == "bpf") return;
    }
    Fatalf("BPF LSM is not active (active LSMs: %s): add bpf to the lsm= kernel boot parameter",
           l.list.c_str());
  });
}

std::string Attach(const bpfObjects& objects, const ProgramAttach& a, bpf_link** link) {
  bpf_program* prog = objects.Program(a.program.c_str());
  if (!prog) return "no program " + a.program + " in the probe object";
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
      if (!sym.error.empty()) return sym.error;
      LIBBPF_OPTS(bpf_uprobe_opts, opts);
      l = bpf_program__attach_uprobe_opts(prog, -1, a.target.c_str(), sym.offset, &opts);
      break;
    }
    case AttachKind::Fentry:
      l = bpf_program__attach_trace(prog);
      break;
  }
  if (!l) return ErrText(errno ? errno : EINVAL);
  *link = l;
  return {};
}

std::string FillList(const bpfObjects& objects, const ListLoad& list, const ConfigGlobal& cfg) {
  bpf_map* map = objects.Map(list.map);
  if (!map) return std::string("no map ") + list.map;
  ListEntries entries = EncodeList(list.key, cfg.*list.field, list.width);
  if (!entries.error.empty()) return entries.error;
  for (size_t i = 0; i < entries.values.size(); ++i) {
    int32_t key = static_cast<int32_t>(i);
    int err = bpf_map__update_elem(map, &key, sizeof key, entries.values[i].data(), list.width, BPF_ANY);
    if (err) return ErrText(err);
  }
  return {};
}

std::string WriteInt(const bpfObjects& objects, const char* mapName, int value) {
  bpf_map* map = objects.Map(mapName);
  if (!map) return std::string("no map ") + mapName;
  int32_t key = 0, v = value;
  int err = bpf_map__update_elem(map, &key, sizeof key, &v, sizeof v, BPF_ANY);
  return err ? ErrText(err) : std::string();
}

size_t PerfPages(size_t bytes, size_t pageSize) {
  size_t pages = (bytes + pageSize - 1) / pageSize;
  size_t pow2 = 1;
  while (pow2 < pages) pow2 <<= 1;
  return pow2;
}

void RunMonitor(const MonitorSpec& mon, AgentState& state, const ConfigGlobal* config) {
  bpfObjects objects;
  std::vector<bpf_link*> links;
  {
    std::lock_guard lock(LoadLock());
    if (std::string err = RaiseMemlockLimit(); !err.empty()) Fatal(err);
    LoadOptions opts;
    opts.programs.emplace();
    for (const auto& p : mon.programs) opts.programs->push_back(p.program);
    if (std::string err = loadBpfObjects(objects, opts); !err.empty()) {
      Fatal(mon.loadErrorPrefix + err);
    }
    for (const auto& p : mon.programs) {
      bpf_link* link = nullptr;
      std::string err = Attach(objects, p, &link);
      if (!err.empty()) {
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
      links.push_back(link);
    }
    if (mon.writesOwnpid) {
      if (std::string err = WriteInt(objects, "ownpid", static_cast<int>(::getpid())); !err.empty()) {
        Fatal("Error loading map " + err);
      }
    }
    if (!mon.lists.empty()) {
      ConfigGlobal read;
      if (!config) read = ReadConfig();
      const ConfigGlobal& cfg = config ? *config : read;
      for (const auto& list : mon.lists) {
        if (std::string err = FillList(objects, list, cfg); !err.empty()) {
          Fatal("Error loading map " + err);
        }
      }
    }
    Log(mon.startLine);
  }

  // Inline handlers need no workers; an awaited task runs one at a time.
  std::unique_ptr<WorkerPool> pool;
  try {
    if (mon.handlerKind == HandlerKind::Task) pool = std::make_unique<WorkerPool>(kHandlerWorkers);
    if (mon.handlerKind == HandlerKind::TaskAwaited) pool = std::make_unique<WorkerPool>(1);
  } catch (const std::exception& e) {
    Fatal(std::string("starting handler workers: ") + e.what());
  }
  ReaderContext context{&mon, &CountsOf(mon.name), pool.get()};
  bpf_map* events = objects.Map(mon.eventMap.c_str());
  size_t pages = PerfPages(kPerfBufferBytes, static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
  errno = 0;
  perf_buffer* reader = events ? perf_buffer__new(bpf_map__fd(events), pages, OnSample, OnLost, &context, nullptr)
                               : nullptr;
  if (!reader) Fatal("creating perf event reader: " + ErrText(errno ? errno : ENOENT));

  std::thread([&objects, &state] {
    for (;;) {
      int v = state.armed.load() == 1 ? 1 : 0;
      if (std::string err = WriteInt(objects, "enabled", v); !err.empty()) {
        Fatal("Error loading map " + err);
      }
      std::this_thread::sleep_for(std::chrono::seconds(4));
    }
  }).detach();

  for (;;) {
    int rc = perf_buffer__poll(reader, -1);
    if (rc < 0 && rc != -EINTR && mon.logReadErrors) {
      Logf("reading from perf event reader: %s", ErrText(rc).c_str());
    }
  }
}

}  // namespace dorvane
