// Incident counts kept up to date as incidents are stored and triaged, so
// the overview reads a few thousand tally rows instead of counting every
// incident of the last fortnight on each refresh.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "console/store.h"

namespace wardix {

// Buckets of the event-time tally. Every zone's offset from UTC in use today
// is a multiple of 15 minutes, so local midnights fall on bucket edges.
constexpr std::int64_t kEventBucketSeconds = 900;
// Buckets of the receipt-time tallies; a window that starts inside one is
// completed from the incidents themselves.
constexpr std::int64_t kReceiptBucketSeconds = 3600;

// Creates the tally tables and the triggers that keep them, filling them
// from the incidents already stored the first time (a store from before they
// existed). Run after the triage columns exist.
Status PrepareIncidentTallies(StoreConn* db);

// Counts every incident again, for a store whose incidents were written
// with the triggers off (a bulk load, a restored table).
Status RefillIncidentTallies(StoreConn* db);

}  // namespace wardix
