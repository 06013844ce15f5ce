#include "store/uplink.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "agent/hmac.h"
#include "agent/counters.h"
#include "agent/log.h"
#include "monitors/probe_object.h"
#include "store/http.h"
#include "store/json_body.h"
#include "store/stop.h"

namespace dorvane {
namespace {

// A column of a select, by the name it carries there, and the row field of
// that name.
template <typename R>
struct Column {
  std::string_view name;
  std::string R::*field;
};

template <typename R>
struct TableSpec {
  const char* table;
  const char* select;
  const char* remove;  // the delete statement, %d standing for the id
  const char* path;    // appended to apiUrl
  std::span<const Column<R>> columns;
  // Fields whose NUL bytes are dropped before sending: the kernel pads
  // process names with NULs, and the console would see them as \u0000.
  std::span<std::string R::*const> cleaned;
  RecordKind kind;  // for the agent's counters
};

constexpr Column<Incident> kIncidentColumns[] = {
    {"time", &Incident::time},
    {"command", &Incident::command},
    {"parcommand", &Incident::parcommand},
    {"pid", &Incident::pid},
    {"parpid", &Incident::parpid},
    {"username", &Incident::username},
    {"integrity", &Incident::integrity},
    {"itext", &Incident::itext},
    {"audit", &Incident::audit},
    {"preload", &Incident::preload},
    {"modulepath", &Incident::modulepath},
    {"modulestring", &Incident::modulestring},
    {"filetouched", &Incident::filetouched},
    {"dirfile", &Incident::dirfile},
    {"libloaded", &Incident::libloaded},
    {"binstring", &Incident::binstring},
};
constexpr std::string Incident::*kIncidentCleaned[] = {
    &Incident::time,        &Incident::command, &Incident::parcommand, &Incident::audit,
    &Incident::filetouched, &Incident::dirfile, &Incident::libloaded,
};

constexpr Column<CommandSQL> kCommandColumns[] = {
    {"time", &CommandSQL::time}, {"command", &CommandSQL::command}, {"parcommand", &CommandSQL::parcommand},
    {"pid", &CommandSQL::pid},   {"parpid", &CommandSQL::parpid},   {"username", &CommandSQL::username},
};
constexpr std::string CommandSQL::*kCommandCleaned[] = {
    &CommandSQL::time,
    &CommandSQL::command,
    &CommandSQL::parcommand,
};

constexpr Column<NetSQL> kConnectionColumns[] = {
    {"time", &NetSQL::time},       {"remoteaddr", &NetSQL::remoteaddr}, {"protocol", &NetSQL::protocol},
    {"command", &NetSQL::command}, {"remoteport", &NetSQL::remoteport},
};
constexpr std::string NetSQL::*kConnectionCleaned[] = {&NetSQL::time, &NetSQL::command};

const TableSpec<Incident> kIncidents{"incidents",          kSelectIncidentRows, kDeleteIncident,
                                     "/sondas/insertinci", kIncidentColumns,    kIncidentCleaned,
                                     kIncidentKind};
const TableSpec<CommandSQL> kCommands{"commands",      kSelectCommandRows,
                                      kDeleteCommand,  "/sondas/insertcommands",
                                      kCommandColumns, kCommandCleaned,
                                      kCommandKind};
const TableSpec<NetSQL> kConnections{"connections",    kSelectConnectionRows, kDeleteConnection,
                                     "/sondas/tcpudp", kConnectionColumns,    kConnectionCleaned,
                                     kConnectionKind};

[[noreturn]] void DbFatal(sqlite3* db) { Fatal(sqlite3_errmsg(db)); }

bool Stopping(const UplinkSettings& s) { return s.stop != nullptr && s.stop->load(std::memory_order_relaxed); }

// For columns 1.. of the prepared select, the row field each one is read
// into, found by the column's name.
template <typename R>
std::vector<std::string R::*> FieldsByPosition(sqlite3_stmt* st, const TableSpec<R>& t) {
  const int n = sqlite3_column_count(st);
  if (n < 1 || std::string_view(sqlite3_column_name(st, 0)) != "id")
    Fatalf("%s: the select does not start with id", t.table);
  std::vector<std::string R::*> fields;
  for (int i = 1; i < n; ++i) {
    const std::string_view name = sqlite3_column_name(st, i);
    auto it =
        std::find_if(t.columns.begin(), t.columns.end(), [&](const Column<R>& c) { return c.name == name; });
    if (it == t.columns.end())
      Fatalf("%s: column %.*s has no row field", t.table, static_cast<int>(name.size()), name.data());
    fields.push_back(it->field);
  }
  return fields;
}

// The current result row. A NULL (only id and time are not COALESCEd) or an
// id that is not an integer cannot be read, which ends the process as every
// other database error of the uplink does.
template <typename R>
R ReadRow(sqlite3* db, sqlite3_stmt* st, const TableSpec<R>& t, const std::vector<std::string R::*>& fields) {
  R row;
  if (sqlite3_column_type(st, 0) != SQLITE_INTEGER) Fatalf("%s: a row's id is not an integer", t.table);
  row.id = sqlite3_column_int64(st, 0);
  for (size_t i = 0; i < fields.size(); ++i) {
    const int col = static_cast<int>(i) + 1;
    if (sqlite3_column_type(st, col) == SQLITE_NULL)
      Fatalf("%s: column %s of row %lld is NULL", t.table, sqlite3_column_name(st, col),
             static_cast<long long>(row.id));
    const unsigned char* p = sqlite3_column_text(st, col);
    if (p == nullptr) DbFatal(db);
    // The length, not the first NUL, ends the text: NUL bytes stay until
    // they are cleaned or escaped.
    row.*fields[i] =
        std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, col)));
  }
  return row;
}

std::string DeleteStatement(const char* remove, int64_t id) {
  std::string sql = remove;
  sql.replace(sql.find("%d"), 2, std::to_string(id));
  return sql;
}

bool AppendHeader(CurlSlist& list, const std::string& header) {
  curl_slist* head = curl_slist_append(list.get(), header.c_str());
  if (head == nullptr) return false;
  (void)list.release();
  list.reset(head);
  return true;
}

struct PostOutcome {
  bool replied = false;  // a status line and the whole header block arrived
  long status = 0;
  bool timedOut = false;   // the post's own time limit ran out before a reply
  bool cancelled = false;  // the process is stopping
  std::string error;       // the HTTP client's text when nothing usable arrived
};

// One POST on the cycle's handle; only the reply's status is taken.
PostOutcome Post(CURL* c, const std::string& url, const std::string& body, const std::string& signature,
                 std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
  PostOutcome out;
  CurlSlist headers;
  // "Expect:" drops curl's 100-continue handshake on large bodies, which a
  // console need not answer and which would stall every big incident.
  if (!AppendHeader(headers, "Content-Type: application/json; charset=UTF-8") ||
      !AppendHeader(headers, "Signature: " + signature) || !AppendHeader(headers, "Expect:")) {
    out.error = "out of memory";
    return out;
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  const Reply reply = Perform(c, ReplyWanted{.headersOnly = true, .limit = limit, .cancel = stop});
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  out.replied = reply.complete;
  out.status = reply.status;
  out.cancelled = reply.cancelled;
  out.error = reply.error;
  out.timedOut = !reply.complete && reply.timedOut;
  return out;
}

enum class TableEnd { Done, DeletionFailed };

template <typename R>
TableEnd ForwardTable(sqlite3* db, CURL* c, const TableSpec<R>& t, const std::string& url,
                      const UplinkSettings& settings, std::chrono::milliseconds base, std::string_view agentname,
                      std::string_view key) {
  std::vector<int64_t> accepted;
  {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, t.select, -1, &raw, nullptr) != SQLITE_OK) DbFatal(db);
    Stmt select(raw);
    const std::vector<std::string R::*> fields = FieldsByPosition(raw, t);
    for (;;) {
      const int rc = sqlite3_step(raw);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) DbFatal(db);
      if (Stopping(settings)) break;
      R row = ReadRow(db, raw, t, fields);
      for (std::string R::*f : t.cleaned) std::erase(row.*f, '\0');
      UuidResult uuid = NewUuid();
      if (!uuid.error.empty()) Fatal(uuid.error);
      const std::string body = Body(ToSON(row, agentname, uuid.uuid));
      const PostOutcome reply =
          Post(c, url, body, HmacHex(key, body), PostLimit(settings, base, body.size()), settings.stop);
      if (!reply.replied) {
        // Stopping: what was accepted so far is still deleted below, and
        // nothing is said about a post the agent broke off itself.
        if (reply.cancelled) break;
        // The line's own text ends in a blank, and one more separates it
        // from the client's error.
        Out(std::string("Connection FAIL ") + " " + reply.error + "\n");
        // A large body that ran out of time says more about the link than
        // about the console: it stays for the next cycle, and the rows
        // behind it get their turn instead of waiting on it forever.
        if (reply.timedOut && body.size() > kLargeBody) continue;
        break;  // the rest of this table waits for the next cycle
      }
      if (reply.status == 201) accepted.push_back(row.id);
    }
  }  // the select is finalized before anything is deleted
  for (int64_t id : accepted) {
    const std::string sql = DeleteStatement(t.remove, id);
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      const std::string text = err != nullptr ? err : sqlite3_errmsg(db);
      sqlite3_free(err);
      Logf("%s: %s\n", QuoteText(text).c_str(), sql.c_str());
      return TableEnd::DeletionFailed;
    }
    CountForwarded(t.kind);
  }
  return TableEnd::Done;
}

}  // namespace

IncidentSON ToSON(const Incident& r, std::string_view agent, std::string_view uuid) {
  return IncidentSON{.agent = std::string(agent),
                     .time = r.time,
                     .command = r.command,
                     .parcommand = r.parcommand,
                     .preload = r.preload,
                     .audit = r.audit,
                     .pid = r.pid,
                     .parpid = r.parpid,
                     .username = r.username,
                     .preloadstring = r.preloadstring,
                     .modulestring = r.modulestring,
                     .auditstring = r.auditstring,
                     .binstring = r.binstring,
                     .integrity = r.integrity,
                     .modulepath = r.modulepath,
                     .filetouched = r.filetouched,
                     .dirfile = r.dirfile,
                     .libloaded = r.libloaded,
                     .name = r.itext,
                     .uuid = std::string(uuid)};
}

CommandSON ToSON(const CommandSQL& r, std::string_view agent, std::string_view uuid) {
  return CommandSON{.agent = std::string(agent),
                    .time = r.time,
                    .command = r.command,
                    .parcommand = r.parcommand,
                    .pid = r.pid,
                    .parpid = r.parpid,
                    .username = r.username,
                    .uuid = std::string(uuid)};
}

NetSON ToSON(const NetSQL& r, std::string_view agent, std::string_view uuid) {
  return NetSON{.agent = std::string(agent),
                .time = r.time,
                .remoteaddr = r.remoteaddr,
                .protocol = r.protocol,
                .remoteport = r.remoteport,
                .command = r.command,
                .uuid = std::string(uuid)};
}

std::string Body(const IncidentSON& r) {
  return JsonBody({
      {"agent", r.agent},
      {"time", r.time},
      {"command", r.command},
      {"parcommand", r.parcommand},
      {"preload", r.preload},
      {"audit", r.audit},
      {"pid", r.pid},
      {"parpid", r.parpid},
      {"username", r.username},
      {"preloadstring", r.preloadstring},
      {"modulestring", r.modulestring},
      {"auditstring", r.auditstring},
      {"binstring", r.binstring},
      {"integrity", r.integrity},
      {"modulepath", r.modulepath},
      {"filetouched", r.filetouched},
      {"dirfile", r.dirfile},
      {"libloaded", r.libloaded},
      {"name", r.name},
      {"uuid", r.uuid},
  });
}

std::string Body(const CommandSON& r) {
  return JsonBody({
      {"agent", r.agent},
      {"time", r.time},
      {"command", r.command},
      {"parcommand", r.parcommand},
      {"pid", r.pid},
      {"parpid", r.parpid},
      {"username", r.username},
      {"uuid", r.uuid},
  });
}

std::string Body(const NetSON& r) {
  return JsonBody({
      {"agent", r.agent},
      {"time", r.time},
      {"remoteaddr", r.remoteaddr},
      {"protocol", r.protocol},
      {"remoteport", r.remoteport},
      {"command", r.command},
      {"uuid", r.uuid},
  });
}

UuidResult NewUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {{}, "uuid: the system's random source failed"};
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return {std::string(out, 36), {}};
}

std::string QuoteText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        out.append("\\x");
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
        ++i;
        continue;
      }
      uint32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      // C1 controls and the line separators would break a log line.
      if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) {
        out.append(Sprintf("\\u%04x", static_cast<unsigned>(cp)));
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (b) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out.append("\\x");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string PostUrl(std::string_view apiUrl, std::string_view path, std::string* error) {
  std::string full = std::string(apiUrl) + std::string(path);
  CurlUrl u(curl_url());
  if (!u) {
    *error = "out of memory";
    return {};
  }
  // Parsed the way the request will parse it: no scheme is guessed, so
  // "console:8080" is refused here rather than sent somewhere unexpected.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, full.c_str(), 0);
  if (rc != CURLUE_OK) {
    *error = curl_url_strerror(rc);
    return {};
  }
  char* scheme = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  if (rc != CURLUE_OK) {
    *error = curl_url_strerror(rc);
    return {};
  }
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") {
    *error = "scheme \"" + s + "\" is neither http nor https";
    return {};
  }
  return full;
}

std::chrono::milliseconds PostLimit(const UplinkSettings& s, std::chrono::milliseconds base, size_t bodyBytes) {
  const size_t rate = s.slowLinkBytesPerSecond == 0 ? 1 : s.slowLinkBytesPerSecond;
  const auto sending = std::chrono::milliseconds(static_cast<long long>(bodyBytes / rate * 1000 + bodyBytes % rate * 1000 / rate));
  return std::max(base, std::min(base + sending, s.maxPostLimit));
}

CycleEnd UplinkCycle(const UplinkSettings& settings, std::string_view apiUrl, std::string_view agentname,
                     std::string_view key) {
  std::string urls[3];
  const char* paths[3] = {kIncidents.path, kCommands.path, kConnections.path};
  for (int i = 0; i < 3; ++i) {
    std::string error;
    urls[i] = PostUrl(apiUrl, paths[i], &error);
    if (urls[i].empty()) {
      // The same address every cycle: one line per cycle says why nothing
      // leaves, and the rows wait for a configuration that works.
      Logf("uplink: console address %s cannot be used (%s); rows kept", QuoteText(apiUrl).c_str(),
           error.c_str());
      return CycleEnd::Completed;
    }
  }

  OpenedDb opened = OpenStoreDb(settings.db);
  if (!opened.db) Fatal(opened.error);
  sqlite3* db = opened.db.get();

  // One handle for the whole cycle, so every post after the first goes over
  // the connection the first one opened.
  CurlEasy c = NewCurl();
  if (!c) {
    Log("uplink: cannot create an HTTP handle; rows kept");
    return CycleEnd::Completed;
  }
  curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
  // The console sees the path exactly as configured, "//" and dot segments
  // included.
  curl_easy_setopt(c.get(), CURLOPT_PATH_AS_IS, 1L);
  // A proxy's "200 Connection established" is not the console's reply.
  curl_easy_setopt(c.get(), CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (ForwardTable(db, c.get(), kIncidents, urls[0], settings, settings.incidentLimit, agentname, key) ==
      TableEnd::DeletionFailed)
    return CycleEnd::DeletionFailed;
  if (Stopping(settings)) return CycleEnd::Completed;
  if (ForwardTable(db, c.get(), kCommands, urls[1], settings, settings.otherLimit, agentname, key) ==
      TableEnd::DeletionFailed)
    return CycleEnd::DeletionFailed;
  if (Stopping(settings)) return CycleEnd::Completed;
  if (ForwardTable(db, c.get(), kConnections, urls[2], settings, settings.otherLimit, agentname, key) ==
      TableEnd::DeletionFailed)
    return CycleEnd::DeletionFailed;
  return CycleEnd::Completed;
}

CycleEnd UplinkTurn(StoreSemaphore& sem, const UplinkSettings& settings, std::string_view apiUrl,
                    std::string_view agentname, std::string_view key, const std::function<void()>& pause) {
  Acquire(sem);
  CycleEnd end = CycleEnd::Completed;
  std::thread cycle([&] {
    end = UplinkCycle(settings, apiUrl, agentname, key);
    // The connection is closed by now; the writer may store while we pause.
    Release(sem);
    if (end == CycleEnd::Completed) pause();
  });
  cycle.join();
  return end;
}

void queryDB(std::string apiUrl, std::string agentname, std::string key) {
  // Maps only: nothing of this copy is attached, so no program needs the
  // verifier. The copy stays loaded for the life of the process.
  static bpfObjects objects;
  const std::string err = loadBpfObjects(objects, LoadOptions{std::vector<std::string>{}});
  if (!err.empty()) Fatalf("loading objects: %s", err.c_str());
  const UplinkSettings settings{.db = {kDatabasePath, kBusyTimeoutMs},
                                .incidentLimit = kIncidentPostLimit,
                                .otherLimit = kOtherPostLimit,
                                .stop = &StoreStopping()};
  for (;;) {
    if (StoreStopping().load()) {
      // The store writer has the database until the process exits.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    UplinkTurn(TheStoreSemaphore(), settings, apiUrl, agentname, key,
               [] { std::this_thread::sleep_for(kUplinkPause); });
  }
}

}  // namespace dorvane
