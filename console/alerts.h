// Alerts to other systems: every stored record of the chosen kinds goes to a
// webhook and/or a syslog receiver. Intake only stores; a forwarder thread per
// sink reads the rows after its cursor in the store and moves the cursor only
// once the sink took them, so the store itself is the spool: a sink that is
// down costs the agents nothing, and a restart loses nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/store.h"

namespace wardix {

// The [alerts] section of console.ini.
struct AlertSettings {
  // http:// or https:// (certificates verified); empty: no webhook.
  std::string webhookUrl;
  // HMAC-SHA256 key of the X-Wardix-Signature header; never logged.
  std::string webhookSecret;
  std::chrono::seconds webhookTimeout{5};
  // Records per POST (a JSON array).
  std::size_t webhookBatch = 100;
  // udp://host:port, tcp://host:port or unix:///path; empty: no syslog.
  std::string syslog;
  int syslogFacility = 16;  // local0
  std::vector<RecordKind> kinds{RecordKind::Incident};
  // Undelivered records per sink and kind beyond which the oldest are skipped.
  std::int64_t backlog = 100000;
  // The longest pause between two tries of a sink that fails.
  std::chrono::seconds retryMax{60};
  // How often an idle forwarder looks for new rows.
  std::chrono::milliseconds poll{500};
};

// Reads one key of [alerts] into a; why is set when the value is refused.
// false: not a key of that section.
bool ReadAlertSetting(AlertSettings& a, std::string_view key, std::string_view value, std::string& why);
// What can only be judged with every key read (a secret without a URL...).
Status CheckAlertSettings(const AlertSettings& a);

// The sinks' cursors and leases, on either engine; a no-op when present.
Status PrepareAlertTables(StoreConn* db);

// One record as it leaves the console: "kind", "id", "received" and the
// stored fields, large evidence left out (it stays a download at the console).
std::string AlertJson(RecordKind kind, std::int64_t id, std::int64_t received,
                      const std::vector<std::string>& fields, const std::vector<std::string>& values);

// The RFC 5424 message of one record (without transport framing), at most
// maxBytes long: the JSON of the record is its MSG and is cut to fit.
std::string SyslogMessage(int facility, std::string_view hostname, RecordKind kind, std::int64_t id,
                          std::int64_t received, const std::vector<std::string>& fields,
                          const std::vector<std::string>& values, std::size_t maxBytes);

struct AlertForwarders;
struct AlertForwardersStop {
  void operator()(AlertForwarders* f) const;
};
// Stops the threads (a delivery in progress ends within its timeout) and
// hands the sinks' leases back, so another console takes over at once.
using AlertForwardersHandle = std::unique_ptr<AlertForwarders, AlertForwardersStop>;

// Starts a thread per configured sink; null when none is configured.
Result<AlertForwardersHandle> StartAlertForwarders(const AlertSettings& a, const StoreConfig& store);

}  // namespace wardix
