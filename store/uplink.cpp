#include "store/uplink.h"

#include <sys/random.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "common/counters.h"
#include "common/hex.h"
#include "common/hmac.h"
#include "common/log.h"
#include "store/http.h"
#include "store/json_body.h"
#include "store/record_sql.h"
#include "store/stop.h"

namespace dorvane {
namespace {

[[noreturn]] void DbFatal(sqlite3* db) { Fatal(sqlite3_errmsg(db)); }

bool Stopping(const UplinkSettings& s) { return s.stop != nullptr && s.stop->load(std::memory_order_relaxed); }

// The current result row of the select made from the record's list: id,
// time, then the stored fields in the list's order. A NULL (only id and time
// are not COALESCEd) or an id that is not an integer cannot be read, which
// ends the process as every other database error of the uplink does.
template <typename M>
StoredRow<M> ReadRow(sqlite3* db, sqlite3_stmt* st) {
  const std::string_view table = RecordSpec<M>::table;
  StoredRow<M> row;
  if (sqlite3_column_type(st, 0) != SQLITE_INTEGER)
    Fatalf("%.*s: a row's id is not an integer", static_cast<int>(table.size()), table.data());
  row.id = sqlite3_column_int64(st, 0);
  auto text = [&](int col, std::string& out) {
    if (sqlite3_column_type(st, col) == SQLITE_NULL)
      Fatalf("%.*s: column %s of row %lld is NULL", static_cast<int>(table.size()), table.data(),
             sqlite3_column_name(st, col), static_cast<long long>(row.id));
    const unsigned char* p = sqlite3_column_text(st, col);
    if (p == nullptr) DbFatal(db);
    // The length, not the first NUL, ends the text: NUL bytes stay until
    // they are cleaned or escaped.
    out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, col)));
  };
  text(1, row.time);
  int col = 2;
  for (const auto& f : RecordSpec<M>::fields)
    if (f.field != nullptr) text(col++, row.fields.*f.field);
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

// One table's share of a cycle: the rows read, then what became of them.
template <typename M>
struct TableBatch {
  std::vector<StoredRow<M>> rows;
  bool full = false;  // a bound was reached: more rows may follow the last
  std::vector<int64_t> accepted;
  bool failed = false;  // a post got no reply or another status than 201
};

template <typename M>
size_t RowBytes(const StoredRow<M>& r) {
  size_t n = r.time.size();
  for (const auto& f : RecordSpec<M>::fields)
    if (f.field != nullptr) n += (r.fields.*f.field).size();
  return n;
}

// The rows after `after`, in id order, up to the settings' bounds.
template <typename M>
TableBatch<M> ReadBatchAfter(sqlite3* db, int64_t after, const UplinkSettings& settings) {
  TableBatch<M> batch;
  const size_t maxRows = std::max<size_t>(settings.batchRows, 1);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, kSelectBatchText<M>.c_str(), -1, &raw, nullptr) != SQLITE_OK) DbFatal(db);
  Stmt select(raw);
  if (sqlite3_bind_int64(raw, 1, after) != SQLITE_OK ||
      sqlite3_bind_int64(raw, 2, static_cast<sqlite3_int64>(maxRows)) != SQLITE_OK)
    DbFatal(db);
  size_t bytes = 0;
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) DbFatal(db);
    batch.rows.push_back(ReadRow<M>(db, raw));
    bytes += RowBytes(batch.rows.back());
    if (batch.rows.size() == maxRows || bytes >= settings.batchBytes) {
      batch.full = true;
      break;
    }
  }
  return batch;
}

// As ReadBatchAfter, from the table's start when nothing follows `after`:
// a row stored since may have an id below it (ids are the largest plus
// one, and the largest may have been deleted).
template <typename M>
TableBatch<M> ReadBatch(sqlite3* db, int64_t after, const UplinkSettings& settings) {
  TableBatch<M> batch = ReadBatchAfter<M>(db, after, settings);
  if (batch.rows.empty() && after != 0) batch = ReadBatchAfter<M>(db, 0, settings);
  return batch;
}

template <typename M>
size_t Fingerprint(const StoredRow<M>& r) {
  size_t h = std::hash<std::string_view>{}(r.time);
  for (const auto& f : RecordSpec<M>::fields)
    if (f.field != nullptr) h = h * 1000003u ^ std::hash<std::string_view>{}(r.fields.*f.field);
  return h;
}

// Rows posted and not yet deleted are few (those of the cycles since the
// console last failed or a deletion failed); a bound keeps a database that
// grows under a console that never answers from growing this too.
constexpr size_t kSentUuidsKept = 65536;

// The uuid the row goes out with: the one it went with before, if it was
// posted and is still here, else a new one.
template <typename M>
std::string UuidFor(std::unordered_map<int64_t, SentUuid>& sent, const StoredRow<M>& row) {
  const size_t fp = Fingerprint(row);
  auto it = sent.find(row.id);
  if (it != sent.end() && it->second.fingerprint == fp) return it->second.uuid;
  UuidResult uuid = NewUuid();
  if (!uuid.error.empty()) Fatal(uuid.error);
  if (sent.size() >= kSentUuidsKept) sent.clear();
  sent[row.id] = SentUuid{uuid.value, fp};
  return uuid.value;
}

// Posts the batch's rows in order; where the table's next batch starts.
template <typename M>
int64_t PostBatch(TableBatch<M>& batch, CURL* c, const std::string& url, const UplinkSettings& settings,
                  std::chrono::milliseconds base, std::string_view agentname, std::string_view key,
                  std::unordered_map<int64_t, SentUuid>& sent) {
  int64_t next = batch.full ? batch.rows.back().id : 0;
  for (StoredRow<M>& row : batch.rows) {
    if (Stopping(settings)) break;
    CleanForSending(row);
    const std::string body = Body(row, agentname, UuidFor(sent, row));
    const PostOutcome reply =
        Post(c, url, body, HmacHex(key, body), PostLimit(settings, base, body.size()), settings.stop);
    if (!reply.replied) {
      // Stopping: what was accepted so far is still deleted, and nothing
      // is said about a post the agent broke off itself.
      if (reply.cancelled) break;
      // The line's own text ends in a blank, and one more separates it
      // from the client's error.
      Out(std::string("Connection FAIL ") + " " + reply.error + "\n");
      batch.failed = true;
      // A large body that ran out of time says more about the link than
      // about the console: it stays for a later cycle, and the rows behind
      // it get their turn instead of waiting on it forever.
      if (reply.timedOut && body.size() > kLargeBody) continue;
      // The rest of this table waits for the next cycle, which starts here.
      next = row.id - 1;
      break;
    }
    if (reply.status == 201) {
      batch.accepted.push_back(row.id);
    } else {
      batch.failed = true;
    }
    // The body may be large; it is not needed again.
    row = StoredRow<M>{};
  }
  return next;
}

// Deletes the accepted ids of one table inside the open transaction; false,
// with the failure logged, at the first deletion that fails.
template <typename M>
bool DeleteAccepted(sqlite3* db, const TableBatch<M>& batch, size_t& deleted) {
  deleted = 0;
  for (int64_t id : batch.accepted) {
    const std::string sql = DeleteStatement(kDeleteText<M>.c_str(), id);
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      const std::string text = err != nullptr ? err : sqlite3_errmsg(db);
      sqlite3_free(err);
      Logf("%s: %s\n", QuoteText(text).c_str(), sql.c_str());
      return false;
    }
    ++deleted;
  }
  return true;
}

}  // namespace

namespace {

template <typename M>
std::string BodyOf(const StoredRow<M>& r, std::string_view agent, std::string_view uuid) {
  std::array<JsonMember, kMemberCount<M>> members;
  size_t i = 0;
  members[i++] = {"agent", agent};
  members[i++] = {"time", r.time};
  for (size_t at = 2; at + 1 < kMemberCount<M>; ++at) {
    const RecordField<M>& f = *FieldAt<M>(at);
    members[i++] = {f.member, f.field != nullptr ? std::string_view(r.fields.*f.field) : std::string_view()};
  }
  members[i++] = {"uuid", uuid};
  return JsonBody(members);
}

}  // namespace

std::string Body(const Incident& r, std::string_view agent, std::string_view uuid) {
  return BodyOf(r, agent, uuid);
}
std::string Body(const CommandSQL& r, std::string_view agent, std::string_view uuid) {
  return BodyOf(r, agent, uuid);
}
std::string Body(const NetSQL& r, std::string_view agent, std::string_view uuid) {
  return BodyOf(r, agent, uuid);
}

UuidResult NewUuid() {
  unsigned char b[16];
  // The kernel's generator itself, the system's source: no generator state
  // of this process to seed, lock and stir for every post.
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {{}, "uuid: the system's random source failed"};
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return {std::string(out, 36), {}};
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        out.append("\\x");
        AppendHex(out, b);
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
          AppendHex(out, b);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

Result<std::string> PostUrl(std::string_view apiUrl, std::string_view path) {
  std::string full = std::string(apiUrl) + std::string(path);
  CurlUrl u(curl_url());
  if (!u) {
    return {{}, "out of memory"};
  }
  // Parsed the way the request will parse it: no scheme is guessed, so
  // "console:8080" is refused here rather than sent somewhere unexpected.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, full.c_str(), 0);
  if (rc != CURLUE_OK) {
    return {{}, curl_url_strerror(rc)};
  }
  char* scheme = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  if (rc != CURLUE_OK) {
    return {{}, curl_url_strerror(rc)};
  }
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") {
    return {{}, "scheme \"" + s + "\" is neither http nor https"};
  }
  return {std::move(full), {}};
}

std::chrono::milliseconds PostLimit(const UplinkSettings& s, std::chrono::milliseconds base, size_t bodyBytes) {
  const size_t rate = s.slowLinkBytesPerSecond == 0 ? 1 : s.slowLinkBytesPerSecond;
  const auto sending = std::chrono::milliseconds(static_cast<long long>(bodyBytes / rate * 1000 + bodyBytes % rate * 1000 / rate));
  return std::max(base, std::min(base + sending, s.maxPostLimit));
}

CycleEnd UplinkCycle(StoreSemaphore& sem, const UplinkSettings& settings, UplinkCursor& cursor,
                     std::string_view apiUrl, std::string_view agentname, std::string_view key) {
  std::string urls[3];
  const std::string_view paths[3] = {RecordSpec<MessageIncident>::path, RecordSpec<MessageCMD>::path,
                                     RecordSpec<MessageNet>::path};
  for (int i = 0; i < 3; ++i) {
    Result<std::string> url = PostUrl(apiUrl, paths[i]);
    urls[i] = std::move(url.value);
    if (!url.ok()) {
      // The same address every cycle: one line per cycle says why nothing
      // leaves, and the rows wait for a configuration that works.
      Logf("uplink: console address %s cannot be used (%s); rows kept", QuoteText(apiUrl).c_str(),
           url.error.c_str());
      return CycleEnd::ConsoleFailed;
    }
  }

  // The store is ours only while the batches are read: the writer stores
  // what arrives while the console is waited for.
  Acquire(sem);
  OpenedDb opened = OpenStoreDb(settings.db);
  if (!opened.value) Fatal(opened.error);
  sqlite3* db = opened.value.get();
  TableBatch<MessageIncident> incidents = ReadBatch<MessageIncident>(db, cursor.after[kIncidentKind], settings);
  TableBatch<MessageCMD> commands = ReadBatch<MessageCMD>(db, cursor.after[kCommandKind], settings);
  TableBatch<MessageNet> connections = ReadBatch<MessageNet>(db, cursor.after[kConnectionKind], settings);
  Release(sem);
  if (incidents.rows.empty() && commands.rows.empty() && connections.rows.empty()) {
    cursor = UplinkCursor{};
    return CycleEnd::Empty;
  }

  // One handle for the whole cycle, so every post after the first goes over
  // the connection the first one opened.
  CurlEasy c = NewCurl();
  if (!c) {
    Log("uplink: cannot create an HTTP handle; rows kept");
    return CycleEnd::ConsoleFailed;
  }
  curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
  // The console sees the path exactly as configured, "//" and dot segments
  // included.
  curl_easy_setopt(c.get(), CURLOPT_PATH_AS_IS, 1L);
  // A proxy's "200 Connection established" is not the console's reply.
  curl_easy_setopt(c.get(), CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  cursor.after[kIncidentKind] =
      incidents.rows.empty() ? 0
                             : PostBatch(incidents, c.get(), urls[0], settings, settings.incidentLimit, agentname,
                                         key, cursor.sent[kIncidentKind]);
  if (!Stopping(settings))
    cursor.after[kCommandKind] =
        commands.rows.empty() ? 0
                              : PostBatch(commands, c.get(), urls[1], settings, settings.otherLimit, agentname, key,
                                          cursor.sent[kCommandKind]);
  if (!Stopping(settings))
    cursor.after[kConnectionKind] = connections.rows.empty()
                                        ? 0
                                        : PostBatch(connections, c.get(), urls[2], settings, settings.otherLimit,
                                                    agentname, key, cursor.sent[kConnectionKind]);
  const bool failed = incidents.failed || commands.failed || connections.failed;
  if (incidents.accepted.empty() && commands.accepted.empty() && connections.accepted.empty())
    return failed ? CycleEnd::ConsoleFailed : CycleEnd::Forwarded;

  // Only ids read above are deleted, and only the uplink deletes, so an id
  // cannot have been handed to a row the writer stored since: those rows are
  // left for the next cycle.
  Acquire(sem);
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) DbFatal(db);
  size_t deleted[3] = {0, 0, 0};
  // A failed deletion skips the rest of its table; the deletions before it
  // are kept, and the other tables' accepted rows, already at the console,
  // are still deleted rather than sent again.
  const bool incidentsDeleted = DeleteAccepted(db, incidents, deleted[kIncidentKind]);
  const bool commandsDeleted = DeleteAccepted(db, commands, deleted[kCommandKind]);
  const bool connectionsDeleted = DeleteAccepted(db, connections, deleted[kConnectionKind]);
  const bool allDeleted = incidentsDeleted && commandsDeleted && connectionsDeleted;
  char* err = nullptr;
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string text = err != nullptr ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    Logf("%s: %s\n", QuoteText(text).c_str(), "COMMIT");
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    Release(sem);
    return CycleEnd::DeletionFailed;
  }
  Release(sem);
  // Deleted rows' ids may be given to new rows: their uuids are done with.
  const std::vector<int64_t>* accepted[3] = {&incidents.accepted, &commands.accepted, &connections.accepted};
  for (size_t k = 0; k < 3; ++k) {
    for (size_t i = 0; i < deleted[k]; ++i) {
      cursor.sent[k].erase((*accepted[k])[i]);
      CountForwarded(static_cast<RecordKind>(k));
    }
  }
  if (!allDeleted) return CycleEnd::DeletionFailed;
  return failed ? CycleEnd::ConsoleFailed : CycleEnd::Forwarded;
}

CycleEnd UplinkTurn(StoreSemaphore& sem, const UplinkSettings& settings, UplinkCursor& cursor,
                    std::string_view apiUrl, std::string_view agentname, std::string_view key,
                    const std::function<void(CycleEnd)>& pause) {
  const CycleEnd end = UplinkCycle(sem, settings, cursor, apiUrl, agentname, key);
  if (end != CycleEnd::Forwarded) pause(end);
  return end;
}

void queryDB(std::string apiUrl, std::string agentname, std::string key) {
  const UplinkSettings settings{.db = {kDatabasePath, kBusyTimeoutMs},
                                .incidentLimit = kIncidentPostLimit,
                                .otherLimit = kOtherPostLimit,
                                .stop = &StoreStopping()};
  UplinkCursor cursor;
  for (;;) {
    if (StoreStopping().load()) {
      // The store writer has the database until the process exits.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    // Counted before the cycle reads: a row stored after that read ends the
    // pause of an empty cycle at once.
    const uint64_t seen = StoredSoFar(TheStoreNews());
    SetUplinkInCycle(TheUplinkActivity(), true);
    UplinkTurn(TheStoreSemaphore(), settings, cursor, apiUrl, agentname, key, [&](CycleEnd end) {
      SetUplinkInCycle(TheUplinkActivity(), false);
      const auto now = std::chrono::steady_clock::now();
      if (end == CycleEnd::Empty) {
        // Only the writer adds rows, and it says so: tables found empty
        // stay empty until it has stored again, so an idle agent does not
        // open and read its database every pause for nothing. The longer
        // bound only keeps the loop looking now and then.
        WaitForStored(TheStoreNews(), seen, now + kUplinkIdleRecheck);
      } else {
        // A failing console is not asked again at once.
        std::this_thread::sleep_until(now + kUplinkPause);
      }
    });
    SetUplinkInCycle(TheUplinkActivity(), false);
  }
}

}  // namespace dorvane
