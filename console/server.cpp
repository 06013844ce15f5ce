#include "console/server.h"

#include <ini.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>

#include "agent/hmac.h"
#include "console/webapi.h"

namespace wardix {
namespace {

// Agents' names and OS texts end up in log lines and in the operator's
// one-line-per-agent listing, so they are held to a sane size and kept free of
// control characters.
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxOsBytes = 1024;
constexpr std::size_t kMaxKeyBytes = 1024;

// httplib calls the logger on the thread that ran the handler, right after it,
// so a handler leaves the agent's name here for the request's log line.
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
  std::string error;
  StoreConn* db = ThreadStore(StoreOf(s), error);
  if (!db) {
    Log("store: " + error);
    Reply(res, 500, "store unavailable");
  }
  return db;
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
  bool pinOk = !s.pin.empty() && PinMatches(pin, s.pin);
  if (!pinOk) {
    StoreConn* db = RequestStore(s, res);
    if (!db) return;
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
  const std::string os = req.get_param_value("so");
  const std::string key = req.get_param_value("apikey");
  if (agent.empty() || !ValidText(agent, kMaxNameBytes)) {
    Reply(res, 400, "invalid agent name");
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
  StoreConn* db = RequestStore(s, res);
  if (!db) return;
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
  if (!found.value) {
    Reply(res, 404, "unknown agent");
    return;
  }
  const Agent& agent = *found.value;
  const std::string word = agent.armed ? "Armed" : "Disarmed";
  // The agent takes the word only with a MAC over its own fresh nonce, so an
  // answer cannot be replayed to it or made without the agent's key.
  const std::string mac = dorvane::HmacHex(agent.key, nonce + word);
  if (auto p = RecordPoll(db, name, Now()); !p.ok()) Log("action: " + p.error);
  nlohmann::json body = {{"action", word + "-" + mac}};
  res.status = 200;
  res.set_content(body.dump(), "application/json");
}

void HandleInsert(const Settings& s, RecordKind kind, const httplib::Request& req,
                  httplib::Response& res) {
  const RecordSchema& schema = SchemaOf(kind);
  nlohmann::json record = nlohmann::json::parse(req.body, nullptr, false);
  if (record.is_discarded() || !record.is_object()) {
    Reply(res, 400, "body is not a JSON object");
    return;
  }
  auto agentIt = record.find("agent");
  if (agentIt == record.end() || !agentIt->is_string()) {
    Reply(res, 400, "missing \"agent\"");
    return;
  }
  const std::string& agentName = agentIt->get_ref<const std::string&>();
  tLogAgent = agentName;

  StoreConn* db = RequestStore(s, res);
  if (!db) return;
  auto found = FindAgent(db, agentName);
  if (!found.ok()) {
    Log("insert: " + found.error);
    Reply(res, 500, "store error");
    return;
  }
  // Unknown names and wrong signatures get the same answer, so the answer
  // does not tell which agent names exist.
  if (!found.value || !dorvane::EqualConstantTime(req.get_header_value("Signature"),
                                                  dorvane::HmacHex(found.value->key, req.body))) {
    Reply(res, 401, "signature not valid for this agent");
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
  auto r = InsertRecord(db, kind, values, Now());
  if (!r.ok()) {
    Log("insert: " + r.error);
    Reply(res, 500, "store error");
    return;
  }
  // A record whose uuid is already stored was taken over before; the agent
  // may delete its row either way.
  Reply(res, 201, r.value ? "stored" : "already stored");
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
  if (section[0] != '\0') return fail("unexpected section [" + std::string(section) + "]");
  Settings& s = st->settings;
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
  } else {
    return fail("unknown setting \"" + std::string(key) + "\"");
  }
  return 1;
}

}  // namespace

void Log(std::string_view msg) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix, n);
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write per line keeps lines of concurrent requests whole.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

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
  return {std::move(s), {}};
}

StoreConfig StoreOf(const Settings& s) { return {s.store, s.db, s.postgres}; }

Console::~Console() { StopConsole(*this); }

void StopConsole(Console& console) {
  if (console.http) console.http->stop();
  if (console.loop.joinable()) console.loop.join();
}

Result<std::unique_ptr<Console>> StartConsole(const Settings& settings) {
  {
    auto store = OpenStore(StoreOf(settings));
    if (!store.ok()) return {{}, store.error};
  }
  auto c = std::make_unique<Console>();
  c->settings = settings;
  if (!settings.tlsCert.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(settings.tlsCert.c_str(),
                                                     settings.tlsKey.c_str());
    if (!tls->is_valid()) return {{}, "TLS certificate or key cannot be used"};
    c->http = std::move(tls);
  } else {
    c->http = std::make_unique<httplib::Server>();
  }

  // The console outlives its server, so handlers may hold its settings.
  const Settings* s = &c->settings;
  httplib::Server& http = *c->http;
  http.set_payload_max_length(settings.maxBody);
  // A reply goes out as separate writes (headers, then body). Under Nagle the
  // body waits for the client's delayed ACK of the headers, some 40 ms, on
  // every request after the first of a kept-alive connection.
  http.set_tcp_nodelay(true);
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
  RegisterOperatorRoutes(http, s, &c->limiter);
  // The operator's page runs only its own script and cannot be framed.
  http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; frame-ancestors 'none'; form-action 'self'");
    res.set_header("Cache-Control", "no-store");
  });
  http.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    tLogAgent.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // httplib's own handler would put the exception's text into a header.
  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          Log(std::string("request failed: ") + e.what());
        } catch (...) {
          Log("request failed");
        }
        Reply(res, 500, "internal error");
      });
  // The path only, never the query: nothing secret belongs in a log line.
  http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    Log(req.method + " " + Quote(req.path) + " " + std::to_string(res.status) +
        " agent=" + Quote(tLogAgent));
    tLogAgent.clear();
  });

  if (settings.port == 0) {
    c->port = http.bind_to_any_port(settings.listen);
    if (c->port < 0) return {{}, "cannot listen on " + settings.listen};
  } else {
    if (!http.bind_to_port(settings.listen, settings.port)) {
      return {{}, "cannot listen on " + settings.listen + ":" + std::to_string(settings.port)};
    }
    c->port = settings.port;
  }
  if (settings.pin.empty()) {
    Log("no shared enrolment PIN set (pin in the settings or WARDIX_CONSOLE_PIN): "
        "installers need a PIN an operator created");
  }
  Console* con = c.get();
  c->loop = std::thread([con] {
    con->http->listen_after_bind();
    con->loopEnded = true;
  });
  // stop() is a no-op until the accept loop runs; waiting here keeps a stop
  // right after the start from being lost.
  while (!c->http->is_running() && !c->loopEnded) std::this_thread::yield();
  return {std::move(c), {}};
}

}  // namespace wardix
