#include "console/triage.h"

#include <charconv>

#include "console/sql.h"
#include "console/tally.h"

namespace wardix {
namespace {

// Whether a table of the store has a column; the migrations below add what
// an earlier version's store lacks, and fill it only then.
Result<bool> HasColumn(StoreConn* db, const char* table, const char* column) {
  auto r = Run(db,
               {"SELECT count(*) FROM pragma_table_info(?) WHERE name = ?",
                "SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() "
                "AND table_name = ? AND column_name = ?"},
               {TextParam(table), TextParam(column)});
  if (!r.ok()) return {false, r.error};
  return {FirstInt(r.value).value_or(0) > 0, {}};
}

constexpr int Rank(std::string_view state) {
  return state == "new" ? 0 : state == "acknowledged" ? 1 : state == "resolved" ? 2 : -1;
}

}  // namespace

Status PrepareTriageColumns(StoreConn* db) {
  auto has = HasColumn(db, "incidents", "event_time");
  if (!has.ok()) return {"triage columns: " + has.error};
  if (!has.value) {
    // Rows stored before the column existed get their time from the agent's
    // text, where it is a plain number of seconds.
    Status s = RunScript(
        db,
        "ALTER TABLE incidents ADD COLUMN event_time INTEGER;"
        "UPDATE incidents SET event_time = CAST(time AS INTEGER) WHERE length(time) BETWEEN 1 AND 18 "
        "AND time NOT GLOB '*[^0-9]*';",
        "ALTER TABLE incidents ADD COLUMN IF NOT EXISTS event_time BIGINT;"
        "UPDATE incidents SET event_time = encode(time, 'escape')::bigint "
        "WHERE event_time IS NULL AND encode(time, 'escape') ~ '^[0-9]{1,18}$';");
    if (!s.ok()) return {"event time column: " + s.error};
  }
  has = HasColumn(db, "incidents", "state");
  if (!has.ok()) return {"triage columns: " + has.error};
  if (!has.value) {
    // Every incident stored before triage existed is new: nobody has said
    // otherwise.
    Status s = RunScript(
        db,
        "ALTER TABLE incidents ADD COLUMN state TEXT NOT NULL DEFAULT 'new' "
        "CHECK (state IN ('new', 'acknowledged', 'resolved'));"
        "ALTER TABLE incidents ADD COLUMN state_by TEXT;"
        "ALTER TABLE incidents ADD COLUMN state_at INTEGER;"
        "ALTER TABLE incidents ADD COLUMN state_note TEXT;",
        "ALTER TABLE incidents ADD COLUMN IF NOT EXISTS state TEXT NOT NULL DEFAULT 'new' "
        "CHECK (state IN ('new', 'acknowledged', 'resolved'));"
        "ALTER TABLE incidents ADD COLUMN IF NOT EXISTS state_by TEXT;"
        "ALTER TABLE incidents ADD COLUMN IF NOT EXISTS state_at BIGINT;"
        "ALTER TABLE incidents ADD COLUMN IF NOT EXISTS state_note TEXT;");
    if (!s.ok()) return {"state columns: " + s.error};
  }
  // The chart reads by event time; the list pages by state; the overview
  // counts new incidents per agent from the index alone.
  constexpr const char* kIndexes =
      "CREATE INDEX IF NOT EXISTS incidents_event_time ON incidents(event_time, name);"
      "CREATE INDEX IF NOT EXISTS incidents_state ON incidents(state, id);"
      "CREATE INDEX IF NOT EXISTS incidents_state_agent ON incidents(state, agent);";
  if (Status s = RunScript(db, kIndexes, kIndexes); !s.ok()) return {"triage indexes: " + s.error};
  return {};
}

std::optional<std::int64_t> EventSeconds(std::string_view time) {
  if (time.empty() || time.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), v);
  if (ec != std::errc() || end != time.data() + time.size() || v < 0) return std::nullopt;
  return v;
}

bool IsTriageState(std::string_view state) { return Rank(state) >= 0; }

Status CheckTriage(const TriageChange& c) {
  if (!IsTriageState(c.state)) return {"state must be new, acknowledged or resolved"};
  if (c.note.size() > 2000) return {"a note is at most 2000 bytes"};
  for (unsigned char ch : c.note) {
    if (ch < 0x20 || ch == 0x7f) return {"a note holds no control characters"};
  }
  return {};
}

Result<bool> SetIncidentState(StoreConn* db, std::int64_t id, const TriageChange& c) {
  if (Status s = CheckTriage(c); !s.ok()) return {false, s.error};
  auto r = Run(db, {"UPDATE incidents SET state = ?, state_by = ?, state_at = ?, state_note = ? WHERE id = ?"},
               {TextParam(c.state), TextParam(c.by), IntParam(c.at), TextParam(c.note), IntParam(id)});
  if (!r.ok()) return {false, "triage: " + r.error};
  return {r.value.changed > 0, {}};
}

Result<std::int64_t> SetFilteredState(StoreConn* db, const RecordFilter& filter, const TriageChange& c) {
  if (Status s = CheckTriage(c); !s.ok()) return {0, s.error};
  RecordFilter f = filter;
  f.before.reset();
  auto w = FilterWhere(RecordKind::Incident, f);
  if (!w.ok()) return {0, w.error};
  // Only states before the target move: the filter's own state, if any,
  // narrows further.
  std::string earlier = c.state == "resolved" ? " AND state IN ('new', 'acknowledged')"
                        : c.state == "acknowledged" ? " AND state = 'new'"
                                                    : " AND 1 = 0";
  std::vector<Param> params{TextParam(c.state), TextParam(c.by), IntParam(c.at), TextParam(c.note)};
  for (auto& p : w.value.params) params.push_back(std::move(p));
  const std::string head = "UPDATE incidents SET state = ?, state_by = ?, state_at = ?, state_note = ?";
  std::string sqlite = head + w.value.sqlite + earlier;
  std::string pg = head + w.value.pg + earlier;
  auto r = Run(db, {sqlite.c_str(), pg.c_str()}, params);
  if (!r.ok()) return {0, "bulk triage: " + r.error};
  return {r.value.changed, {}};
}

Result<EventOverview> IncidentsByEventDay(StoreConn* db, std::int64_t since, std::int64_t dayOffset) {
  EventOverview o;
  // Integer division rounds toward zero in both engines; local days before
  // 1970 do not occur here. When the offset and the start fall on the
  // tally's bucket edges (every zone in use today) the tally answers;
  // otherwise the incidents are counted one by one.
  const bool aligned = dayOffset % kEventBucketSeconds == 0 && since % kEventBucketSeconds == 0 && since >= 0;
  const Sql fromTally{
      "SELECT (bucket * 900 + ?) / 86400 * 86400 - ? AS day, name AS title, sum(total) AS count "
      "FROM tally_event WHERE bucket >= ? GROUP BY day, name ORDER BY day",
      "SELECT (bucket * 900 + ?) / 86400 * 86400 - ? AS day, name AS title, sum(total)::bigint AS count "
      "FROM tally_event WHERE bucket >= ? GROUP BY day, name ORDER BY day"};
  const Sql fromIncidents{
      "SELECT (event_time + ?) / 86400 * 86400 - ? AS day, name AS title, count(*) AS count "
      "FROM incidents WHERE event_time >= ? GROUP BY day, name ORDER BY day"};
  auto days = Run(db, aligned ? fromTally : fromIncidents,
                  {IntParam(dayOffset), IntParam(dayOffset), IntParam(aligned ? since / kEventBucketSeconds : since)});
  if (!days.ok()) return {{}, "overview by day: " + days.error};
  o.byDay = std::move(days.value.table);
  auto fresh = Run(db, {"SELECT agent, total AS count FROM tally_new WHERE total > 0 ORDER BY count DESC"}, {});
  if (!fresh.ok()) return {{}, "new per agent: " + fresh.error};
  o.newByAgent = std::move(fresh.value.table);
  return {std::move(o), {}};
}

}  // namespace wardix
