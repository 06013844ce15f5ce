// The console on each of its stores (store:0 SQLite, store:1 PostgreSQL),
// side by side:
//  - BM_SignedPosts: incident posts per second from 50 agents at once on
//    loopback, each post signed with its agent's key and checked, as the
//    agents' uplink sends them (one connection per post);
//  - BM_IncidentPage: the time one page of the incidents table takes with
//    1,000,000 incidents stored: the newest page, a page at the oldest end
//    reached by its key (before=), and an agent's oldest page.
// PostgreSQL runs as a throwaway server (tests/console/pg_server.sh) with
// fsync off; SQLite in WAL mode with synchronous=NORMAL does not sync each
// commit either.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/hmac.h"
#include "console/operators.h"
#include "console/server.h"
#include "console/sql.h"
#include "console/store.h"

namespace {

using wardix::StoreKind;

constexpr int kAgents = 50;
constexpr int kPostsPerAgent = 40;
constexpr std::int64_t kStoredIncidents = 1000000;
const std::string kPassword = "bench password 1234";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "console_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The PostgreSQL server of this run, started on first use.
struct PgRun {
  std::string dir;
  int databases = 0;
};
PgRun& Pg() {
  static PgRun pg;
  return pg;
}

void StopPg() {
  if (Pg().dir.empty()) return;
  std::string cmd = Quote(WARDIX_PG_SERVER_SCRIPT) + " stop " + Quote(Pg().dir);
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not stop PostgreSQL in %s\n", Pg().dir.c_str());
  Pg().dir.clear();
}

std::string FreshPgDatabase() {
  PgRun& pg = Pg();
  if (pg.dir.empty()) {
    pg.dir = "/tmp/wardix-bench-pg-" + std::to_string(::getpid());
    std::string cmd = Quote(WARDIX_PG_SERVER_SCRIPT) + " start " + Quote(pg.dir);
    if (std::system(cmd.c_str()) != 0) Die("cannot start PostgreSQL: " + cmd);
  }
  auto admin = wardix::ConnectStore({StoreKind::Postgres, "", "host=" + pg.dir + " dbname=postgres user=postgres"});
  if (!admin.ok()) Die(admin.error);
  const std::string name = "bench_" + std::to_string(++pg.databases);
  const std::string sql = "CREATE DATABASE " + name;
  if (auto r = wardix::Run(admin.value.get(), {sql.c_str()}, {}); !r.ok()) Die(r.error);
  return "host=" + pg.dir + " dbname=" + name + " user=postgres";
}

std::string ScratchDir() {
  std::string t = (std::filesystem::temp_directory_path() / "console_bench_XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) Die("mkdtemp");
  return t;
}

wardix::Settings FreshStore(StoreKind kind) {
  wardix::Settings s;
  s.port = 0;
  s.store = kind;
  if (kind == StoreKind::Sqlite) {
    s.db = ScratchDir() + "/console.db";
  } else {
    s.postgres = FreshPgDatabase();
  }
  return s;
}

std::unique_ptr<wardix::Console> Start(const wardix::Settings& s) {
  auto c = wardix::StartConsole(s);
  if (!c.ok()) Die(c.error);
  return std::move(c.value);
}

wardix::Db Store(const wardix::Settings& s) {
  auto db = wardix::ConnectStore(wardix::StoreOf(s));
  if (!db.ok()) Die(db.error);
  return std::move(db.value);
}

std::string AgentKey(int a) { return std::string(90, 'k') + std::to_string(1000000000 + a); }

// An incident as an agent's uplink posts it; pid and uuid differ per post,
// so no post is taken for a resent one.
std::string IncidentBody(const std::string& agent, int seq) {
  nlohmann::ordered_json j;
  for (const auto& f : wardix::SchemaOf(wardix::RecordKind::Incident).fields) j[std::string(f)] = "";
  j["agent"] = agent;
  j["time"] = std::to_string(1700000000 + seq / 10);
  j["command"] = "/tmp/.cache/payload --connect 203.0.113.7";
  j["parcommand"] = "/bin/bash";
  j["pid"] = std::to_string(10000 + seq);
  j["parpid"] = "4242";
  j["username"] = "www-data";
  j["integrity"] = "unknown";
  j["name"] = "Command Execution";
  j["uuid"] = agent + "-" + std::to_string(seq) + "-" + std::to_string(std::rand());
  return j.dump() + "\n";
}

void BM_SignedPosts(benchmark::State& state) {
  const auto kind = static_cast<StoreKind>(state.range(0));
  const wardix::Settings settings = FreshStore(kind);
  auto console = Start(settings);
  {
    auto db = Store(settings);
    for (int a = 0; a < kAgents; ++a) {
      if (!wardix::EnrollAgent(db.get(), "agent" + std::to_string(a), "Debian 12", AgentKey(a), 1).ok()) Die("enrol");
    }
  }
  // Bodies and signatures made beforehand: the agents' own cost is not
  // the console's.
  std::vector<std::vector<std::pair<std::string, std::string>>> posts(kAgents);
  std::int64_t iteration = 0, failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int a = 0; a < kAgents; ++a) {
      posts[a].clear();
      const std::string name = "agent" + std::to_string(a);
      for (int i = 0; i < kPostsPerAgent; ++i) {
        std::string body = IncidentBody(name, static_cast<int>(iteration * kPostsPerAgent + i));
        std::string sig = dorvane::HmacHex(AgentKey(a), body);
        posts[a].emplace_back(std::move(body), std::move(sig));
      }
    }
    ++iteration;
    state.ResumeTiming();
    std::atomic<std::int64_t> failures{0};
    std::vector<std::thread> agents;
    for (int a = 0; a < kAgents; ++a) {
      agents.emplace_back([&, a] {
        httplib::Client c("127.0.0.1", console->port);
        c.set_read_timeout(60, 0);
        for (const auto& [body, sig] : posts[a]) {
          auto r = c.Post("/sondas/insertinci", {{"Signature", sig}}, body, "application/json");
          if (!r || r->status != 201) ++failures;
        }
      });
    }
    for (auto& t : agents) t.join();
    failed += failures;
  }
  // A post without a 201 (a connection the listener's backlog dropped, say)
  // is one the agent sends again in a later cycle: counted apart, not as
  // accepted.
  const std::int64_t accepted = state.iterations() * kAgents * kPostsPerAgent - failed;
  state.SetItemsProcessed(accepted);
  state.counters["accepted_per_s"] = benchmark::Counter(static_cast<double>(accepted), benchmark::Counter::kIsRate);
  state.counters["not_accepted"] = static_cast<double>(failed);
  // Every accepted post took one row.
  auto db = Store(settings);
  auto n = wardix::Run(db.get(), {"SELECT count(*) FROM incidents"}, {});
  if (!n.ok() || wardix::FirstInt(n.value) != accepted) state.SkipWithError("stored rows do not match the posts");
}

// 1,000,000 incidents written straight into the store by the engine itself,
// spread over 50 agents and four titles.
void BulkLoad(wardix::StoreConn* db) {
  const wardix::Sql sql{
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO incidents(agent, time, command, parcommand, preload, audit, pid, parpid, username, "
      "preloadstring, modulestring, auditstring, binstring, integrity, modulepath, filetouched, dirfile, "
      "libloaded, name, uuid, received, digest) "
      "SELECT 'agent' || (i % 50), CAST(1700000000 + i AS TEXT), '/tmp/.cache/payload ' || i, '/bin/bash', "
      "'', '', CAST(i AS TEXT), '4242', 'www-data', '', '', '', '', 'unknown', '', '', '', '', "
      "CASE i % 4 WHEN 0 THEN 'Command Execution' WHEN 1 THEN 'Ptrace Attempt' "
      "WHEN 2 THEN 'Protected File Write' ELSE 'Kernel Module Load' END, "
      "'bulk-' || i, 1700000000 + i, 'bulk-' || i FROM n",
      "INSERT INTO incidents(agent, time, command, parcommand, preload, audit, pid, parpid, username, "
      "preloadstring, modulestring, auditstring, binstring, integrity, modulepath, filetouched, dirfile, "
      "libloaded, name, uuid, received, digest) "
      "SELECT convert_to('agent' || (i % 50), 'UTF8'), convert_to((1700000000 + i)::text, 'UTF8'), "
      "convert_to('/tmp/.cache/payload ' || i, 'UTF8'), '/bin/bash', '', '', convert_to(i::text, 'UTF8'), "
      "'4242', 'www-data', '', '', '', '', 'unknown', '', '', '', '', "
      "convert_to(CASE i % 4 WHEN 0 THEN 'Command Execution' WHEN 1 THEN 'Ptrace Attempt' "
      "WHEN 2 THEN 'Protected File Write' ELSE 'Kernel Module Load' END, 'UTF8'), "
      "convert_to('bulk-' || i, 'UTF8'), 1700000000 + i, 'bulk-' || i "
      "FROM generate_series(1, ?::bigint) AS i"};
  auto r = wardix::Run(db, sql, {wardix::IntParam(kStoredIncidents)});
  if (!r.ok()) Die("bulk load: " + r.error);
  if (db->kind == StoreKind::Postgres) {
    // As autovacuum would soon after: visibility map and statistics, so the
    // pages are not timed against its run.
    if (auto a = wardix::Run(db, {"VACUUM ANALYZE incidents"}, {}); !a.ok()) Die(a.error);
  } else if (auto a = wardix::Run(db, {"ANALYZE"}, {}); !a.ok()) {
    Die(a.error);
  }
}

struct Loaded {
  wardix::Settings settings;
  std::unique_ptr<wardix::Console> console;
  std::string cookie;
};

// One loaded console per store for every page benchmark.
Loaded& LoadedConsole(StoreKind kind) {
  static std::map<StoreKind, Loaded> loaded;
  auto it = loaded.find(kind);
  if (it != loaded.end()) return it->second;
  Loaded l;
  l.settings = FreshStore(kind);
  l.console = Start(l.settings);
  {
    auto db = Store(l.settings);
    const auto start = std::chrono::steady_clock::now();
    BulkLoad(db.get());
    std::fprintf(stderr, "%s: %lld incidents loaded in %.1f s\n", std::string(wardix::StoreKindName(kind)).c_str(),
                 static_cast<long long>(kStoredIncidents),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!wardix::AddOperator(db.get(), "bench", kPassword, std::time(nullptr)).ok()) Die("operator");
  }
  httplib::Client c("127.0.0.1", l.console->port);
  auto r = c.Post("/api/login", nlohmann::json{{"name", "bench"}, {"password", kPassword}}.dump(), "application/json");
  if (!r || r->status != 200) Die("login");
  std::string set = r->get_header_value("Set-Cookie");
  l.cookie = set.substr(0, set.find(';'));
  return loaded.emplace(kind, std::move(l)).first->second;
}

// page:0 newest, page:1 the oldest 50 by key, page:2 one agent's oldest 50.
void BM_IncidentPage(benchmark::State& state) {
  const auto kind = static_cast<StoreKind>(state.range(0));
  Loaded& l = LoadedConsole(kind);
  const char* paths[] = {"/api/incidents?limit=50", "/api/incidents?limit=50&before=51",
                         "/api/incidents?limit=50&agent=agent7&before=2600"};
  const std::string path = paths[state.range(1)];
  httplib::Client c("127.0.0.1", l.console->port);
  c.set_keep_alive(true);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = c.Get(path.c_str(), {{"Cookie", l.cookie}});
    if (!r || r->status != 200) {
      state.SkipWithError("page failed");
      break;
    }
    rows = nlohmann::json::parse(r->body).at("rows").size();
  }
  if (rows != 50) state.SkipWithError("a page of 50 was expected");
}

BENCHMARK(BM_SignedPosts)->ArgName("store")->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IncidentPage)
    ->ArgNames({"store", "page"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopPg();
  return 0;
}
