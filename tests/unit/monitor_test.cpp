// The parts of the monitor skeleton that need no kernel: sample delivery,
// lost-sample reports, record decoding and the perf ring size.
#include "monitors/monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "monitors/events.h"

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
  EXPECT_NE(Decode(raw, sizeof(bpfEvent) - 1, got), "");
  EXPECT_EQ(Decode(raw, sizeof raw, got), "");  // 12 bytes of perf padding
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
