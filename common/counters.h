// The agent's own account of its pipeline: samples each monitor received and
// the kernel dropped, and messages queued, stored and forwarded per kind.
// Counted where each happens, and logged as one line every minute and when
// the agent ends, so an operator can tell a quiet host from a lossy one and
// see that a dropped sample was never silent.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace dorvane {

// Indexes follow the alternatives of Message: incident, command, connection.
enum RecordKind { kIncidentKind = 0, kCommandKind = 1, kConnectionKind = 2 };

struct MonitorCounts {
  std::atomic<uint64_t> received{0};  // samples read from the ring, short ones too
  std::atomic<uint64_t> lost{0};      // samples the kernel dropped on a full ring
};

// The counts of the monitor of that name, made on first use; the reference
// stays valid for the life of the process.
MonitorCounts& CountsOf(const std::string& monitor);

void CountQueued(RecordKind kind);
void CountStored(RecordKind kind);
void CountForwarded(RecordKind kind);

// "counters: ExecInv received=N lost=N, TCPUDPLog received=N lost=N;
//  queued incidents=N commands=N connections=N; stored ...; forwarded ..."
// (one line), monitors in the order they set themselves up ("none" before
// the first).
std::string CountersLine();

// Logs CountersLine() when at least `everySeconds` have passed since the last
// time it did; the first call only starts the clock.
void LogCountersIfDue(int everySeconds);

}  // namespace dorvane
