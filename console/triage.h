// What an operator does with an incident once seen: its triage state, who
// set it, when and why; and the incidents counted by the time they happened
// on the agent rather than the time the console received them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/store.h"

namespace wardix {

// Adds the triage and event-time columns and their indexes, to a new store
// or one made by an earlier version (filling the event time of rows it
// already holds). Safe to run on every start.
Status PrepareTriageColumns(StoreConn* db);

// The agent's "time" text as Unix seconds; nothing when it is not a plain
// decimal number of seconds.
std::optional<std::int64_t> EventSeconds(std::string_view time);

// "new" -> "acknowledged" -> "resolved"; the order bulk changes follow.
bool IsTriageState(std::string_view state);

struct TriageChange {
  std::string state;
  std::string by;    // operator
  std::string note;  // may be empty
  std::int64_t at = 0;
};

// A note is the operator's text: no control characters, at most 2000 bytes.
Status CheckTriage(const TriageChange& change);

// One incident to any state (also back to "new"). value: whether it exists.
Result<bool> SetIncidentState(StoreConn* db, std::int64_t id, const TriageChange& change);

// Every incident that filter selects and that is earlier in the order than
// change.state moves to it; later ones stay (acknowledging a filtered set
// never reopens a resolved incident). filter.before/limit are ignored.
// value: how many changed.
Result<std::int64_t> SetFilteredState(StoreConn* db, const RecordFilter& filter, const TriageChange& change);

// Incidents that happened (by their own time) since a moment, per local day
// and title; dayOffset is the operator's offset from UTC in seconds, so
// days start at the operator's midnight. Also the untriaged ones per agent.
struct EventOverview {
  Table byDay;        // day (Unix seconds of local midnight), title, count
  Table newByAgent;   // agent, count
};
Result<EventOverview> IncidentsByEventDay(StoreConn* db, std::int64_t since, std::int64_t dayOffset);

}  // namespace wardix
