// The uplink: forwards the rows the store writer filed to the console, one
// signed POST per row, and deletes every row the console accepted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "store/database.h"
#include "store/semaphore.h"

namespace dorvane {

// Incident posts carry whole executables in base64: 15 s, plus the time the
// body takes on a slow link (PostLimit).
inline constexpr std::chrono::seconds kIncidentPostLimit{15};
// Command and connection posts get the same 15 s. The uplink holds the store
// semaphore through every wait for the console, and with it the store writer
// and so, once the queues fill, every monitor; a console that accepts the
// connection and never answers must not hold them forever. These bodies are
// a few hundred bytes, so a limit sized for a megabyte incident never cuts
// off a console that is merely slow.
inline constexpr std::chrono::seconds kOtherPostLimit{15};
// A post's limit grows with its body at this rate, so a large incident on a
// slow link still gets through, up to kMaxPostLimit.
inline constexpr size_t kSlowLinkBytesPerSecond = 256 * 1024;
inline constexpr std::chrono::minutes kMaxPostLimit{5};
// Bodies above this size that run out of time are passed over for the rest
// of the cycle instead of ending the table's turn.
inline constexpr size_t kLargeBody = 1024 * 1024;
// Between two cycles, after the semaphore is released.
inline constexpr std::chrono::seconds kUplinkPause{5};

inline constexpr const char* kSelectIncidentRows =
    "select id, time, COALESCE(command, '') as command, COALESCE(parcommand, '') as parcommand, "
    "COALESCE(pid, '') as pid, COALESCE(parpid, '') as parpid, COALESCE(username, '') as username, "
    "COALESCE(integrity, '') as integrity, COALESCE(itext, '') as itext, COALESCE(audit, '') as audit, "
    "COALESCE(preload, '') as preload, COALESCE(modulepath, '') as modulepath, "
    "COALESCE(modulestring, '') as modulestring, COALESCE(filetouched, '') as filetouched, "
    "COALESCE(dirfile, '') as dirfile, COALESCE(libloaded, '') as libloaded, "
    "COALESCE(binstring, '') as binstring from incidents";
inline constexpr const char* kDeleteIncident = "DELETE FROM incidents WHERE id = %d";
inline constexpr const char* kSelectCommandRows =
    "select id, time, COALESCE(command, '') as command, COALESCE(parcommand, '') as parcommand, "
    "COALESCE(pid, '') as pid, COALESCE(parpid, '') as parpid, COALESCE(username, '') as username "
    "from commands";
inline constexpr const char* kDeleteCommand = "DELETE FROM commands WHERE id = %d";
inline constexpr const char* kSelectConnectionRows =
    "select id, time, COALESCE(remoteaddr, '') as remoteaddr, COALESCE(protocol, '') as protocol, "
    "COALESCE(command, '') as command, COALESCE(remoteport, '') as remoteport from connections";
inline constexpr const char* kDeleteConnection = "DELETE FROM connections WHERE id = %d";

// Rows as read back from the database.
struct Incident {
  int64_t id = 0;
  std::string time, command, parcommand, preload, audit, pid, parpid, username;
  std::string preloadstring;  // never read from the database: always empty
  std::string modulestring;
  std::string auditstring;  // never read from the database: always empty
  std::string binstring, integrity, modulepath, filetouched, dirfile, libloaded, itext;
};
struct CommandSQL {
  int64_t id = 0;
  std::string time, command, parcommand, pid, parpid, username;
};
struct NetSQL {
  int64_t id = 0;
  std::string time, remoteaddr, protocol, command, remoteport;
};

// The records posted, members in the order they are sent.
struct IncidentSON {
  std::string agent, time, command, parcommand, preload, audit, pid, parpid, username, preloadstring,
      modulestring, auditstring, binstring, integrity, modulepath, filetouched, dirfile, libloaded, name,
      uuid;
};
struct CommandSON {
  std::string agent, time, command, parcommand, pid, parpid, username, uuid;
};
struct NetSON {
  std::string agent, time, remoteaddr, protocol, remoteport, command, uuid;
};

IncidentSON ToSON(const Incident& r, std::string_view agent, std::string_view uuid);
CommandSON ToSON(const CommandSQL& r, std::string_view agent, std::string_view uuid);
NetSON ToSON(const NetSQL& r, std::string_view agent, std::string_view uuid);

// The encoded body, final line feed included: the bytes that are signed and
// sent.
std::string Body(const IncidentSON& r);
std::string Body(const CommandSON& r);
std::string Body(const NetSON& r);

struct UuidResult {
  std::string uuid;   // canonical lowercase form, 36 characters
  std::string error;  // set when the random source failed
};
// A version-4 UUID from the system's cryptographic random source.
UuidResult NewUuid();

// The text in double quotes with quotation marks, backslashes, control
// characters and bytes of invalid UTF-8 escaped by a backslash (\n, \t, ...,
// \x1b, \u0085), as log lines quote outside text.
std::string QuoteText(std::string_view s);

// The console's URL for one kind of record: apiUrl followed by path as text
// (a path in apiUrl stays in front; a trailing "/" gives "//"). Empty when no
// http or https request can be made of it, with the reason in *error.
std::string PostUrl(std::string_view apiUrl, std::string_view path, std::string* error);

struct UplinkSettings {
  StoreTarget db;
  std::chrono::milliseconds incidentLimit;  // for a small body; see PostLimit
  std::chrono::milliseconds otherLimit;     // commands and connections, likewise
  size_t slowLinkBytesPerSecond = kSlowLinkBytesPerSecond;
  std::chrono::milliseconds maxPostLimit = kMaxPostLimit;
  // When set and true, the cycle breaks off its post, deletes what was
  // accepted and ends.
  const std::atomic<bool>* stop = nullptr;
};

// The time limit of one post: base plus the time the body takes at the slow
// link's rate, never more than maxPostLimit (nor less than base).
std::chrono::milliseconds PostLimit(const UplinkSettings& s, std::chrono::milliseconds base, size_t bodyBytes);

enum class CycleEnd {
  Completed,       // every table tried; the pause follows
  DeletionFailed,  // ended at a failed deletion; no pause follows
};

// One uplink cycle without the semaphore: opens a new connection, forwards
// incidents, commands and connections in that order over one kept-alive
// HTTP connection, deletes the rows the console accepted, closes. Database
// errors other than a failed deletion end the process.
CycleEnd UplinkCycle(const UplinkSettings& settings, std::string_view apiUrl, std::string_view agentname,
                     std::string_view key);

// One turn of the uplink's loop: acquires sem, runs a cycle on a task of its
// own, which releases sem at its end and then, unless a deletion failed,
// calls pause; waits for that task.
CycleEnd UplinkTurn(StoreSemaphore& sem, const UplinkSettings& settings, std::string_view apiUrl,
                    std::string_view agentname, std::string_view key, const std::function<void()>& pause);

// The uplink on the fixed database, the process's store semaphore, the fixed
// limits and the 5 s pause; once the process is stopping it ends its cycle
// early and asks for the database no more. Loads its own copy of the probe object once
// (maps only) and ends the process when that fails. Never returns.
[[noreturn]] void queryDB(std::string apiUrl, std::string agentname, std::string key);

}  // namespace dorvane
