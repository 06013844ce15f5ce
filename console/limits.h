// Limits on what a stranger can make the console do: guess operators'
// passwords and enrolment PINs, or make it parse large unsigned posts. The
// counts live in the store, so every console serving one database keeps
// the same ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/store.h"

namespace wardix {

struct Limits {
  // Failed logins per (client address, account): a stranger who guesses
  // locks out only his own address, never the operator's others.
  int loginFailures = 5;
  // Failed logins per client address, whatever the accounts tried.
  int addressFailures = 20;
  // Wrong enrolment PINs per client address.
  int enrolFailures = 10;
  std::int64_t windowSeconds = 900;
  // Peers whose X-Forwarded-For names the client (the load balancer); every
  // other peer is the client itself, whatever it claims.
  std::vector<std::string> trustedProxies;
};

// A shared enrolment PIN shorter than this is refused at start: a few digits
// are found by trying them all.
constexpr std::size_t kMinSharedPinBytes = 8;
Status CheckSharedPin(std::string_view pin);

// Settings file keys of the limits (login_failures, address_failures,
// enrol_failures, failure_window, trusted_proxies). value: whether key is
// one of them; error set when its value is not usable.
Result<bool> ReadLimitSetting(Limits& limits, std::string_view key, std::string_view value);

// Creates the attempts table when it is missing.
Status PrepareLimitTables(StoreConn* db);

// The client a request comes from: the peer, or, when the peer is a trusted
// proxy, the last address it appended to X-Forwarded-For.
std::string ClientAddress(const Limits& limits, const std::string& peer, std::string_view forwardedFor);

// The key under which attempts are counted. Its size is bounded whatever
// the client sent: the account's name enters as a digest.
std::string LimitKey(std::string_view scope, std::string_view address, std::string_view account = {});

// Counts one attempt under key and tells whether it is within max for the
// window that began with the first attempt counted. Counting and checking
// are one statement, so attempts arriving together cannot all pass the
// check before any of them is counted. Expired counts are dropped now and
// then, so the table holds only the current window's keys.
Result<bool> TakeAttempt(StoreConn* db, const std::string& key, int max, std::int64_t windowSeconds,
                         std::int64_t now);
// Gives back an attempt that succeeded.
Status ReturnAttempt(StoreConn* db, const std::string& key);
// Forgets every attempt counted under key.
Status ClearAttempts(StoreConn* db, const std::string& key);

// The top-level "agent" string of a JSON object text, found by scanning
// rather than by building the object: a post's signature is checked before
// anything of its size is built. Nothing when the text is not an object or
// has no such string; a later full parse decides everything else.
std::optional<std::string> PeekAgentName(std::string_view body);

}  // namespace wardix
