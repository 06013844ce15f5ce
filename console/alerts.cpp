/*
 * Sends stored incidents, commands and connections on to a webhook, a syslog receiver or both,
 * with one thread per sink. StartAlertForwarders fixes the starting cursors and starts the
 * threads. Each thread then loops: connect to the store, take or renew the sink's lease, read the
 * rows past the cursor, deliver them, and move the cursor. The cursor moves after delivery, so a
 * failure in between sends rows again instead of losing them. PrepareAlertTables must have run
 * first, since cursors and leases live in its tables. The threads share the settings, read without
 * a lock, and a stop flag guarded by a mutex.
 */
#include "console/alerts.h"

#include <curl/curl.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/fd.h"
#include "common/hex.h"
#include "common/hmac.h"
#include "common/log.h"
#include "console/sql.h"

namespace wardix {
namespace {

// One cursor per sink and kind, but one lease per sink: a console forwards all configured kinds of
// a sink or none of them.
constexpr const char* kSqliteAlertSchema = R"sql(
CREATE TABLE IF NOT EXISTS alert_cursors(
  sink    TEXT NOT NULL,
  kind    TEXT NOT NULL,
  last_id INTEGER NOT NULL,
  PRIMARY KEY(sink, kind)
);
CREATE TABLE IF NOT EXISTS alert_leases(
  sink    TEXT PRIMARY KEY NOT NULL,
  holder  TEXT NOT NULL,
  expires INTEGER NOT NULL
);
)sql";

// Must stay in step with the SQLite script. The counters are BIGINT here because PostgreSQL's
// INTEGER has 32 bits, while SQLite's holds 64.
constexpr const char* kPgAlertSchema = R"sql(
CREATE TABLE IF NOT EXISTS alert_cursors(
  sink    TEXT NOT NULL,
  kind    TEXT NOT NULL,
  last_id BIGINT NOT NULL,
  PRIMARY KEY(sink, kind)
);
CREATE TABLE IF NOT EXISTS alert_leases(
  sink    TEXT PRIMARY KEY NOT NULL,
  holder  TEXT NOT NULL,
  expires BIGINT NOT NULL
);
)sql";

// A sink is forwarded by one console at a time. The lease outlasts the
// longest delivery attempt (webhook_timeout is at most 20 s) and is renewed
// well before it runs out, so a holder never sends after losing it.
constexpr std::int64_t kLeaseSeconds = 30;
constexpr std::int64_t kRenewSeconds = 5;
// On PostgreSQL a row's id is drawn before its insert commits, so a row with
// a higher id may be visible while a lower one is still in flight. A gap in
// the ids is therefore waited for this long before the forwarder moves past
// it; resent rows and failed inserts leave gaps that are never filled.
constexpr std::int64_t kGapWaitSeconds = 5;
// RFC 5426: every receiver takes 480 bytes, and should take 2048.
constexpr std::size_t kUdpMaxBytes = 2048;
constexpr std::size_t kUnixMaxBytes = 8192;
// Limits one message, not the whole write: SendSyslog joins a batch of messages into one buffer
// for a stream.
constexpr std::size_t kTcpMaxBytes = 64 * 1024;
// Each SD-PARAM value is cut to this many bytes of agent text, so the header
// and structured data always fit a datagram with room for the message.
constexpr std::size_t kSdValueBytes = 96;
// Set as SO_SNDTIMEO, so it bounds each connect and each send by itself, not a batch as a whole.
constexpr std::chrono::seconds kSyslogTimeout{5};
// RFC 5612's enterprise number for documentation, until one is registered.
constexpr const char* kSdId = "wardix@32473";

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The whole text must be the number: "20s" stops at the 's' and is refused, as are an empty text,
// a leading blank or plus sign, and a value too large for 64 bits. On failure `out` keeps its old
// value.
bool ParseNumber(std::string_view v, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < lo || n > hi) return false;
  out = n;
  return true;
}

// These words are stored in alert_cursors.kind as well as sent out. Changing one orphans the
// stored cursor, and the sink would start again at the newest row.
std::string_view KindWord(RecordKind kind) {
  switch (kind) {
    case RecordKind::Incident: return "incident";
    case RecordKind::Command: return "command";
    case RecordKind::Connection: break;
  }
  return "connection";
}

enum class SyslogProto { Udp, Tcp, Unix };
struct SyslogTarget {
  SyslogProto proto = SyslogProto::Udp;
  std::string host;
  std::string port;
  std::string path;
};

Result<SyslogTarget> ParseSyslogTarget(std::string_view v) {
  SyslogTarget t;
  auto starts = [&](std::string_view p) { return v.substr(0, p.size()) == p; };
  if (starts("unix://")) {
    t.proto = SyslogProto::Unix;
    t.path = std::string(v.substr(7));
    // The path must be shorter than sun_path, not equal to it, because ConnectSyslog also copies
    // the terminating NUL.
    if (t.path.empty() || t.path[0] != '/' || t.path.size() >= sizeof(sockaddr_un::sun_path)) {
      return {{}, "syslog unix:// needs an absolute socket path"};
    }
    return {t, {}};
  }
  if (starts("udp://")) {
    t.proto = SyslogProto::Udp;
  } else if (starts("tcp://")) {
    t.proto = SyslogProto::Tcp;
  } else {
    return {{}, "syslog must be udp://host:port, tcp://host:port or unix:///path"};
  }
  std::string_view rest = v.substr(6);
  std::size_t colon;
  if (!rest.empty() && rest[0] == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return {{}, "syslog: an IPv6 address is written [addr]:port"};
    }
    t.host = std::string(rest.substr(1, close - 1));
    colon = close + 1;
  } else {
    // The last colon separates the port, so colons inside the host do not end it early.
    colon = rest.rfind(':');
    if (colon == std::string_view::npos) return {{}, "syslog needs a port"};
    t.host = std::string(rest.substr(0, colon));
  }
  std::int64_t port = 0;
  // A colon at the very end leaves an empty port text, which ParseNumber refuses.
  if (t.host.empty() || !ParseNumber(rest.substr(colon + 1), 1, 65535, port)) {
    return {{}, "syslog needs a host and a port from 1 to 65535"};
  }
  t.port = std::to_string(port);
  return {t, {}};
}

// Outside text made valid UTF-8: bytes that are not are replaced.
std::string ValidUtf8(std::string_view s) {
  // The replacing is done by dump; parsing the result again takes the JSON quoting and escapes
  // back off, so text that was valid returns unchanged.
  std::string dumped = nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(dumped).get<std::string>();
}

// An SD-PARAM value (RFC 5424 6.3.3): '"', '\' and ']' escaped. Control
// characters are replaced as well, so a receiver that frames by line feeds
// still sees one message; the MSG keeps the exact text.
std::string SdValue(std::string_view raw) {
  std::string s = ValidUtf8(raw);
  if (s.size() > kSdValueBytes) {
    // Steps back over UTF-8 continuation bytes so no character is split. If a three-byte character
    // fills bytes 95 to 97, byte 96 is a continuation, the cut moves to 95 and the whole character
    // is dropped. Escaping comes afterwards, so the result can be longer than the limit: 96
    // control characters become 288 bytes.
    std::size_t cut = kSdValueBytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
  }
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == ']') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      // U+FFFD in UTF-8, the same mark ValidUtf8 leaves for bad bytes.
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

// Gives UTC, for example 1970-01-01T00:00:00Z for 0. It uses gmtime_r because the sinks' threads
// can be here together, and gmtime shares one buffer.
std::string SyslogTime(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

// HOSTNAME is printable US-ASCII without blanks, at most 255 bytes.
std::string SyslogHostname() {
  // Zero-filled, with the last byte held back from gethostname, so the loop below finds a NUL even
  // when a long name is cut without one.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "-";
  std::string out;
  for (const char* p = buf; *p; ++p) {
    // Drops characters instead of replacing them: "web 01" becomes "web01". If nothing is left,
    // "-" stands for no value in RFC 5424.
    if (*p > 32 && *p < 127) out += *p;
  }
  return out.empty() ? "-" : out;
}

// ------------------------------------------------------------------ store

struct AlertRow {
  std::int64_t id = 0;
  std::int64_t received = 0;
  // In the order of ForwardedFields; names and values are paired by position alone.
  std::vector<std::string> values;
};

// The fields a record leaves with: everything but the large evidence.
std::vector<std::string> ForwardedFields(RecordKind kind) {
  std::vector<std::string> out;
  // This order sets both the columns of BatchSql and the names in KindState::fields, so the two
  // agree as long as both come from here.
  for (std::string_view f : SchemaOf(kind).fields) {
    if (!IsEvidenceField(f)) out.emplace_back(f);
  }
  return out;
}

// Table and column names are joined into the text because placeholders can stand for values only.
// The order by id matters: the last row's id becomes the next cursor.
std::string BatchSql(RecordKind kind) {
  std::string sql = "SELECT id, received";
  for (const std::string& f : ForwardedFields(kind)) sql += ", " + f;
  return sql + " FROM " + std::string(SchemaOf(kind).table) + " WHERE id > ? ORDER BY id LIMIT ?";
}

Result<std::vector<AlertRow>> ReadBatch(StoreConn* db, RecordKind kind, std::int64_t after, std::size_t limit) {
  // Indexed by the kind's numeric value, so the entries must keep the order of RecordKind. A new
  // kind needs an entry here too.
  static const std::string sql[] = {BatchSql(RecordKind::Incident), BatchSql(RecordKind::Command),
                                    BatchSql(RecordKind::Connection)};
  auto r = Run(db, {sql[static_cast<int>(kind)].c_str()},
               {IntParam(after), IntParam(static_cast<std::int64_t>(limit))});
  if (!r.ok()) return {{}, "read " + std::string(SchemaOf(kind).table) + ": " + r.error};
  std::vector<AlertRow> rows;
  // Starts at the cursor, so a gap right after the last delivered row counts as well.
  std::int64_t prev = after;
  const std::int64_t settled = Now() - kGapWaitSeconds;
  for (auto& cells : r.value.table.rows) {
    AlertRow row;
    row.id = cells[0].i;
    row.received = cells[1].i;
    // With the cursor at 10 and rows 11, 12 and 14, where 14 came two seconds ago, the batch ends
    // at 12 and a later read tries again. Once 14 is five seconds old it is taken and 13 is given
    // up. The batch can therefore be empty although rows are waiting. SQLite admits one writer at
    // a time and needs no such wait.
    if (db->kind == StoreKind::Postgres && row.id != prev + 1 && row.received > settled) break;
    // The first two cells are id and received; the forwarded fields follow.
    for (std::size_t c = 2; c < cells.size(); ++c) row.values.push_back(std::move(cells[c].text));
    prev = row.id;
    rows.push_back(std::move(row));
  }
  return {std::move(rows), {}};
}

// A sink first configured on a store with history starts at its newest row:
// it forwards what arrives from then on, not the past.
Result<std::int64_t> LoadCursor(StoreConn* db, const std::string& sink, RecordKind kind) {
  const std::string table(SchemaOf(kind).table);
  const std::string word(KindWord(kind));
  auto have = Run(db, {"SELECT last_id FROM alert_cursors WHERE sink = ? AND kind = ?"},
                  {TextParam(sink), TextParam(word)});
  if (!have.ok()) return {0, "cursor: " + have.error};
  // A stored cursor wins over the newest row, so after a restart the sink goes on where it
  // stopped.
  if (auto at = FirstInt(have.value)) return {*at, {}};
  // An empty table gives 0 instead of NULL, and its first row is then forwarded.
  const std::string maxSql = "SELECT COALESCE(max(id), 0) FROM " + table;
  auto newest = Run(db, {maxSql.c_str()}, {});
  if (!newest.ok()) return {0, "cursor: " + newest.error};
  auto made = Run(db, {"INSERT INTO alert_cursors(sink, kind, last_id) VALUES(?, ?, ?) ON CONFLICT DO NOTHING"},
                  {TextParam(sink), TextParam(word), IntParam(FirstInt(newest.value).value_or(0))});
  if (!made.ok()) return {0, "cursor: " + made.error};
  // Another console may have made it first.
  have = Run(db, {"SELECT last_id FROM alert_cursors WHERE sink = ? AND kind = ?"},
             {TextParam(sink), TextParam(word)});
  if (!have.ok()) return {0, "cursor: " + have.error};
  return {FirstInt(have.value).value_or(0), {}};
}

// value: false when this console no longer holds the sink's lease, so the
// cursor stays where the new holder left it.
Result<bool> AdvanceCursor(StoreConn* db, const std::string& sink, const std::string& holder, RecordKind kind,
                           std::int64_t to) {
  // The lease is tested inside the update, which leaves no moment between the test and the write
  // for another console to step in. It compares the holder's name and not the expiry, so a lease
  // that ran out but was taken by nobody still lets the cursor move.
  auto r = Run(db,
               {"UPDATE alert_cursors SET last_id = ? WHERE sink = ? AND kind = ? AND EXISTS("
                "SELECT 1 FROM alert_leases WHERE sink = ? AND holder = ?)"},
               {IntParam(to), TextParam(sink), TextParam(std::string(KindWord(kind))), TextParam(sink),
                TextParam(holder)});
  if (!r.ok()) return {false, "cursor: " + r.error};
  return {r.value.changed > 0, {}};
}

// Takes, renews or is refused the lease in one statement, so two consoles cannot both win. A lease
// taken at 1000 expires at 1030, and another holder gets it from 1031 on. When the WHERE fails no
// row changes and the value is false. Expiry is judged by the caller's own clock, so the consoles'
// clocks must roughly agree.
Result<bool> TakeLease(StoreConn* db, const std::string& sink, const std::string& holder) {
  const std::int64_t now = Now();
  auto r = Run(db,
               {"INSERT INTO alert_leases(sink, holder, expires) VALUES(?, ?, ?) "
                "ON CONFLICT(sink) DO UPDATE SET holder = excluded.holder, expires = excluded.expires "
                "WHERE alert_leases.holder = excluded.holder OR alert_leases.expires < ?"},
               {TextParam(sink), TextParam(holder), IntParam(now + kLeaseSeconds), IntParam(now)});
  if (!r.ok()) return {false, "lease: " + r.error};
  return {r.value.changed > 0, {}};
}

// An expiry of 0 lets a standby take over at its next try instead of waiting out the lease. The
// holder in the condition keeps this from ending a lease that has passed to another console. A
// failure is just logged, since the lease runs out by itself.
void ReleaseLease(StoreConn* db, const std::string& sink, const std::string& holder) {
  auto r = Run(db, {"UPDATE alert_leases SET expires = 0 WHERE sink = ? AND holder = ?"},
               {TextParam(sink), TextParam(holder)});
  if (!r.ok()) dorvane::Log("alerts: " + sink + ": release lease: " + r.error);
}

// ------------------------------------------------------------------ sinks

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Claims all the bytes, because libcurl aborts the transfer when a callback returns fewer. Without
// a callback it would write the answer to stdout.
std::size_t DiscardBody(char*, std::size_t size, std::size_t n, void*) { return size * n; }

enum class SinkType { Webhook, Syslog };

// Belongs to one forwarder thread, which is why its handle and socket need no lock.
struct Sink {
  SinkType type = SinkType::Webhook;
  std::string name;  // the cursor's and lease's key, and the log's word
  // Made at the first post and kept, so later posts can reuse the connection.
  std::unique_ptr<CURL, CurlCleanup> curl;
  SyslogTarget target;
  dorvane::UniqueFd fd;  // the syslog socket, kept between batches
  // Set by ConnectSyslog from the socket type that connected; it decides whether messages need
  // framing.
  bool unixStream = false;
  std::string hostname;
};

// Posts one signed body. Any answer outside 200 to 299 is a failure, so the caller keeps its
// cursor and sends the same rows again.
Status PostWebhook(const AlertSettings& a, Sink& sink, const std::string& body) {
  if (!sink.curl) sink.curl.reset(curl_easy_init());
  CURL* c = sink.curl.get();
  if (!c) return {"cannot make an HTTP client"};
  std::unique_ptr<curl_slist, SlistFree> headers;
  // curl_slist_append hands back the head of the list, which may be the pointer it was given.
  // Without the release, reset would free the list it is about to hold.
  auto add = [&](const std::string& h) { headers.reset(curl_slist_append(headers.release(), h.c_str())); };
  add("Content-Type: application/json");
  // Computed over the exact bytes that are posted, so the body must not change after this.
  add("X-Wardix-Signature: sha256=" + dorvane::HmacHex(a.webhookSecret, body));
  // An empty value removes the header, which libcurl may otherwise add to larger posts and then
  // wait for a 100 Continue.
  add("Expect:");
  const long timeoutMs = static_cast<long>(std::chrono::milliseconds(a.webhookTimeout).count());
  curl_easy_setopt(c, CURLOPT_URL, a.webhookUrl.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed; its 3xx status fails the check below.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which does not work in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "wardix-console");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // libcurl keeps this pointer without copying, so `body` must live until curl_easy_perform
  // returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardBody);
  CURLcode rc = curl_easy_perform(c);
  // The handle must not keep pointing at this call's header list.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  // The error text of the library only: the URL may carry credentials.
  if (rc != CURLE_OK) return {std::string("webhook: ") + curl_easy_strerror(rc)};
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return {"webhook answered HTTP " + std::to_string(status)};
  return {};
}

// Reads errno when called, so it must run before anything that could overwrite it.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

Status ConnectSyslog(Sink& sink) {
  const SyslogTarget& t = sink.target;
  const auto timeout = timeval{static_cast<time_t>(kSyslogTimeout.count()), 0};
  if (t.proto == SyslogProto::Unix) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, t.path.c_str(), t.path.size() + 1);
    // The path does not tell which type the receiver uses. Datagram is tried first, and
    // EPROTOTYPE, the answer to a wrong type, leads on to stream. Any other error would be the
    // same for both and ends the loop.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      dorvane::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
      if (fd.fd < 0) return {Errno("syslog socket")};
      ::setsockopt(fd.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        sink.fd = std::move(fd);
        sink.unixStream = type == SOCK_STREAM;
        return {};
      }
      if (errno != EPROTOTYPE) break;
    }
    return {Errno("syslog connect")};
  }
  addrinfo hints{};
  // The family stays unspecified, so IPv4 and IPv6 addresses are both found.
  hints.ai_socktype = t.proto == SyslogProto::Tcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &found); rc != 0) {
    return {std::string("syslog: cannot resolve the host: ") + gai_strerror(rc)};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::string error = "syslog: no address";
  // Takes the first address that connects. For UDP a connect just sets the peer and sends nothing,
  // so success there does not show that anyone is listening.
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    dorvane::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.fd < 0) continue;
    ::setsockopt(fd.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // A blocking connect honours SO_SNDTIMEO on Linux.
    if (::connect(fd.fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      sink.fd = std::move(fd);
      return {};
    }
    // The last failed connect is the one reported.
    error = Errno("syslog connect");
  }
  return {error};
}

// A stream send may take part of the data, so the rest is sent in further turns. MSG_NOSIGNAL
// turns a closed peer into an error instead of a SIGPIPE that would end the process. On failure
// part of the data may already be out.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {Errno("syslog send")};
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Success or failure holds for the whole batch: if the third of five datagrams fails, all five are
// sent again at the next try. The socket is opened on first use and after a failure.
Status SendSyslog(const AlertSettings& a, Sink& sink, RecordKind kind, const std::vector<std::string>& fields,
                  const std::vector<AlertRow>& rows) {
  if (sink.fd.fd < 0) {
    if (Status s = ConnectSyslog(sink); !s.ok()) return s;
  }
  const SyslogProto proto = sink.target.proto;
  const bool stream = proto == SyslogProto::Tcp || (proto == SyslogProto::Unix && sink.unixStream);
  const std::size_t most = proto == SyslogProto::Udp    ? kUdpMaxBytes
                           : proto == SyslogProto::Unix ? kUnixMaxBytes
                                                        : kTcpMaxBytes;
  std::string framed;
  for (const AlertRow& r : rows) {
    std::string msg = SyslogMessage(a.syslogFacility, sink.hostname, kind, r.id, r.received, fields, r.values, most);
    if (stream) {
      // RFC 6587 octet counting: the length says where the message ends,
      // whatever bytes it holds.
      framed += std::to_string(msg.size()) + " " + msg;
      continue;
    }
    // A datagram goes out whole or not at all, so there is no remainder to handle.
    ssize_t n;
    do {
      n = ::send(sink.fd.fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // Taken before the reset, since closing the socket can overwrite errno.
      std::string e = Errno("syslog send");
      sink.fd.reset();
      return {e};
    }
  }
  if (stream) {
    if (Status s = WriteAll(sink.fd.fd, framed); !s.ok()) {
      // The stream may have stopped inside a message. A new connection lets the receiver start
      // again at a length.
      sink.fd.reset();
      return s;
    }
  }
  return {};
}

// The webhook gets the batch as one JSON array, syslog one message for each row.
Status Deliver(const AlertSettings& a, Sink& sink, RecordKind kind, const std::vector<std::string>& fields,
               const std::vector<AlertRow>& rows) {
  if (sink.type == SinkType::Syslog) return SendSyslog(a, sink, kind, fields, rows);
  std::string body = "[";
  for (const AlertRow& r : rows) {
    // A size above 1 means an element already follows the bracket.
    if (body.size() > 1) body += ",";
    body += AlertJson(kind, r.id, r.received, fields, r.values);
  }
  body += "]";
  return PostWebhook(a, sink, body);
}

}  // namespace

// ---------------------------------------------------------------- settings

bool ReadAlertSetting(AlertSettings& a, std::string_view key, std::string_view value, std::string& why) {
  // The result tells whether the key is known. A known key with a bad value still gives true and
  // sets `why`, so the caller must check both. `why` is not cleared here on success.
  std::int64_t n = 0;
  auto number = [&](std::int64_t lo, std::int64_t hi) {
    if (ParseNumber(value, lo, hi, n)) return true;
    why = std::string(key) + " must be a number from " + std::to_string(lo) + " to " + std::to_string(hi);
    return false;
  };
  if (key == "webhook_url") {
    if (value.substr(0, 7) != "http://" && value.substr(0, 8) != "https://") {
      why = "webhook_url must start with http:// or https://";
    }
    a.webhookUrl = std::string(value);
  } else if (key == "webhook_secret") {
    a.webhookSecret = std::string(value);
  } else if (key == "webhook_timeout") {
    if (number(1, 20)) a.webhookTimeout = std::chrono::seconds(n);
  } else if (key == "webhook_batch") {
    if (number(1, 1000)) a.webhookBatch = static_cast<std::size_t>(n);
  } else if (key == "syslog") {
    // Parsed here for the error alone; the text is stored, and StartAlertForwarders parses it
    // again.
    if (auto t = ParseSyslogTarget(value); !t.ok()) why = t.error;
    a.syslog = std::string(value);
  } else if (key == "syslog_facility") {
    if (number(0, 23)) a.syslogFacility = static_cast<int>(n);
  } else if (key == "kinds") {
    // The list replaces the earlier one. "incidents, commands,incidents" gives incidents and
    // commands: blanks are trimmed and a repeat is dropped, since two entries of one kind would
    // share a single stored cursor.
    a.kinds.clear();
    std::string_view rest = value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view word = rest.substr(0, comma);
      while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
      while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
      auto kind = KindByTable(word);
      if (!kind) {
        why = "kinds must list incidents, commands or connections, comma-separated";
        break;
      }
      bool dup = false;
      for (RecordKind k : a.kinds) dup = dup || k == *kind;
      if (!dup) a.kinds.push_back(*kind);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (key == "backlog") {
    // The lower bound matters: EnforceBacklog uses the number as an OFFSET, and 0 would skip all
    // waiting rows.
    if (number(1, 1000000000)) a.backlog = n;
  } else if (key == "retry_max") {
    if (number(1, 3600)) a.retryMax = std::chrono::seconds(n);
  } else {
    return false;
  }
  return true;
}

// Holds the rules that span several keys, so it needs the settings complete; ReadAlertSetting sees
// one key at a time.
Status CheckAlertSettings(const AlertSettings& a) {
  if (a.webhookUrl.empty() && !a.webhookSecret.empty()) return {"webhook_secret needs webhook_url"};
  // A receiver must be able to tell the console's alerts from anyone's post.
  if (!a.webhookUrl.empty() && a.webhookSecret.size() < 16) {
    return {"webhook_url needs webhook_secret, at least 16 characters"};
  }
  return {};
}

// Can run at every start, because the scripts create just what does not exist yet.
Status PrepareAlertTables(StoreConn* db) {
  if (db->kind == StoreKind::Postgres) return RunScript(db, nullptr, kPgAlertSchema);
  return RunScript(db, kSqliteAlertSchema, nullptr);
}

// Shared by both sinks. The ordered type keeps keys as inserted: kind, id, received, then the
// fields. A field with one of those three names would overwrite the value set before it.
std::string AlertJson(RecordKind kind, std::int64_t id, std::int64_t received,
                      const std::vector<std::string>& fields, const std::vector<std::string>& values) {
  nlohmann::ordered_json o;
  o["kind"] = KindWord(kind);
  o["id"] = id;
  o["received"] = received;
  for (std::size_t i = 0; i < fields.size() && i < values.size(); ++i) o[fields[i]] = values[i];
  // ASCII only: agents' bytes that are not UTF-8 are replaced, the rest
  // escaped, so the text can be cut anywhere and framed by any transport.
  return o.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Builds an RFC 5424 line. The priority is facility times 8 plus severity: facility 16 gives <132>
// for an incident and <134> for the other kinds. The header and structured data are built first
// and the JSON gets the room that is left.
std::string SyslogMessage(int facility, std::string_view hostname, RecordKind kind, std::int64_t id,
                          std::int64_t received, const std::vector<std::string>& fields,
                          const std::vector<std::string>& values, std::size_t maxBytes) {
  const int severity = kind == RecordKind::Incident ? 4 : 6;  // warning : informational
  std::string out = "<" + std::to_string(facility * 8 + severity) + ">1 " + SyslogTime(received) + " " +
                    std::string(hostname) + " wardix-console - " + std::string(KindWord(kind)) + " [" + kSdId +
                    " id=\"" + std::to_string(id) + "\"";
  for (std::size_t i = 0; i < fields.size() && i < values.size(); ++i) {
    const std::string& f = fields[i];
    if (f == "agent" || f == "name" || f == "uuid" || f == "time") {
      out += " " + std::string(f == "name" ? "title" : f) + "=\"" + SdValue(values[i]) + "\"";
    }
  }
  out += "] ";
  std::string msg = AlertJson(kind, id, received, fields, values);
  // With no room for a message, the blank that would precede it goes too.
  if (out.size() >= maxBytes) return out.substr(0, out.size() - 1);
  // With a limit of 2048 and 300 bytes used, 1748 bytes of JSON remain. A cut message no longer
  // parses as JSON, but its id stays readable in the structured data.
  if (out.size() + msg.size() > maxBytes) msg.resize(maxBytes - out.size());
  return out + msg;
}

// ---------------------------------------------------------------- forwarders

struct AlertForwarders {
  // The settings, store and holder are filled in before the first thread starts and then just
  // read, so they need no lock.
  AlertSettings settings;
  StoreConfig store;
  std::string holder;  // this console's name in the leases
  std::mutex mu;
  std::condition_variable wake;
  // Guarded by `mu`, and set once by AlertForwardersStop.
  bool stop = false;
  std::vector<std::thread> threads;
};

namespace {

// Sleeps for d unless told to stop; true when told.
bool Pause(AlertForwarders& f, std::chrono::milliseconds d) {
  // The predicate covers a stop that came before the wait as well as spurious wake-ups, and its
  // value is the result. The lock is released while sleeping.
  std::unique_lock<std::mutex> lock(f.mu);
  return f.wake.wait_for(lock, d, [&] { return f.stop; });
}

bool Stopping(AlertForwarders& f) {
  std::lock_guard<std::mutex> lock(f.mu);
  return f.stop;
}

// Tells RunForwarder how to go on: Idle sleeps for the poll time, Progress starts the next round
// at once, Failed backs off, and LostLease tries for the lease again.
enum class Round { Idle, Progress, Failed, LostLease };

struct KindState {
  RecordKind kind;
  std::vector<std::string> fields;
  std::int64_t cursor = -1;  // unknown until read
  // The second in which the backlog was last checked.
  std::int64_t boundCheckedAt = 0;
};

// When more than the bound wait, the cursor jumps so the newest `backlog`
// remain; the operator learns how many were dropped from the log.
Status EnforceBacklog(const AlertForwarders& f, StoreConn* db, Sink& sink, KindState& k) {
  const std::string table(SchemaOf(k.kind).table);
  // With a backlog of 3, the cursor at 10 and rows 11 to 16, the newest three are stepped over and
  // 13 is found. The cursor jumps there and 14 to 16 remain. With three rows or fewer nothing is
  // found and nothing is skipped.
  const std::string sql = "SELECT id FROM " + table + " WHERE id > ? ORDER BY id DESC LIMIT 1 OFFSET ?";
  auto r = Run(db, {sql.c_str()}, {IntParam(k.cursor), IntParam(f.settings.backlog)});
  if (!r.ok()) return {"backlog: " + r.error};
  auto newCursor = FirstInt(r.value);
  if (!newCursor) return {};
  // Counted instead of subtracting ids, because ids can have gaps.
  const std::string countSql = "SELECT count(*) FROM " + table + " WHERE id > ? AND id <= ?";
  auto n = Run(db, {countSql.c_str()}, {IntParam(k.cursor), IntParam(*newCursor)});
  if (!n.ok()) return {"backlog: " + n.error};
  auto moved = AdvanceCursor(db, sink.name, f.holder, k.kind, *newCursor);
  if (!moved.ok()) return {moved.error};
  if (!moved.value) return {};
  k.cursor = *newCursor;
  dorvane::Log("alerts: " + sink.name + ": more than " + std::to_string(f.settings.backlog) + " " + table +
               " undelivered; skipped the " + std::to_string(FirstInt(n.value).value_or(0)) + " oldest");
  return {};
}

// Gives each kind at most one batch per round, so a busy kind cannot hold back the others. A
// failure ends the round, but kinds already delivered in it keep their new cursors.
Round OneRound(AlertForwarders& f, StoreConn* db, Sink& sink, std::vector<KindState>& kinds, std::string& error) {
  Round result = Round::Idle;
  const std::size_t batch = sink.type == SinkType::Webhook ? f.settings.webhookBatch : 500;
  for (KindState& k : kinds) {
    if (k.cursor < 0) {
      auto c = LoadCursor(db, sink.name, k.kind);
      if (!c.ok()) {
        error = c.error;
        return Round::Failed;
      }
      k.cursor = c.value;
    }
    // Batches can follow each other quickly; this keeps the extra query to about one per kind and
    // second.
    if (Now() != k.boundCheckedAt) {
      k.boundCheckedAt = Now();
      if (Status s = EnforceBacklog(f, db, sink, k); !s.ok()) {
        error = s.error;
        return Round::Failed;
      }
    }
    auto rows = ReadBatch(db, k.kind, k.cursor, batch);
    if (!rows.ok()) {
      error = rows.error;
      return Round::Failed;
    }
    // Nothing new, or the next row still waits behind a recent gap. A Progress from an earlier
    // kind stands.
    if (rows.value.empty()) continue;
    if (Status s = Deliver(f.settings, sink, k.kind, k.fields, rows.value); !s.ok()) {
      error = s.error;
      return Round::Failed;
    }
    // Must come after Deliver: moved first, the cursor would pass over rows that then failed to go
    // out.
    auto moved = AdvanceCursor(db, sink.name, f.holder, k.kind, rows.value.back().id);
    if (!moved.ok()) {
      error = moved.error;
      return Round::Failed;
    }
    // The rows have gone out, but the stored cursor was not moved, so the new holder may send them
    // again.
    if (!moved.value) return Round::LostLease;
    k.cursor = rows.value.back().id;
    result = Round::Progress;
  }
  return result;
}

// The body of one sink's thread. Each pass makes sure of the store, then of the lease, runs one
// round if it holds the lease, and picks the wait from the outcome. The store connection is its
// own.
void RunForwarder(AlertForwarders& f, Sink sink) {
  std::vector<KindState> kinds;
  for (RecordKind k : f.settings.kinds) kinds.push_back({k, ForwardedFields(k)});
  Db db;
  bool holding = false;
  std::int64_t renewedAt = 0;
  std::chrono::milliseconds backoff{0};
  int failures = 0;
  while (!Stopping(f)) {
    std::string error;
    // Starts as Failed, so a store that cannot be reached or a lease error ends in the back-off
    // below without a branch of its own.
    Round round = Round::Failed;
    if (!db || (db->kind == StoreKind::Postgres && !PostgresOpen(db.get()))) {
      auto c = ConnectStore(f.store);
      if (c.ok()) {
        db = std::move(c.value);
      } else {
        db.reset();
        error = "store: " + c.error;
      }
    }
    if (db) {
      if (!holding || Now() - renewedAt >= kRenewSeconds) {
        auto lease = TakeLease(db.get(), sink.name, f.holder);
        if (!lease.ok()) error = lease.error;
        if (lease.ok() && lease.value && !holding) dorvane::Log("alerts: " + sink.name + ": forwarding from here");
        // An error while renewing also counts as not holding, so nothing is sent until the lease
        // is confirmed again.
        holding = lease.ok() && lease.value;
        if (holding) renewedAt = Now();
        // A standby forgets its cursors: the holder moves them meanwhile.
        if (!holding) {
          for (KindState& k : kinds) k.cursor = -1;
        }
      }
      if (holding) {
        round = OneRound(f, db.get(), sink, kinds, error);
      } else if (error.empty()) {
        // Another console holds the lease. This is no failure: the thread sleeps for the poll time
        // and asks again.
        round = Round::Idle;
      }
    }
    if (round == Round::LostLease) {
      holding = false;
      for (KindState& k : kinds) k.cursor = -1;
      dorvane::Log("alerts: " + sink.name + ": another console forwards now");
      continue;
    }
    if (round == Round::Failed) {
      ++failures;
      // Doubles from 500 ms up to the limit: a retry_max of 1 second gives 500, 1000, 1000 ms. A
      // round that does not fail sets it back to 0.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(500)
                                     : std::min<std::chrono::milliseconds>(backoff * 2, f.settings.retryMax);
      dorvane::Log("alerts: " + sink.name + ": " + error + "; trying again in " +
                   std::to_string(backoff.count()) + " ms");
      if (Pause(f, backoff)) break;
      continue;
    }
    if (failures > 0) {
      dorvane::Log("alerts: " + sink.name + ": delivering again after " + std::to_string(failures) + " failures");
      failures = 0;
    }
    backoff = std::chrono::milliseconds(0);
    // After Progress there is no pause, so waiting rows are drained batch by batch.
    if (round == Round::Idle && Pause(f, f.settings.poll)) break;
  }
  if (db && holding) ReleaseLease(db.get(), sink.name, f.holder);
}

}  // namespace

// The flag is set under the lock so that a thread between its test and its wait cannot miss the
// wake-up. A delivery in progress is not interrupted, so join can take as long as its timeouts.
// The object is deleted last because the threads refer to it until they end.
void AlertForwardersStop::operator()(AlertForwarders* f) const {
  {
    std::lock_guard<std::mutex> lock(f->mu);
    f->stop = true;
  }
  f->wake.notify_all();
  for (std::thread& t : f->threads) t.join();
  delete f;
}

Result<AlertForwardersHandle> StartAlertForwarders(const AlertSettings& a, const StoreConfig& store) {
  // With no sink configured, a null handle and an empty error come back: success, with nothing to
  // run.
  if (a.webhookUrl.empty() && a.syslog.empty()) return {nullptr, {}};
  if (Status s = CheckAlertSettings(a); !s.ok()) return {nullptr, s.error};
  static std::once_flag curlInit;
  // Has to happen before a thread uses libcurl, and once per process even if forwarders are
  // started again.
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::vector<Sink> sinks;
  if (!a.webhookUrl.empty()) {
    Sink s;
    s.type = SinkType::Webhook;
    s.name = "webhook";
    sinks.push_back(std::move(s));
  }
  if (!a.syslog.empty()) {
    auto t = ParseSyslogTarget(a.syslog);
    // Fails the start itself, instead of leaving a thread to retry a target that can never work.
    if (!t.ok()) return {nullptr, t.error};
    Sink s;
    s.type = SinkType::Syslog;
    s.name = "syslog";
    s.target = t.value;
    s.hostname = SyslogHostname();
    sinks.push_back(std::move(s));
  }
  // A new sink's starting point is fixed before the console takes its first
  // post: made later by the forwarder, it would pass over whatever arrived
  // in between as history.
  {
    auto db = ConnectStore(store);
    if (!db.ok()) return {nullptr, "alerts: store: " + db.error};
    for (const Sink& s : sinks) {
      for (RecordKind k : a.kinds) {
        if (auto c = LoadCursor(db.value.get(), s.name, k); !c.ok()) return {nullptr, "alerts: " + s.name + ": " + c.error};
      }
    }
  }
  // Makes the holder's name new for each start. After a crash and restart on the same host the old
  // lease is not taken for this run's own, and it has to expire first.
  unsigned char b[12];
  if (RAND_bytes(b, sizeof b) != 1) return {nullptr, "alerts: no random bytes for the lease"};
  AlertForwardersHandle f(new AlertForwarders);
  f->settings = a;
  f->store = store;
  f->holder = SyslogHostname() + "/" + dorvane::HexOf(b, sizeof b);
  for (Sink& s : sinks) {
    // The raw pointer stays valid when the handle is moved, and the threads are joined before the
    // object is deleted. The lambda is mutable so the sink can be moved on out of it.
    f->threads.emplace_back([fw = f.get(), sink = std::move(s)]() mutable { RunForwarder(*fw, std::move(sink)); });
  }
  return {std::move(f), {}};
}

}  // namespace wardix
