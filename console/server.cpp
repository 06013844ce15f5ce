#include "console/server.h"

#include <ini.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>

#include "common/hmac.h"
#include "common/log.h"
#include "console/lifecycle.h"
#include "console/webapi.h"

namespace wardix {
namespace {

// Agents' names and OS texts end up in log lines and in the operator's
// one-line-per-agent listing, so they are held to a sane size and kept free of
// control characters.
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxOsBytes = 1024;
constexpr std::size_t kMaxKeyBytes = 1024;

// The server calls the logger on the thread that ran the handler, right after
// it, so a handler leaves the agent's name here for the request's log line.
thread_local std::string tLogAgent;

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Renders outside text for a log line: quoted, control characters escaped,
// invalid UTF-8 replaced, so a request cannot forge or break log lines.
std::string Quote(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false,
                                             nlohmann::json::error_handler_t::replace);
}

bool ValidUtf8(std::string_view s) {
  try {
    (void)nlohmann::json(std::string(s)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

bool ValidText(std::string_view s, std::size_t maxBytes) {
  if (s.size() > maxBytes) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return ValidUtf8(s);
}

// The installer's keys are 100 letters and digits; anything printable of a
// reasonable length is taken, but nothing that would not survive the INI file
// on the agent's side unchanged.
bool ValidKey(std::string_view k) {
  if (k.empty() || k.size() > kMaxKeyBytes) return false;
  for (unsigned char c : k) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Compares digests of both PINs keyed alike, so the constant-time comparison
// sees equal lengths and the answer's timing tells nothing of the PIN's length.
bool PinMatches(std::string_view given, std::string_view configured) {
  constexpr std::string_view kDigestKey = "wardix-console enrolment PIN";
  return dorvane::EqualConstantTime(dorvane::HmacHex(kDigestKey, given),
                                    dorvane::HmacHex(kDigestKey, configured));
}

void Reply(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

StoreConn* RequestStore(const Settings& s, httplib::Response& res) {
  auto db = ThreadStore(StoreOf(s));
  if (!db.ok()) {
    Log("store: " + db.error);
    Reply(res, 500, "store unavailable");
    return nullptr;
  }
  return db.value;
}

// Wrong PINs are counted per client address before the PIN is compared, and
// a right one is given back, so an installer rolling out a fleet from one
// address is never held up while a guesser gets a few tries per window.
enum class Throttle { Pass, Refused, Failed };
Throttle TakeEnrolAttempt(const Settings& s, StoreConn* db, const std::string& key) {
  auto t = TakeAttempt(db, key, s.limits.enrolFailures, s.limits.windowSeconds, Now());
  if (!t.ok()) {
    Log("enrol: " + t.error);
    return Throttle::Failed;
  }
  return t.value ? Throttle::Pass : Throttle::Refused;
}

void HandleEnroll(const Settings& s, const httplib::Request& req, httplib::Response& res) {
  for (const char* field : {"agent", "apikey", "pin", "so"}) {
    if (!req.has_param(field)) {
      Reply(res, 400, std::string("missing field ") + field);
      return;
    }
  }
  const std::string agent = req.get_param_value("agent");
  tLogAgent = agent;
  // The PIN is checked before anything else is said about the request, so a
  // caller without it learns neither which names are taken nor what is valid.
  const std::string pin = req.get_param_value("pin");
  StoreConn* db = RequestStore(s, res);
  if (!db) return;
  const std::string throttleKey = LimitKey("enrol", RequestClient(s, req));
  switch (TakeEnrolAttempt(s, db, throttleKey)) {
    case Throttle::Pass: break;
    case Throttle::Refused: Reply(res, 429, "too many wrong enrolment PINs; try again later"); return;
    case Throttle::Failed: Reply(res, 500, "store error"); return;
  }
  bool pinOk = !s.pin.empty() && PinMatches(pin, s.pin);
  if (!pinOk) {
    auto used = UsePin(db, pin, Now());
    if (!used.ok()) {
      Log("enrol: " + used.error);
      Reply(res, 500, "store error");
      return;
    }
    pinOk = used.value;
  }
  if (!pinOk) {
    Reply(res, 403, "wrong enrolment PIN");
    return;
  }
  if (Status st = ReturnAttempt(db, throttleKey); !st.ok()) Log("enrol: " + st.error);
  const std::string os = req.get_param_value("so");
  const std::string key = req.get_param_value("apikey");
  if (agent.empty() || !ValidText(agent, kMaxNameBytes)) {
    Reply(res, 400, "invalid agent name");
    return;
  }
  if (HasOuterBlanks(agent)) {
    Reply(res, 400, "agent name starts or ends with a blank");
    return;
  }
  if (!ValidText(os, kMaxOsBytes)) {
    Reply(res, 400, "invalid so");
    return;
  }
  if (!ValidKey(key)) {
    Reply(res, 400, "invalid apikey");
    return;
  }
  auto r = EnrollAgent(db, agent, os, key, Now());
  if (!r.ok()) {
    Log("enrol: " + r.error);
    Reply(res, 500, "store error");
  } else if (r.value == EnrollOutcome::NameTaken) {
    Reply(res, 409, "agent name is in use");
  } else {
    Reply(res, 201, "enrolled");
  }
}

// Answers for names no agent has are made with this console's own secret, so
// they look like any other agent's answer: a stranger cannot tell which names
// exist, and without the agent's key no answer is worth anything to him.
const std::string& DecoySecret() {
  static const std::string secret = [] {
    unsigned char b[32];
    if (RAND_bytes(b, sizeof b) != 1) return std::string("no random bytes");
    return std::string(reinterpret_cast<char*>(b), sizeof b);
  }();
  return secret;
}

void HandleAction(const Settings& s, const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.matches[1];
  tLogAgent = name;
  const std::string nonce = req.get_header_value("Nonce");
  if (!AllDigits(nonce)) {
    Reply(res, 400, "Nonce must be decimal digits");
    return;
  }
  StoreConn* db = RequestStore(s, res);
  if (!db) return;
  auto found = FindAgent(db, name);
  if (!found.ok()) {
    Log("action: " + found.error);
    Reply(res, 500, "store error");
    return;
  }
  // A poll proves nothing about who sent it, so it changes nothing the
  // console shows: only signed posts count as the agent being heard from.
  std::string word = "Disarmed";
  std::string mac;
  if (found.value) {
    word = found.value->armed ? "Armed" : "Disarmed";
    // The agent takes the word only with a MAC over its own fresh nonce, so
    // an answer cannot be replayed to it or made without the agent's key.
    mac = dorvane::HmacHex(found.value->key, nonce + word);
  } else {
    mac = dorvane::HmacHex(DecoySecret(), nonce + word + "\n" + name);
  }
  nlohmann::json body = {{"action", word + "-" + mac}};
  res.status = 200;
  res.set_content(body.dump(), "application/json");
}

void HandleInsert(const Settings& s, RecordKind kind, const httplib::Request& req,
                  httplib::Response& res) {
  const RecordSchema& schema = SchemaOf(kind);
  // The signature is checked before the body is parsed: a tree of an
  // unsigned body would cost many times its size for nothing.
  auto agentName = PeekAgentName(req.body);
  if (!agentName) {
    Reply(res, 400, "missing \"agent\"");
    return;
  }
  tLogAgent = *agentName;

  StoreConn* db = RequestStore(s, res);
  if (!db) return;
  // Unknown names and wrong signatures get the same answer, so the answer
  // does not tell which agent names exist.
  const auto deny = [&res] { Reply(res, 401, "signature not valid for this agent"); };
  const std::string signature = req.get_header_value("Signature");
  const auto signedBy = [&](const SigningKey& k) {
    return k.key && dorvane::EqualConstantTime(signature, dorvane::HmacHex(*k.key, req.body));
  };
  // The key this connection remembers spares a store round trip per post;
  // a key changed since is read again before the post is refused.
  auto key = AgentSigningKey(db, *agentName, false);
  if (key.ok() && key.value.remembered && !signedBy(key.value)) key = AgentSigningKey(db, *agentName, true);
  if (!key.ok()) {
    Log("insert: " + key.error);
    Reply(res, 500, "store error");
    return;
  }
  if (!signedBy(key.value)) {
    deny();
    return;
  }

  nlohmann::json record = nlohmann::json::parse(req.body, nullptr, false);
  if (record.is_discarded() || !record.is_object()) {
    Reply(res, 400, "body is not a JSON object");
    return;
  }
  // A second "agent" member further on would be the one the parser keeps:
  // the record is stored only under the name whose key signed it.
  auto agentIt = record.find("agent");
  if (agentIt == record.end() || !agentIt->is_string() || agentIt->get_ref<const std::string&>() != *agentName) {
    Reply(res, 400, "\"agent\" given twice");
    return;
  }

  std::vector<std::string> values;
  values.reserve(schema.fields.size());
  for (std::string_view field : schema.fields) {
    auto it = record.find(field);
    if (it == record.end() || !it->is_string()) {
      Reply(res, 400, "missing string \"" + std::string(field) + "\"");
      return;
    }
    values.push_back(it->get<std::string>());
  }
  const std::int64_t now = Now();
  auto r = InsertSignedRecord(db, kind, values, now, *agentName, *key.value.key);
  if (!r.ok()) {
    Log("insert: " + r.error);
    Reply(res, 500, "store error");
    return;
  }
  // Removed or re-keyed after this connection read the key.
  if (r.value == SignedInsert::KeyNotCurrent) {
    deny();
    return;
  }
  if (Status st = RecordSignedPost(db, *agentName, now); !st.ok()) Log("insert: " + st.error);
  // A record whose uuid is already stored was taken over before; the agent
  // may delete its row either way.
  Reply(res, 201, r.value == SignedInsert::Stored ? "stored" : "already stored");
}

struct IniState {
  Settings settings;
  std::string error;
};

int OnIniEntry(void* user, const char* section, const char* name, const char* value) {
  auto* st = static_cast<IniState*>(user);
  const std::string_view key = name;
  auto fail = [&](std::string why) {
    if (st->error.empty()) st->error = std::move(why);
    return 0;
  };
  Settings& s = st->settings;
  if (std::string_view(section) == "alerts") {
    std::string why;
    if (!ReadAlertSetting(s.alerts, key, value, why)) return fail("unknown setting \"" + std::string(key) + "\" in [alerts]");
    if (!why.empty()) return fail(why);
    return 1;
  }
  if (section[0] != '\0') return fail("unexpected section [" + std::string(section) + "]");
  if (key == "listen") {
    s.listen = value;
  } else if (key == "port") {
    std::string_view v = value;
    int port = -1;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
    if (ec != std::errc() || end != v.data() + v.size() || port < 0 || port > 65535) {
      return fail("port must be a number from 0 to 65535");
    }
    s.port = port;
  } else if (key == "store") {
    std::string_view v = value;
    if (v == StoreKindName(StoreKind::Sqlite)) {
      s.store = StoreKind::Sqlite;
    } else if (v == StoreKindName(StoreKind::Postgres)) {
      s.store = StoreKind::Postgres;
    } else {
      return fail("store must be sqlite or postgresql");
    }
  } else if (key == "db") {
    s.db = value;
  } else if (key == "postgres") {
    s.postgres = value;
  } else if (key == "pin") {
    s.pin = value;
  } else if (key == "tls_cert") {
    s.tlsCert = value;
  } else if (key == "tls_key") {
    s.tlsKey = value;
  } else if (auto limit = ReadLimitSetting(s.limits, key, value); limit.value) {
    if (!limit.ok()) return fail(limit.error);
  } else if (key == "request_timeout" || key == "idle_timeout" || key == "max_connections" ||
             key == "workers") {
    std::string_view v = value;
    long n = -1;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    const long most = key == "max_connections" ? 1000000 : key == "workers" ? 256 : 3600;
    if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > most) {
      return fail(std::string(key) + " must be a number from 1 to " + std::to_string(most));
    }
    if (key == "request_timeout") s.requestTimeout = std::chrono::seconds(n);
    if (key == "idle_timeout") s.idleTimeout = std::chrono::seconds(n);
    if (key == "max_connections") s.maxConnections = static_cast<std::size_t>(n);
    if (key == "workers") s.workers = static_cast<unsigned>(n);
  } else {
    return fail("unknown setting \"" + std::string(key) + "\"");
  }
  return 1;
}

}  // namespace

void Log(std::string_view msg) { dorvane::Log(msg); }

Result<Settings> LoadSettings(const std::string& path, const char* envPin) {
  IniState st;
  int rc = ini_parse(path.c_str(), OnIniEntry, &st);
  if (rc == -1) return {{}, "cannot read settings file " + path};
  if (rc != 0) {
    std::string why = st.error.empty() ? "syntax error" : st.error;
    return {{}, path + ":" + std::to_string(rc) + ": " + why};
  }
  Settings& s = st.settings;
  // A setting of the other engine would be silently ignored: refused, so a
  // console never serves from a store its operator did not mean.
  if (s.store == StoreKind::Sqlite) {
    if (s.db.empty()) return {{}, path + ": setting \"db\" is required"};
    if (!s.postgres.empty()) return {{}, path + ": \"postgres\" needs store = postgresql"};
  } else {
    if (s.postgres.empty()) return {{}, path + ": store = postgresql needs \"postgres\", a connection string"};
    if (!s.db.empty()) return {{}, path + ": \"db\" is the SQLite file; with store = postgresql leave it out"};
  }
  if (s.pin.empty() && envPin != nullptr) s.pin = envPin;
  if (s.tlsCert.empty() != s.tlsKey.empty()) {
    return {{}, path + ": tls_cert and tls_key go together"};
  }
  if (Status a = CheckAlertSettings(s.alerts); !a.ok()) return {{}, path + ": [alerts]: " + a.error};
  return {std::move(s), {}};
}

StoreConfig StoreOf(const Settings& s) { return {s.store, s.db, s.postgres}; }

std::string RequestClient(const Settings& s, const httplib::Request& req) {
  const std::size_t lines = req.get_header_value_count("X-Forwarded-For");
  return ClientAddress(s.limits, req.remote_addr,
                       lines == 0 ? std::string() : req.get_header_value("X-Forwarded-For", lines - 1));
}

Console::~Console() { StopConsole(*this); }

void StopConsole(Console& console) {
  if (console.http) StopHttp(*console.http);
  console.alerts.reset();
}

Result<std::unique_ptr<Console>> StartConsole(const Settings& settings) {
  if (Status pin = CheckSharedPin(settings.pin); !pin.ok()) return {{}, pin.error};
  {
    auto store = OpenStore(StoreOf(settings));
    if (!store.ok()) return {{}, store.error};
  }
  auto c = std::make_unique<Console>();
  c->settings = settings;

  // The console outlives its server, so handlers may hold its settings.
  const Settings* s = &c->settings;
  auto router = std::make_shared<HttpRouter>();
  HttpRouter& http = *router;
  http.Post("/sondas/enroll", [s](const httplib::Request& req, httplib::Response& res) {
    HandleEnroll(*s, req, res);
  });
  // A "/" in an agent's name stays a path separator in the poll's URL.
  http.Get(R"(/sondas/action/(.+))", [s](const httplib::Request& req, httplib::Response& res) {
    HandleAction(*s, req, res);
  });
  for (RecordKind kind : AllRecordKinds()) {
    http.Post(std::string(SchemaOf(kind).path),
              [s, kind](const httplib::Request& req, httplib::Response& res) {
                HandleInsert(*s, kind, req, res);
              });
  }
  RegisterOperatorRoutes(http, s);
  // The operator's page runs only its own script and cannot be framed.
  http.postRouting = [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; frame-ancestors 'none'; form-action 'self'");
    res.set_header("Cache-Control", "no-store");
  };
  http.preRouting = [](const httplib::Request&, httplib::Response&) { tLogAgent.clear(); };
  // An exception's text is for the log, never for the client.
  http.onException = [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      Log(std::string("request failed: ") + e.what());
    } catch (...) {
      Log("request failed");
    }
    Reply(res, 500, "internal error");
  };
  // The path only, never the query: nothing secret belongs in a log line.
  http.logger = [](const httplib::Request& req, const httplib::Response& res) {
    Log(req.method + " " + Quote(req.path) + " " + std::to_string(res.status) +
        " agent=" + Quote(tLogAgent));
    tLogAgent.clear();
  };

  HttpLimits limits;
  limits.maxBody = settings.maxBody;
  limits.requestTimeout = settings.requestTimeout;
  limits.idleTimeout = settings.idleTimeout;
  limits.maxConnections = settings.maxConnections;
  limits.workers = settings.workers;
  // Forwarders read the store on their own connections: intake never waits
  // for a sink. They start first, so a new sink's starting point comes
  // before the first post.
  auto alerts = StartAlertForwarders(settings.alerts, StoreOf(settings));
  if (!alerts.ok()) return {{}, alerts.error};
  c->alerts = std::move(alerts.value);
  auto started = StartHttp({settings.listen, settings.port, settings.tlsCert, settings.tlsKey}, limits,
                           std::move(router));
  if (!started.ok()) return {{}, started.error};
  c->http = std::move(started.value);
  c->port = HttpPort(*c->http);
  if (settings.pin.empty()) {
    Log("no shared enrolment PIN set (pin in the settings or WARDIX_CONSOLE_PIN): "
        "installers need a PIN an operator created");
  }
  return {std::move(c), {}};
}

}  // namespace wardix
