// The uplink: forwards the rows the store writer filed to the console, one
// signed POST per row, and deletes every row the console accepted. It holds
// the store semaphore only to read a bounded batch and to delete what was
// accepted, never while it waits for the console.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <string_view>

#include "common/records.h"
#include "common/result.h"
#include "store/database.h"
#include "store/semaphore.h"

namespace dorvane {

// Incident posts carry whole executables in base64: 15 s, plus the time the
// body takes on a slow link (PostLimit).
inline constexpr std::chrono::seconds kIncidentPostLimit{15};
// Command and connection posts get the same 15 s: a console that accepts the
// connection and never answers must not hold back the rows behind. These
// bodies are a few hundred bytes, so a limit sized for a megabyte incident
// never cuts off a console that is merely slow.
inline constexpr std::chrono::seconds kOtherPostLimit{15};
// A post's limit grows with its body at this rate, so a large incident on a
// slow link still gets through, up to kMaxPostLimit.
inline constexpr size_t kSlowLinkBytesPerSecond = 256 * 1024;
inline constexpr std::chrono::minutes kMaxPostLimit{5};
// Bodies above this size that run out of time are passed over for the rest
// of the cycle instead of ending the table's turn.
inline constexpr size_t kLargeBody = 1024 * 1024;
// Between two cycles when the console failed; rows that wait are posted
// back to back.
inline constexpr std::chrono::seconds kUplinkPause{5};
// After a cycle that found every table empty, the next one comes when the
// writer has stored something, or after this long at the latest.
inline constexpr std::chrono::seconds kUplinkIdleRecheck{60};
// What one cycle reads of each table at most: this many rows, or rows until
// their fields reach the byte bound (the first row is read whatever its
// size). The writer waits at most for one such read.
inline constexpr size_t kUplinkBatch = 500;
inline constexpr size_t kUplinkBatchBytes = 8 * 1024 * 1024;

// A row as read back from the database.
template <typename M>
struct StoredRow {
  int64_t id = 0;
  std::string time;
  M fields;
};
using Incident = StoredRow<MessageIncident>;
using CommandSQL = StoredRow<MessageCMD>;
using NetSQL = StoredRow<MessageNet>;

// Drops the NUL bytes of the time and of the fields the record's list marks
// DropNul, as they are sent.
template <typename M>
void CleanForSending(StoredRow<M>& r) {
  std::erase(r.time, '\0');
  for (const auto& f : RecordSpec<M>::fields)
    if (f.field != nullptr && f.clean == Clean::DropNul) std::erase(r.fields.*f.field, '\0');
}

// The encoded body of a row, final line feed included: the bytes that are
// signed and sent. Members in the record's order: "agent", "time", the
// fields (those sent empty as ""), "uuid".
std::string Body(const Incident& r, std::string_view agent, std::string_view uuid);
std::string Body(const CommandSQL& r, std::string_view agent, std::string_view uuid);
std::string Body(const NetSQL& r, std::string_view agent, std::string_view uuid);

// A version-4 UUID from the system's cryptographic random source, in its
// canonical lowercase form of 36 characters; an error when that source failed.
using UuidResult = Result<std::string>;
UuidResult NewUuid();

// The text in double quotes with quotation marks, backslashes, control
// characters and bytes of invalid UTF-8 escaped by a backslash (\n, \t, ...,
// \x1b, \u0085), as log lines quote outside text.
std::string QuoteText(std::string_view s);

// The console's URL for one kind of record: apiUrl followed by path as text
// (a path in apiUrl stays in front; a trailing "/" gives "//"); an error when
// no http or https request can be made of it.
Result<std::string> PostUrl(std::string_view apiUrl, std::string_view path);

struct UplinkSettings {
  StoreTarget db;
  std::chrono::milliseconds incidentLimit;  // for a small body; see PostLimit
  std::chrono::milliseconds otherLimit;     // commands and connections, likewise
  size_t slowLinkBytesPerSecond = kSlowLinkBytesPerSecond;
  std::chrono::milliseconds maxPostLimit = kMaxPostLimit;
  // When set and true, the cycle breaks off its post, deletes what was
  // accepted and ends.
  const std::atomic<bool>* stop = nullptr;
  size_t batchRows = kUplinkBatch;
  size_t batchBytes = kUplinkBatchBytes;
};

// Where the next cycle reads each table from (incidents, commands,
// connections): after the last id of a batch that reached its bound, so a
// row that is never accepted (or a large one that never gets through) does
// not keep the rows behind it from their turn; back to the start once a
// batch reached the table's end. A post that got no reply is tried again
// first.
// A row posted but still in the database is posted again under the uuid it
// went with: the console may have stored it without the agent learning so
// (the answer lost, or the row's deletion failed), and the uuid is how it
// tells a repeat from a new record. Connections have nothing else to tell
// them apart.
struct SentUuid {
  std::string uuid;
  size_t fingerprint = 0;  // of the row's contents, so a reused id is not taken for the row
};

struct UplinkCursor {
  int64_t after[3] = {0, 0, 0};
  std::unordered_map<int64_t, SentUuid> sent[3];  // by row id, per table
};

// The time limit of one post: base plus the time the body takes at the slow
// link's rate, never more than maxPostLimit (nor less than base).
std::chrono::milliseconds PostLimit(const UplinkSettings& s, std::chrono::milliseconds base, size_t bodyBytes);

enum class CycleEnd {
  Forwarded,       // rows were read and every post was answered 201: no pause
  Empty,           // nothing to send: the pause, cut short by the next store
  ConsoleFailed,   // a post got no reply or another status, or no request could be made: the pause
  DeletionFailed,  // a deletion failed (the rest of its table was skipped): the pause
};

// One uplink cycle: with sem held, opens a connection and reads a batch of
// each table from cursor; releases sem and posts incidents, commands and
// connections in that order over one kept-alive HTTP connection; acquires
// sem again and deletes the accepted rows in one transaction. Only ids it
// read and the console accepted are deleted, so rows stored while it posted
// stay for the next cycle. Database errors other than a failed deletion end
// the process.
CycleEnd UplinkCycle(StoreSemaphore& sem, const UplinkSettings& settings, UplinkCursor& cursor,
                     std::string_view apiUrl, std::string_view agentname, std::string_view key);

// One turn of the uplink's loop: a cycle, then pause(end) unless the cycle
// forwarded rows and every one was accepted.
CycleEnd UplinkTurn(StoreSemaphore& sem, const UplinkSettings& settings, UplinkCursor& cursor,
                    std::string_view apiUrl, std::string_view agentname, std::string_view key,
                    const std::function<void(CycleEnd)>& pause);

// The uplink on the fixed database, the process's store semaphore, the fixed
// limits and the 5 s pause (after an empty cycle, only until the writer
// stores); once the process is stopping it ends its cycle early, deletes
// what was accepted and asks for the database no more. Never returns.
[[noreturn]] void queryDB(std::string apiUrl, std::string agentname, std::string key);

}  // namespace dorvane
