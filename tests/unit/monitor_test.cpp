// The parts of the monitor skeleton that need no kernel: sample delivery,
// lost-sample reports, record decoding and the perf ring size.
#include "monitors/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

  MonitorSpec inl = SpecWith(HandlerKind::Inline, handler);
  DeliverSample(inl, raw, sizeof raw);
  EXPECT_EQ(seen, (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8}));  // trailing bytes cut
  EXPECT_EQ(where, std::this_thread::get_id());

  seen.clear();
  MonitorSpec awaited = SpecWith(HandlerKind::TaskAwaited, handler);
  DeliverSample(awaited, raw, sizeof raw);
  EXPECT_EQ(seen.size(), 8u);  // done before DeliverSample returned
  EXPECT_NE(where, std::this_thread::get_id());

  std::atomic<int> calls{0};
  MonitorSpec task = SpecWith(HandlerKind::Task, [&](std::vector<unsigned char> b) {
    EXPECT_EQ(b.size(), 8u);
    ++calls;
  });
  DeliverSample(task, raw, sizeof raw);
  for (int i = 0; i < 200 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(calls.load(), 1);

  // A short sample never reaches the handler; it is logged only if asked.
  seen.clear();
  testing::internal::CaptureStderr();
  DeliverSample(inl, raw, 7);
  inl.logDecodeErrors = true;
  DeliverSample(inl, raw, 7);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(seen.empty());
  EXPECT_NE(log.find("parsing perf event: sample of 7 bytes is shorter than the 8-byte record"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("parsing perf event"), log.rfind("parsing perf event")) << "logged twice";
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
