#include "console/tally.h"

#include "console/sql.h"

namespace wardix {
namespace {

// The counts live in the store and move in the same transaction as the
// incident that changes them, whichever console instance wrote it: a count
// kept in one process's memory would be wrong for every other instance and
// lost at each restart.
//
// tally_event          per 15 minutes of the event's own time and title (the chart)
// tally_received_title per hour of receipt and title (the "by title" table)
// tally_received_agent per hour of receipt and agent (the "by agent" table)
// tally_new            untriaged incidents per agent
constexpr const char* kSqliteTallies = R"sql(
BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS tally_event(bucket INTEGER NOT NULL, name TEXT NOT NULL, total INTEGER NOT NULL,
  PRIMARY KEY(bucket, name)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS tally_received_title(hour INTEGER NOT NULL, name TEXT NOT NULL, total INTEGER NOT NULL,
  PRIMARY KEY(hour, name)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS tally_received_agent(hour INTEGER NOT NULL, agent TEXT NOT NULL, total INTEGER NOT NULL,
  PRIMARY KEY(hour, agent)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS tally_new(agent TEXT PRIMARY KEY, total INTEGER NOT NULL) WITHOUT ROWID;
)sql";

// The same text in both engines.
constexpr const char* kFill = R"sql(
INSERT INTO tally_event(bucket, name, total)
  SELECT event_time / 900, name, count(*) FROM incidents WHERE event_time IS NOT NULL GROUP BY 1, 2;
INSERT INTO tally_received_title(hour, name, total) SELECT received / 3600, name, count(*) FROM incidents GROUP BY 1, 2;
INSERT INTO tally_received_agent(hour, agent, total) SELECT received / 3600, agent, count(*) FROM incidents GROUP BY 1, 2;
INSERT INTO tally_new(agent, total) SELECT agent, count(*) FROM incidents WHERE state = 'new' GROUP BY agent;
)sql";

constexpr const char* kEmpty =
    "DELETE FROM tally_event; DELETE FROM tally_received_title; DELETE FROM tally_received_agent; "
    "DELETE FROM tally_new;";

constexpr const char* kSqliteTriggers = R"sql(
CREATE TRIGGER tally_incident_insert AFTER INSERT ON incidents BEGIN
  INSERT INTO tally_event(bucket, name, total) SELECT NEW.event_time / 900, NEW.name, 1
    WHERE NEW.event_time IS NOT NULL ON CONFLICT(bucket, name) DO UPDATE SET total = total + 1;
  INSERT INTO tally_received_title(hour, name, total) VALUES(NEW.received / 3600, NEW.name, 1)
    ON CONFLICT(hour, name) DO UPDATE SET total = total + 1;
  INSERT INTO tally_received_agent(hour, agent, total) VALUES(NEW.received / 3600, NEW.agent, 1)
    ON CONFLICT(hour, agent) DO UPDATE SET total = total + 1;
  INSERT INTO tally_new(agent, total) SELECT NEW.agent, 1 WHERE NEW.state = 'new'
    ON CONFLICT(agent) DO UPDATE SET total = total + 1;
END;
CREATE TRIGGER tally_incident_delete AFTER DELETE ON incidents BEGIN
  UPDATE tally_event SET total = total - 1 WHERE bucket = OLD.event_time / 900 AND name = OLD.name;
  UPDATE tally_received_title SET total = total - 1 WHERE hour = OLD.received / 3600 AND name = OLD.name;
  UPDATE tally_received_agent SET total = total - 1 WHERE hour = OLD.received / 3600 AND agent = OLD.agent;
  UPDATE tally_new SET total = total - 1 WHERE agent = OLD.agent AND OLD.state = 'new';
END;
CREATE TRIGGER tally_incident_state AFTER UPDATE OF state ON incidents WHEN OLD.state IS NOT NEW.state BEGIN
  UPDATE tally_new SET total = total - 1 WHERE agent = OLD.agent AND OLD.state = 'new';
  INSERT INTO tally_new(agent, total) SELECT NEW.agent, 1 WHERE NEW.state = 'new'
    ON CONFLICT(agent) DO UPDATE SET total = total + 1;
END;
)sql";

// One transaction under the schema lock RunScript takes, so two consoles
// starting together on an old store fill the tallies once. The trigger is
// created before the fill: it locks out writers until the commit, and the
// fill's snapshot then holds every incident committed before it.
constexpr const char* kPgTallies = R"sql(
DO $do$
BEGIN
  IF to_regclass('tally_new') IS NOT NULL THEN
    RETURN;
  END IF;
  CREATE TABLE tally_event(bucket BIGINT NOT NULL, name BYTEA NOT NULL, total BIGINT NOT NULL,
    PRIMARY KEY(bucket, name));
  CREATE TABLE tally_received_title(hour BIGINT NOT NULL, name BYTEA NOT NULL, total BIGINT NOT NULL,
    PRIMARY KEY(hour, name));
  CREATE TABLE tally_received_agent(hour BIGINT NOT NULL, agent BYTEA NOT NULL, total BIGINT NOT NULL,
    PRIMARY KEY(hour, agent));
  CREATE TABLE tally_new(agent BYTEA PRIMARY KEY, total BIGINT NOT NULL);
  CREATE OR REPLACE FUNCTION tally_incident() RETURNS trigger LANGUAGE plpgsql AS $fn$
  BEGIN
    IF TG_OP = 'INSERT' THEN
      IF NEW.event_time IS NOT NULL THEN
        INSERT INTO tally_event AS t VALUES (NEW.event_time / 900, NEW.name, 1)
          ON CONFLICT (bucket, name) DO UPDATE SET total = t.total + 1;
      END IF;
      INSERT INTO tally_received_title AS t VALUES (NEW.received / 3600, NEW.name, 1)
        ON CONFLICT (hour, name) DO UPDATE SET total = t.total + 1;
      INSERT INTO tally_received_agent AS t VALUES (NEW.received / 3600, NEW.agent, 1)
        ON CONFLICT (hour, agent) DO UPDATE SET total = t.total + 1;
      IF NEW.state = 'new' THEN
        INSERT INTO tally_new AS t VALUES (NEW.agent, 1) ON CONFLICT (agent) DO UPDATE SET total = t.total + 1;
      END IF;
    ELSIF TG_OP = 'DELETE' THEN
      UPDATE tally_event SET total = total - 1 WHERE bucket = OLD.event_time / 900 AND name = OLD.name;
      UPDATE tally_received_title SET total = total - 1 WHERE hour = OLD.received / 3600 AND name = OLD.name;
      UPDATE tally_received_agent SET total = total - 1 WHERE hour = OLD.received / 3600 AND agent = OLD.agent;
      IF OLD.state = 'new' THEN
        UPDATE tally_new SET total = total - 1 WHERE agent = OLD.agent;
      END IF;
    ELSIF OLD.state IS DISTINCT FROM NEW.state THEN
      IF OLD.state = 'new' THEN
        UPDATE tally_new SET total = total - 1 WHERE agent = OLD.agent;
      ELSIF NEW.state = 'new' THEN
        INSERT INTO tally_new AS t VALUES (NEW.agent, 1) ON CONFLICT (agent) DO UPDATE SET total = t.total + 1;
      END IF;
    END IF;
    RETURN NULL;
  END
  $fn$;
  CREATE TRIGGER tally_incident AFTER INSERT OR DELETE OR UPDATE OF state ON incidents
    FOR EACH ROW EXECUTE FUNCTION tally_incident();
)sql";
constexpr const char* kPgTalliesEnd = R"sql(
END
$do$;
)sql";

static_assert(kEventBucketSeconds == 900 && kReceiptBucketSeconds == 3600,
              "the bucket widths are written into the triggers above");

}  // namespace

Status PrepareIncidentTallies(StoreConn* db) {
  if (db->kind == StoreKind::Postgres) {
    const std::string script = std::string(kPgTallies) + kFill + kPgTalliesEnd;
    Status s = RunScript(db, nullptr, script.c_str());
    if (!s.ok()) return {"incident tallies: " + s.error};
    return {};
  }
  // The script opens the transaction; whatever fails after that ends it.
  auto fail = [&](const std::string& why) {
    RunScript(db, "ROLLBACK;", nullptr);
    return Status{"incident tallies: " + why};
  };
  if (Status s = RunScript(db, kSqliteTallies, nullptr); !s.ok()) return fail(s.error);
  auto has = Run(db, {"SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'tally_incident_insert'"},
                 {});
  if (!has.ok()) return fail(has.error);
  // Filled only when the triggers are new, inside the same transaction, so
  // no incident is counted twice or missed.
  if (FirstInt(has.value).value_or(0) == 0) {
    if (Status s = RunScript(db, kFill, nullptr); !s.ok()) return fail(s.error);
    if (Status s = RunScript(db, kSqliteTriggers, nullptr); !s.ok()) return fail(s.error);
  }
  if (Status s = RunScript(db, "COMMIT;", nullptr); !s.ok()) return fail(s.error);
  return {};
}

Status RefillIncidentTallies(StoreConn* db) {
  if (db->kind == StoreKind::Postgres) {
    // Writers wait until the commit, so none is counted by its trigger and
    // by the fill as well.
    const std::string script = std::string("LOCK TABLE incidents IN SHARE ROW EXCLUSIVE MODE;") + kEmpty + kFill;
    Status s = RunScript(db, nullptr, script.c_str());
    if (!s.ok()) return {"incident tallies: " + s.error};
    return {};
  }
  const std::string script = std::string("BEGIN IMMEDIATE;") + kEmpty + kFill + "COMMIT;";
  if (Status s = RunScript(db, script.c_str(), nullptr); !s.ok()) {
    RunScript(db, "ROLLBACK;", nullptr);
    return {"incident tallies: " + s.error};
  }
  return {};
}

}  // namespace wardix
