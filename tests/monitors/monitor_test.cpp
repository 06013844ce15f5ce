// The parts of the monitor skeleton that need no kernel: sample delivery,
// lost-sample reports, record decoding and the perf ring size.
#include "monitors/monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "monitors/events.h"
#include "monitors/probe_object.h"

namespace dorvane {
namespace {

TEST(Decode, ShortSamplesFailAndPaddedOnesDecode) {
  unsigned char raw[64] = {};
  bpfEvent want{};
  std::strcpy(want.commcito, "sshd");
  std::strcpy(want.comm, "bash");
  want.pid = 4242;
  want.ppid = -7;
  std::memcpy(raw, &want, sizeof want);

  bpfEvent got{};
  EXPECT_NE(Decode(raw, sizeof(bpfEvent) - 1, got).error, "");
  EXPECT_EQ(Decode(raw, sizeof raw, got).error, "");  // 12 bytes of perf padding
  EXPECT_EQ(FieldText(got.commcito), "sshd");
  EXPECT_EQ(FieldText(got.comm), "bash");
  EXPECT_EQ(got.pid, 4242);
  EXPECT_EQ(got.ppid, -7);
}

TEST(FieldText, StopsAtTheFirstNulOrTakesTheWholeArray) {
  char a[5] = {'a', 'b', 0, 'c', 0};
  char full[3] = {'x', 'y', 'z'};
  char none[3] = {0, 'q', 0};
  EXPECT_EQ(FieldText(a), "ab");
  EXPECT_EQ(FieldText(full), "xyz");
  EXPECT_EQ(FieldText(none), "");
}

MonitorSpec SpecWith(HandlerKind kind, std::function<void(std::vector<unsigned char>)> h) {
  MonitorSpec s;
  s.name = "test";
  s.recordSize = 8;
  s.handlerKind = kind;
  s.handler = std::move(h);
  return s;
}


struct B2SCase {
  const char* name;
  std::vector<unsigned char> bytes;  // the rest of the 25 bytes is NUL
  std::string want;
};

TEST(B2S, NameFieldsBecomeText) {
  std::string all25;
  for (int i = 0; i < 25; ++i) all25.push_back(static_cast<char>('A' + i));
  const B2SCase cases[] = {
      {"stops at the first NUL", {'a', 'b', 'c', 0, 'd', 'e', 'f'}, "abc"},
      {"skips a leading NUL", {0, 'a', 'b', 'c', 0, 'x'}, "abc"},
      {"two leading NULs give nothing", {0, 0, 'a', 'b', 'c'}, ""},
      {"no NUL gives all 25 bytes",
       std::vector<unsigned char>(all25.begin(), all25.end()),
       all25},
      {"bytes are not changed",
       {0xff, ' ', '\t', 0x80, 'z', ' ', 0},
       std::string("\xff \t\x80z ")},
  };
  for (const auto& c : cases) {
    char field[25] = {};
    std::copy(c.bytes.begin(), c.bytes.end(), field);
    EXPECT_EQ(B2S(field), c.want) << c.name;
  }
}

TEST(List, EncodesEntriesPaddedToTheMapWidth) {
  ListEntries two = EncodeList("protproc", "sshd,cron", 15);
  ASSERT_EQ(two.error, "");
  ASSERT_EQ(two.value.size(), 2u);
  EXPECT_EQ(two.value[0], std::string("sshd") + std::string(11, '\0'));
  EXPECT_EQ(two.value[1], std::string("cron") + std::string(11, '\0'));

  ListEntries exact = EncodeList("protproc", "abcdefghijklmno", 15);
  ASSERT_EQ(exact.error, "");
  EXPECT_EQ(exact.value, std::vector<std::string>{"abcdefghijklmno"});

  ListEntries empty = EncodeList("protproc", "", 15);
  ASSERT_EQ(empty.error, "");
  EXPECT_EQ(empty.value, std::vector<std::string>{std::string(15, '\0')});
}

TEST(List, AnEntryLongerThanTheWidthIsRefusedByName) {
  ListEntries r = EncodeList("bannedcom", "nc,twenty-five-bytes-long!!!", 24);
  EXPECT_TRUE(r.value.empty());
  EXPECT_NE(r.error.find("bannedcom"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("\"twenty-five-bytes-long!!!\""), std::string::npos) << r.error;
}

TEST(DeliverSample, HandlerKindsAndDecodeErrors) {
  unsigned char raw[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9};
  std::vector<unsigned char> seen;
  std::thread::id where;
  auto handler = [&](std::vector<unsigned char> b) {
    seen = b;
    where = std::this_thread::get_id();
  };

  WorkerPool pool(2);
  MonitorSpec inl = SpecWith(HandlerKind::Inline, handler);
  DeliverSample(inl, &pool, raw, sizeof raw);
  EXPECT_EQ(seen, (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8}));  // trailing bytes cut
  EXPECT_EQ(where, std::this_thread::get_id());

  seen.clear();
  MonitorSpec awaited = SpecWith(HandlerKind::TaskAwaited, handler);
  DeliverSample(awaited, &pool, raw, sizeof raw);
  EXPECT_EQ(seen.size(), 8u);  // done before DeliverSample returned
  EXPECT_NE(where, std::this_thread::get_id());

  std::atomic<int> calls{0};
  MonitorSpec task = SpecWith(HandlerKind::Task, [&](std::vector<unsigned char> b) {
    EXPECT_EQ(b.size(), 8u);
    ++calls;
  });
  DeliverSample(task, &pool, raw, sizeof raw);
  for (int i = 0; i < 200 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(calls.load(), 1);

  // A short sample never reaches the handler; it is logged only if asked.
  seen.clear();
  testing::internal::CaptureStderr();
  DeliverSample(inl, nullptr, raw, 7);
  inl.logDecodeErrors = true;
  DeliverSample(inl, nullptr, raw, 7);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(seen.empty());
  EXPECT_NE(log.find("parsing perf event: sample of 7 bytes is shorter than the 8-byte record"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("parsing perf event"), log.rfind("parsing perf event")) << "logged twice";
}

// More tasks than workers all run, on no more threads than the pool has;
// the producer waits while every worker is busy instead of queueing without
// bound; a task that throws costs one log line and the pool goes on.
TEST(WorkerPool, BoundedAndSurvivesThrowingTasks) {
  constexpr size_t kWorkers = 3;
  constexpr int kTasks = 40;
  std::mutex m;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0}, most{0}, done{0};
  {
    WorkerPool pool(kWorkers);
    for (int i = 0; i < kTasks; ++i) {
      Submit(pool, [&] {
        int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        {
          std::lock_guard lock(m);
          threads.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
        ++done;
      });
    }
  }  // the pool's end waits for what was submitted
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_LE(most.load(), static_cast<int>(kWorkers));
  EXPECT_LE(threads.size(), kWorkers);

  // Every worker held by a task that waits for the gate: Submit must block.
  WorkerPool pool(2);
  std::mutex gateM;
  std::condition_variable gateCv;
  bool open = false;
  auto blocker = [&] {
    std::unique_lock lock(gateM);
    gateCv.wait(lock, [&] { return open; });
  };
  Submit(pool, blocker);
  Submit(pool, blocker);
  std::atomic<bool> thirdIn{false};
  std::thread producer([&] {
    Submit(pool, [] {});
    thirdIn = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(thirdIn.load()) << "Submit returned while every worker was busy";
  {
    std::lock_guard lock(gateM);
    open = true;
  }
  gateCv.notify_all();
  producer.join();
  EXPECT_TRUE(thirdIn.load());

  // Throwing tasks of both kinds, then work that must still get done.
  // A pool of its own, ended before reading the log: its destructor runs
  // every task to the end, so no log line can still be on its way.
  testing::internal::CaptureStderr();
  std::atomic<int> after{0};
  {
    WorkerPool throwing(2);
    Submit(throwing, [] { throw std::runtime_error("boom"); });
    Submit(throwing, [] { throw 7; });
    for (int i = 0; i < 10; ++i) Submit(throwing, [&] { ++after; });
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(after.load(), 10);
  EXPECT_NE(log.find("event handler failed: boom\n"), std::string::npos) << log;
  EXPECT_NE(log.find("event handler failed: unknown exception\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// A handler that throws, of every kind, is logged under the monitor's name
// and the next sample is handled as usual.
TEST(DeliverSample, ThrowingHandlersAreLoggedAndDeliveryGoesOn) {
  unsigned char raw[8] = {};
  WorkerPool pool(kHandlerWorkers);
  for (HandlerKind kind : {HandlerKind::Inline, HandlerKind::Task, HandlerKind::TaskAwaited}) {
    std::atomic<int> calls{0};
    MonitorSpec s = SpecWith(kind, [&](std::vector<unsigned char>) {
      if (++calls == 1) throw std::bad_alloc();
    });
    s.name = "DontMOUNT";
    testing::internal::CaptureStderr();
    DeliverSample(s, &pool, raw, sizeof raw);
    DeliverSample(s, &pool, raw, sizeof raw);
    for (int i = 0; i < 400 && calls.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls.load(), 2) << static_cast<int>(kind);
    EXPECT_NE(log.find("DontMOUNT: event handler failed: std::bad_alloc\n"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
}

// Samples of one key run in the order given on one worker, other keys run
// meanwhile, and a submit returns at once while the key's queue has room.
TEST(ShardedWorkers, OrderPerKeyAndABoundedQueue) {
  std::mutex m;
  std::map<uint32_t, std::vector<int>> seen;
  std::map<uint32_t, std::set<std::thread::id>> threads;
  {
    ShardedWorkers w(4, 64);
    for (int i = 0; i < 400; ++i) {
      uint32_t key = static_cast<uint32_t>(i % 7) * 4 + 1;  // keys 4 apart share a worker
      SubmitKeyed(w, key, [&, key, i] {
        std::lock_guard lock(m);
        seen[key].push_back(i);
        threads[key].insert(std::this_thread::get_id());
      });
    }
  }
  ASSERT_EQ(seen.size(), 7u);
  for (auto& [key, order] : seen) {
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << key;
    EXPECT_EQ(threads[key].size(), 1u) << key;
  }

  // A blocked worker: its queue fills to the bound, then the submitter
  // waits; another key's worker is not held up.
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> ran{0}, other{0};
  ShardedWorkers w(2, 3);
  SubmitKeyed(w, 0, [&] { std::lock_guard g(gate); ++ran; });
  while (true) {  // the first task is taken, so the queue is empty again
    std::lock_guard lock(w.shards[0]->m);
    if (w.shards[0]->queued.empty()) break;
  }
  for (int i = 0; i < 3; ++i) SubmitKeyed(w, 2, [&] { ++ran; });
  std::atomic<bool> fourth{false};
  std::thread t([&] {
    SubmitKeyed(w, 4, [&] { ++ran; });
    fourth = true;
  });
  SubmitKeyed(w, 1, [&] { ++other; });
  for (int i = 0; i < 200 && other == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(other, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fourth);
  hold.unlock();
  t.join();
  EXPECT_TRUE(fourth);
}

TEST(DeliverSample, ShardedMonitorsGetTheWholeSampleOnTheirKeysWorker) {
  std::mutex m;
  std::vector<std::vector<unsigned char>> got;
  MonitorSpec s = SpecWith(HandlerKind::Sharded, [&](std::vector<unsigned char> b) {
    std::lock_guard lock(m);
    got.push_back(std::move(b));
  });
  s.variableRecords = true;
  s.shardKey = [](const unsigned char* d, size_t) { return static_cast<uint32_t>(d[0]); };
  unsigned char raw[20] = {3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  {
    ShardedWorkers w(2, 8);
    DeliverSample(s, nullptr, raw, sizeof raw, &w);
    DeliverSample(s, nullptr, raw, 7, &w);  // shorter than the record: dropped
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::vector<unsigned char>(raw, raw + sizeof raw));
}

TEST(ReportLost, LoggedUnderTheTagOrNotAtAll) {
  MonitorSpec quiet = SpecWith(HandlerKind::Inline, [](auto) {});
  MonitorSpec bpf = quiet;
  bpf.lostTag = "bpf";
  testing::internal::CaptureStderr();
  ReportLost(quiet, 3);
  ReportLost(bpf, 17);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("(none)"), std::string::npos);
  EXPECT_NE(log.find("perf event ring buffer full (bpf), dropped 17 samples\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST(PerfPages, RoundedUpToAPowerOfTwo) {
  EXPECT_EQ(PerfPages(73728, 4096), 32u);  // 18 pages asked
  EXPECT_EQ(PerfPages(4096, 4096), 1u);
  EXPECT_EQ(PerfPages(4097, 4096), 2u);
  EXPECT_EQ(PerfPages(73728, 65536), 2u);
}

}  // namespace
}  // namespace dorvane
