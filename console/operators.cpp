/*
 * Keeps accounts, login sessions and enrolment PINs in three tables on SQLite or PostgreSQL.
 * Passwords take the slow, salted scrypt route, while session tokens and PINs are random values
 * stored and looked up by their SHA-256 digest, so the plain value is handed back at creation and
 * cannot be read from the store later. PrepareOperatorTables has to run before the other database
 * calls. The caller supplies the time as now, in seconds, which decides expiry. A refusal such as
 * a wrong password or an unknown token is a false or empty value without an error; error text
 * means the operation itself failed.
 */
#include "console/operators.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>

#include "common/hex.h"
#include "common/hmac.h"
#include "console/sql.h"

namespace wardix {
namespace {

// Both schema texts must keep the same tables and column names, because the queries below are
// written once for both databases. An INTEGER PRIMARY KEY in SQLite is the row's own id, so
// CreatePin can leave it out of its INSERT.
constexpr const char* kSqliteOperatorSchema = R"sql(
CREATE TABLE IF NOT EXISTS operators(
  name    TEXT PRIMARY KEY NOT NULL,
  hash    TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions(
  digest   TEXT PRIMARY KEY NOT NULL,
  operator TEXT NOT NULL,
  csrf     TEXT NOT NULL,
  expires  INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pins(
  id         INTEGER PRIMARY KEY,
  digest     TEXT NOT NULL UNIQUE,
  label      TEXT NOT NULL,
  created_by TEXT NOT NULL,
  created    INTEGER NOT NULL,
  expires    INTEGER NOT NULL,
  revoked    INTEGER NOT NULL DEFAULT 0,
  uses       INTEGER NOT NULL DEFAULT 0
);
)sql";

// The times are BIGINT here because PostgreSQL's INTEGER has 32 bits, while the code passes 64-bit
// seconds. The flag revoked stays a number, 0 or 1, so that ListPins can read it the same way from
// either database.
constexpr const char* kPgOperatorSchema = R"sql(
CREATE TABLE IF NOT EXISTS operators(
  name    TEXT PRIMARY KEY NOT NULL,
  hash    TEXT NOT NULL,
  created BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions(
  digest   TEXT PRIMARY KEY NOT NULL,
  operator TEXT NOT NULL,
  csrf     TEXT NOT NULL,
  expires  BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS pins(
  id         BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  digest     TEXT NOT NULL UNIQUE,
  label      TEXT NOT NULL,
  created_by TEXT NOT NULL,
  created    BIGINT NOT NULL,
  expires    BIGINT NOT NULL,
  revoked    SMALLINT NOT NULL DEFAULT 0,
  uses       BIGINT NOT NULL DEFAULT 0
);
)sql";

// scrypt cost: about 50 ms per hash on one core of a small server, and 32 MiB.
constexpr std::uint64_t kScryptN = 1u << 15;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
// scrypt needs about 128 * N * r bytes: 128 * 32768 * 8 is 32 MiB, which fits under this 64 MiB
// ceiling. Doubling N needs slightly more than 64 MiB, so hashing and verifying would both fail
// unless this limit is raised too.
constexpr std::uint64_t kScryptMaxMem = 64u << 20;

// Base64 takes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock also writes a
// closing NUL, hence the extra byte that the resize drops. A 16-byte salt needs 25 bytes of room
// and gives 24 characters.
std::string B64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(w));
  return out;
}

// Gives nothing for text whose length is not a multiple of 4 or that EVP_DecodeBlock rejects, so
// VerifyPassword can treat a damaged stored hash as a mismatch.
std::optional<std::string> UnB64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out(s.size() / 4 * 3 + 1, '\0');
  int w = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (w < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes. The 24 characters of a 16-byte salt end
  // in "==" and decode to 18, so 2 must come off; otherwise scrypt would get a different salt from
  // the one used for hashing.
  std::size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(w) - pad);
  return out;
}

bool Scrypt(std::string_view password, std::string_view salt, std::uint64_t n, std::uint64_t r,
            std::uint64_t p, unsigned char* out, std::size_t outLen) {
  return EVP_PBE_scrypt(password.data(), password.size(),
                        reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), n, r, p,
                        kScryptMaxMem, out, outLen) == 1;
}

// Returns an empty string when the random generator fails. Callers must test for that before
// storing anything, or they would hand out an empty secret.
std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(bytes)) != 1) return {};
  return dorvane::HexOf(b.data(), b.size());
}

// Session tokens and PINs are long random texts, so a plain digest is
// enough to keep the store from holding anything a thief could replay.
std::string Digest(std::string_view secret) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(secret.data(), secret.size(), md, &len, EVP_sha256(), nullptr);
  return B64(md, len);
}

bool ValidOperatorName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // The bytes are read as unsigned so that those above 0x7f compare as large values. The range
  // 0x21 to 0x7e leaves out the space, control characters and everything beyond ASCII.
  for (unsigned char c : name) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// Zero stands for empty text, trailing characters and overflow alike, which works because
// VerifyPassword refuses a zero cost anyway: "32768" gives 32768, "32768x" gives 0.
std::uint64_t ParseU64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// Made on first use and kept for the life of the process. It comes from HashPassword, so it
// carries the current cost settings and follows them when they change.
const std::string& DummyHash() {
  static const std::string h = HashPassword("no such operator, same cost");
  return h;
}

}  // namespace

Status PrepareOperatorTables(StoreConn* db) {
  return RunScript(db, kSqliteOperatorSchema, kPgOperatorSchema);
}

// Returns an empty string if the salt or the hash cannot be made; callers must check this before
// writing to the store. A fresh salt means that the same password gives a different text on each
// call.
std::string HashPassword(std::string_view password) {
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) return {};
  std::string saltText(reinterpret_cast<char*>(salt), sizeof salt);
  unsigned char hash[32];
  if (!Scrypt(password, saltText, kScryptN, kScryptR, kScryptP, hash, sizeof hash)) return {};
  return "scrypt$" + std::to_string(kScryptN) + "$" + std::to_string(kScryptR) + "$" +
         std::to_string(kScryptP) + "$" + B64(salt, sizeof salt) + "$" + B64(hash, sizeof hash);
}

// Takes the cost, salt and hash length from the stored text instead of the constants above, so
// hashes made with older settings still verify. The answer is false for a mismatch and for
// malformed text.
bool VerifyPassword(std::string_view password, std::string_view stored) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (parts.size() < 6) {
    std::size_t d = stored.find('$', at);
    parts.push_back(stored.substr(at, d == std::string_view::npos ? std::string_view::npos : d - at));
    if (d == std::string_view::npos) break;
    at = d + 1;
  }
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  std::uint64_t n = ParseU64(parts[1]), r = ParseU64(parts[2]), p = ParseU64(parts[3]);
  auto salt = UnB64(parts[4]);
  auto want = UnB64(parts[5]);
  // The upper bound of 64 matches the got buffer below, which scrypt fills with as many bytes as
  // the stored hash has. An empty hash must be refused, since it would leave nothing to compare.
  if (!n || !r || !p || !salt || !want || want->empty() || want->size() > 64) return false;
  unsigned char got[64];
  if (!Scrypt(password, *salt, n, r, p, got, want->size())) return false;
  return dorvane::EqualConstantTime(std::string(reinterpret_cast<char*>(got), want->size()), *want);
}

Status AddOperator(StoreConn* db, std::string_view name, std::string_view password, std::int64_t now) {
  if (!ValidOperatorName(name)) return {"operator names are 1 to 64 printable characters without spaces"};
  if (password.size() < kMinPasswordBytes) {
    return {"passwords need at least " + std::to_string(kMinPasswordBytes) + " characters"};
  }
  std::string hash = HashPassword(password);
  if (hash.empty()) return {"password hashing failed"};
  // The insert itself tests whether the name is taken: a conflict changes no row, which is
  // reported below as an existing operator. Two simultaneous calls for one name therefore cannot
  // both succeed.
  auto r = Run(db, {"INSERT INTO operators(name, hash, created) VALUES(?, ?, ?) ON CONFLICT(name) DO NOTHING"},
               {TextParam(name), TextParam(hash), IntParam(now)});
  if (!r.ok()) return {"add operator: " + r.error};
  if (r.value.changed == 0) return {"operator \"" + std::string(name) + "\" exists"};
  return {};
}

Status SetOperatorPassword(StoreConn* db, std::string_view name, std::string_view password) {
  if (password.size() < kMinPasswordBytes) {
    return {"passwords need at least " + std::to_string(kMinPasswordBytes) + " characters"};
  }
  // A malformed name cannot belong to an account made by AddOperator, so it gets the same answer
  // as an unknown one and no hash is computed for it.
  if (!ValidOperatorName(name)) return {"no operator \"" + std::string(name) + "\""};
  std::string hash = HashPassword(password);
  if (hash.empty()) return {"password hashing failed"};
  auto r = Run(db, {"UPDATE operators SET hash = ? WHERE name = ?"}, {TextParam(hash), TextParam(name)});
  if (!r.ok()) return {"set password: " + r.error};
  if (r.value.changed == 0) return {"no operator \"" + std::string(name) + "\""};
  // Sessions opened with the old password end with it.
  auto d = Run(db, {"DELETE FROM sessions WHERE operator = ?"}, {TextParam(name)});
  if (!d.ok()) return {"end sessions: " + d.error};
  return {};
}

Result<bool> CheckLogin(StoreConn* db, std::string_view name, std::string_view password) {
  // A name no operator can have is not looked up, but costs the same time.
  if (ValidOperatorName(name)) {
    auto r = Run(db, {"SELECT hash FROM operators WHERE name = ?"}, {TextParam(name)});
    if (!r.ok()) return {false, "login: " + r.error};
    if (!r.value.table.rows.empty()) return {VerifyPassword(password, r.value.table.rows[0][0].text), {}};
  }
  (void)VerifyPassword(password, DummyHash());
  return {false, {}};
}

Result<Session> CreateSession(StoreConn* db, std::string_view operatorName, std::int64_t now) {
  Session s;
  s.token = RandomHex(32);
  s.csrf = RandomHex(32);
  if (s.token.empty() || s.csrf.empty()) return {{}, "no random bytes"};
  s.operatorName = operatorName;
  // The lifetime is fixed at login and FindSession does not extend it. A session created at 1000
  // gets 1000 + 28800 = 29800 as its end.
  s.expires = now + kSessionSeconds;
  auto r = Run(db, {"INSERT INTO sessions(digest, operator, csrf, expires) VALUES(?, ?, ?, ?)"},
               {TextParam(Digest(s.token)), TextParam(operatorName), TextParam(s.csrf), IntParam(s.expires)});
  if (!r.ok()) return {{}, "create session: " + r.error};
  return {std::move(s), {}};
}

Result<std::optional<Session>> FindSession(StoreConn* db, std::string_view token, std::int64_t now) {
  if (token.empty()) return {std::nullopt, {}};
  // Purging first is what enforces expiry, since the SELECT below does not test the time. A
  // session ending at 29800 is found at 29799 and deleted at 29800.
  auto purge = Run(db, {"DELETE FROM sessions WHERE expires <= ?"}, {IntParam(now)});
  if (!purge.ok()) return {std::nullopt, "expire sessions: " + purge.error};
  auto r = Run(db, {"SELECT operator, csrf, expires FROM sessions WHERE digest = ?"}, {TextParam(Digest(token))});
  if (!r.ok()) return {std::nullopt, "find session: " + r.error};
  if (r.value.table.rows.empty()) return {std::nullopt, {}};
  const auto& row = r.value.table.rows[0];
  Session s;
  s.token = token;
  s.operatorName = row[0].text;
  s.csrf = row[1].text;
  s.expires = row[2].i;
  return {std::move(s), {}};
}

// An unknown or already ended token deletes nothing and still counts as success, so logging out
// twice is no error.
Status EndSession(StoreConn* db, std::string_view token) {
  auto r = Run(db, {"DELETE FROM sessions WHERE digest = ?"}, {TextParam(Digest(token))});
  if (!r.ok()) return {"end session: " + r.error};
  return {};
}

Result<NewPin> CreatePin(StoreConn* db, std::string_view label, std::int64_t lifetimeSeconds,
                         std::string_view createdBy, std::int64_t now) {
  if (lifetimeSeconds <= 0) return {{}, "a PIN needs a lifetime"};
  if (label.size() > 200) return {{}, "label too long"};
  // Bytes from 0x80 up pass, so UTF-8 labels are accepted; the limit of 200 above therefore counts
  // bytes, not characters.
  for (unsigned char c : label) {
    if (c < 0x20 || c == 0x7f) return {{}, "label holds control characters"};
  }
  NewPin p;
  // Letters and digits only: the installer passes it on a command line.
  p.pin = RandomHex(12);
  if (p.pin.empty()) return {{}, "no random bytes"};
  p.info.label = label;
  p.info.createdBy = createdBy;
  p.info.created = now;
  p.info.expires = now + lifetimeSeconds;
  auto r = Run(db,
               {"INSERT INTO pins(digest, label, created_by, created, expires) VALUES(?, ?, ?, ?, ?) RETURNING id"},
               {TextParam(Digest(p.pin)), TextParam(label), TextParam(createdBy), IntParam(now),
                IntParam(p.info.expires)});
  if (!r.ok()) return {{}, "create PIN: " + r.error};
  // The database assigns the id, so it is read back from RETURNING. RevokePin needs it, as the PIN
  // itself is not stored.
  auto id = FirstInt(r.value);
  if (!id) return {{}, "create PIN: no id"};
  p.info.id = *id;
  return {std::move(p), {}};
}

Result<std::vector<PinInfo>> ListPins(StoreConn* db) {
  auto r = Run(db, {"SELECT id, label, created_by, created, expires, revoked, uses FROM pins ORDER BY id DESC"}, {});
  if (!r.ok()) return {{}, "list PINs: " + r.error};
  std::vector<PinInfo> out;
  for (const auto& row : r.value.table.rows) {
    out.push_back({row[0].i, row[1].text, row[2].text, row[3].i, row[4].i, row[5].i != 0, row[6].i});
  }
  return {std::move(out), {}};
}

// The row stays, so a revoked PIN still shows up in ListPins with its count of uses. Revoking it
// again matches the row and gives true once more.
Result<bool> RevokePin(StoreConn* db, std::int64_t id) {
  auto r = Run(db, {"UPDATE pins SET revoked = 1 WHERE id = ?"}, {IntParam(id)});
  if (!r.ok()) return {false, "revoke PIN: " + r.error};
  return {r.value.changed > 0, {}};
}

Result<bool> UsePin(StoreConn* db, std::string_view pin, std::int64_t now) {
  if (pin.empty()) return {false, {}};
  // Test and count are one statement, so a revocation cannot slip in between them. A PIN may be
  // used repeatedly until it expires or is revoked, and it no longer works at the very second of
  // its expiry.
  auto r = Run(db, {"UPDATE pins SET uses = uses + 1 WHERE digest = ? AND revoked = 0 AND expires > ?"},
               {TextParam(Digest(pin)), IntParam(now)});
  if (!r.ok()) return {false, "use PIN: " + r.error};
  return {r.value.changed > 0, {}};
}

}  // namespace wardix
