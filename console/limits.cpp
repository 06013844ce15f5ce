/*
 * Counts attempts per key in the store and prepares what the counting needs: the settings, the
 * client's address, the key and an agent's name read from raw JSON. ClientAddress picks the
 * address, LimitKey builds a row key from it, and TakeAttempt adds one to that row before the
 * outcome is known. ReturnAttempt can then give that one back, or ClearAttempts can drop the row.
 * The rows are shared by all connections to one database, while the process itself keeps just a
 * call counter that paces the purge. PeekAgentName uses no store; it walks the text with helpers
 * that move one shared index forward.
 */
#include "console/limits.h"

#include <openssl/evp.h>

#include <atomic>
#include <charconv>
#include <nlohmann/json.hpp>

#include "console/sql.h"

namespace wardix {
namespace {

// One row per key; TakeAttempt's ON CONFLICT(key) depends on this primary key. The since column
// holds the second at which the key's current window began.
constexpr const char* kSqliteLimitSchema = R"sql(
CREATE TABLE IF NOT EXISTS attempts(
  key   TEXT PRIMARY KEY NOT NULL,
  count INTEGER NOT NULL,
  since INTEGER NOT NULL
);
)sql";

// BIGINT because INTEGER has only 32 bits in PostgreSQL, while the times bound to since are
// 64-bit.
constexpr const char* kPgLimitSchema = R"sql(
CREATE TABLE IF NOT EXISTS attempts(
  key   TEXT PRIMARY KEY NOT NULL,
  count BIGINT NOT NULL,
  since BIGINT NOT NULL
);
)sql";

// Addresses are short; a longer text came from a header and is cut.
constexpr std::size_t kMaxAddressBytes = 64;
// Names of agents are at most 255 bytes, written with escapes at most six
// bytes each, plus the quotes.
constexpr std::size_t kMaxAgentValueBytes = 255 * 6 + 2;

// Two digits per byte, high half first: the byte 167 (10 * 16 + 7) becomes "a7".
std::string Hex(const unsigned char* p, std::size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(hex[p[i] >> 4]);
    out.push_back(hex[p[i] & 15]);
  }
  return out;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole text must be the number: "", "12x", " 5" and "+5" all fail, as does a value too large
// for 64 bits. On failure out keeps its old value.
bool ParsePositive(std::string_view v, std::int64_t max, std::int64_t& out) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > max) return false;
  out = n;
  return true;
}

bool JsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// From an opening quote to just past its closing one; false when the text
// ends first.
bool SkipString(std::string_view s, std::size_t& i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      ++i;
      return true;
    }
  }
  return false;
}

// Past one value of any kind; nested containers are skipped by counting
// brackets outside strings.
bool SkipValue(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return false;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Both bracket kinds share this counter: {"a":[1]} goes 1, 2, 1, 0 and ends there. It starts
    // on an opening bracket, so it cannot drop below zero.
    std::size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        if (!SkipString(s, i)) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !JsonBlank(s[i])) ++i;
  return true;
}

void SkipBlanks(std::string_view s, std::size_t& i) {
  while (i < s.size() && JsonBlank(s[i])) ++i;
}

// A short JSON string token decoded, or nothing.
std::optional<std::string> DecodeString(std::string_view token, std::size_t maxBytes) {
  // The size is checked before parsing, so an overlong token is never decoded. The false passed to
  // parse makes bad JSON a discarded value instead of an exception.
  if (token.size() > maxBytes) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(token, nullptr, false);
  if (j.is_discarded() || !j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

}  // namespace

// An empty PIN passes. Length is counted in bytes: 7 are refused, 8 accepted.
Status CheckSharedPin(std::string_view pin) {
  if (!pin.empty() && pin.size() < kMinSharedPinBytes) {
    return {"the shared enrolment PIN (pin or WARDIX_CONSOLE_PIN) needs at least " +
            std::to_string(kMinSharedPinBytes) + " characters; a short one is found by trying them all"};
  }
  return {};
}

// A known key with a bad value returns true together with an error, so callers must look at both.
// False with no error means the key belongs to someone else.
Result<bool> ReadLimitSetting(Limits& l, std::string_view key, std::string_view value) {
  std::int64_t n = 0;
  auto count = [&](int& into) -> Result<bool> {
    if (!ParsePositive(value, 1000000, n)) return {true, std::string(key) + " must be a number from 1 to 1000000"};
    into = static_cast<int>(n);
    return {true, {}};
  };
  if (key == "login_failures") return count(l.loginFailures);
  if (key == "address_failures") return count(l.addressFailures);
  if (key == "enrol_failures") return count(l.enrolFailures);
  if (key == "failure_window") {
    if (!ParsePositive(value, 7 * 86400, n)) return {true, "failure_window must be seconds from 1 to 604800"};
    l.windowSeconds = n;
    return {true, {}};
  }
  if (key == "trusted_proxies") {
    // A repeated key replaces the earlier list rather than adding to it. Blank items are dropped,
    // so "a, ,b" gives two entries.
    l.trustedProxies.clear();
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view item = Trimmed(rest.substr(0, comma));
      if (!item.empty()) l.trustedProxies.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return {true, {}};
  }
  return {false, {}};
}

Status PrepareLimitTables(StoreConn* db) { return RunScript(db, kSqliteLimitSchema, kPgLimitSchema); }

std::string ClientAddress(const Limits& l, const std::string& peer, std::string_view forwardedFor) {
  bool trusted = false;
  // Proxies match by exact text only; a range or another spelling of the same address does not
  // count.
  for (const std::string& p : l.trustedProxies) trusted = trusted || p == peer;
  if (!trusted || forwardedFor.empty()) return peer;
  // Earlier entries are whatever the client wrote; the proxy appends the
  // address it saw last.
  std::size_t comma = forwardedFor.rfind(',');
  std::string_view last = Trimmed(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
  // A header ending in a comma has no last entry, so the peer is used.
  if (last.empty()) return peer;
  return std::string(last.substr(0, kMaxAddressBytes));
}

// Gives scope:address, or scope:address:digest with an account. The address takes at most 64 bytes
// and the SHA-256 digest 64 hex digits, so the key exceeds the scope by at most 130 bytes.
std::string LimitKey(std::string_view scope, std::string_view address, std::string_view account) {
  std::string key(scope);
  key += ':';
  key.append(address.substr(0, kMaxAddressBytes));
  if (!account.empty()) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(account.data(), account.size(), md, &len, EVP_sha256(), nullptr);
    key += ':';
    key += Hex(md, len);
  }
  return key;
}

Result<bool> TakeAttempt(StoreConn* db, const std::string& key, int max, std::int64_t windowSeconds,
                         std::int64_t now) {
  // Stale keys go now and then rather than on every attempt; a key seen
  // again after its window starts counting afresh either way.
  static std::atomic<unsigned> calls{0};
  // fetch_add returns the value before adding, so the first call in a process purges, then the
  // 257th, and so on.
  if (calls.fetch_add(1, std::memory_order_relaxed) % 256 == 0) {
    auto purge = Run(db, {"DELETE FROM attempts WHERE since <= ?"}, {IntParam(now - windowSeconds)});
    if (!purge.ok()) return {false, "expire attempts: " + purge.error};
  }
  // With now 1000 and a window of 900 this is 100: a row with since 100 starts again at count 1,
  // one with since 101 still counts up.
  const std::int64_t expired = now - windowSeconds;
  // Both CASEs read the old row, so count and since restart together. Refused attempts are counted
  // too, but they do not move the window's start. With max 5, the fifth attempt returns true and
  // the sixth false.
  auto r = Run(db,
               {"INSERT INTO attempts(key, count, since) VALUES(?, 1, ?) "
                "ON CONFLICT(key) DO UPDATE SET "
                "count = CASE WHEN attempts.since <= ? THEN 1 ELSE attempts.count + 1 END, "
                "since = CASE WHEN attempts.since <= ? THEN excluded.since ELSE attempts.since END "
                "RETURNING count"},
               {TextParam(key), IntParam(now), IntParam(expired), IntParam(expired)});
  if (!r.ok()) return {false, "count attempt: " + r.error};
  auto count = FirstInt(r.value);
  if (!count) return {false, "count attempt: no count"};
  return {*count <= max, {}};
}

// The count > 0 condition keeps the count from going negative. A row already purged or cleared
// matches nothing, which still counts as success.
Status ReturnAttempt(StoreConn* db, const std::string& key) {
  auto r = Run(db, {"UPDATE attempts SET count = count - 1 WHERE key = ? AND count > 0"}, {TextParam(key)});
  if (!r.ok()) return {"return attempt: " + r.error};
  return {};
}

Status ClearAttempts(StoreConn* db, const std::string& key) {
  auto r = Run(db, {"DELETE FROM attempts WHERE key = ?"}, {TextParam(key)});
  if (!r.ok()) return {"clear attempts: " + r.error};
  return {};
}

std::optional<std::string> PeekAgentName(std::string_view s) {
  std::size_t i = 0;
  SkipBlanks(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  while (true) {
    SkipBlanks(s, i);
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    const std::size_t keyStart = i;
    if (!SkipString(s, i)) return std::nullopt;
    // An overlong or undecodable key is passed over, not treated as the end. Comparing the decoded
    // text lets a key written with escapes match as well.
    auto key = DecodeString(s.substr(keyStart, i - keyStart), 64);
    SkipBlanks(s, i);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    SkipBlanks(s, i);
    const std::size_t valueStart = i;
    // Nested containers are skipped whole, so an "agent" inside another object is not taken for
    // the top-level one.
    if (!SkipValue(s, i)) return std::nullopt;
    if (key && *key == "agent") {
      return DecodeString(s.substr(valueStart, i - valueStart), kMaxAgentValueBytes);
    }
    SkipBlanks(s, i);
    if (i >= s.size() || s[i] != ',') return std::nullopt;
    ++i;
  }
}

}  // namespace wardix
