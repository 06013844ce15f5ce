// The exec monitor: every program start is investigated and filed as a
// command record or an incident; execs the kernel killed are filed directly.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "monitors/state.h"
#include "investigate/exec_investigation.h"
#include "monitors/events.h"
#include "monitors/monitor.h"
#include "store/queues.h"

namespace dorvane {

void ExecInv(AgentState& state);

// The monitor's set-up and reading, without its handler. With memfd on,
// trace_memfd takes the place of bpf_prog.
MonitorSpec ExecMonitorSpec(const ConfigGlobal& cfg);

// The lists the monitor keeps for itself from its one configuration reading.
struct ExecLists {
  std::vector<std::string> parentsuspect;
  std::vector<std::string> excluded;  // ecludedbins
  std::string noscript;
  std::string docker;
};
ExecLists ExecListsFrom(const ConfigGlobal& cfg);

// What one event files: nothing, an incident or a command record.
using ExecMessage = std::variant<std::monostate, MessageIncident, MessageCMD>;

// The command text of an investigated process: exe, a tab, "[", cmdline, "]".
std::string CommandText(const ProcInfo& p);

// Events filed without an investigation: a suspect parent's exec (wich 1)
// and a banned program (wich 4). Any other wich files nothing here.
ExecMessage KernelActionMessage(const bpfEventexec& ev, const ExecLists& lists);

// A program start (wich 2, or 3 for a memory file) after its investigation.
ExecMessage InvestigatedMessage(const Result<ProcInfo>& r, const ExecLists& lists);

// One event, start to end: investigates when it must, then sends what the
// event files.
void HandleExecEvent(const bpfEventexec& ev, const ExecLists& lists, const ExecContext& ctx,
                     MessageQueues& queues);

// The entries of an environment block ("NAME=value" separated by NULs);
// a last entry without its NUL was cut and is left out.
std::vector<std::string> EnvironmentEntries(std::string_view env);

// The facts of a program start from its record (sample: the record's bytes,
// at least EXECREC_HEAD_SIZE of them). What the record could not hold whole
// (an argument list or environment past its bounds) is read from /proc
// while the process lives; so is the resolved executable path, while the
// process still runs the recorded file, else the path the exec opened.
// Fails when process 1's root cannot be examined.
Result<ExecFacts> ExecFactsFromRecord(const unsigned char* sample, size_t size);

// The judgement of a program start from its record, and its message.
ExecMessage RecordedStartMessage(const unsigned char* sample, size_t size, const ExecLists& lists,
                                 const ExecContext& ctx);

// One sample of the monitor's perf map, whichever record it holds.
void HandleExecSample(const unsigned char* sample, size_t size, const ExecLists& lists, const ExecContext& ctx,
                      MessageQueues& queues);

// Samples of one process go to one worker, so its messages keep their order.
uint32_t ExecSampleShard(const unsigned char* sample, size_t size);

}  // namespace dorvane
