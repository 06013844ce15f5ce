// libcurl handles and the one transfer routine the status poll and the uplink
// share, with the bounds every reply from the console is held to.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace dorvane {

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A console that takes the SYN and nothing else must not eat the whole time
// limit of a request before the request is even sent.
inline constexpr std::chrono::seconds kConnectLimit{10};

// A short body that a reply announces (a 201 with "stored") is read to the
// end, so the connection can carry the next request; one that has not arrived
// this long after the header block is given up on.
inline constexpr std::chrono::milliseconds kUnreadBodyGrace{500};
// Largest announced body the uplink waits for at all; a larger or an
// unannounced (chunked, read-to-close) one is dropped at the header block.
inline constexpr size_t kUnreadBodyMax = 64 * 1024;

// A fresh easy handle restricted to http and https: the console address comes
// from a file, and nothing else (file://, gopher://, ...) should be reachable
// through it. Redirects are not followed. Connecting is limited to
// kConnectLimit.
CurlEasy NewCurl();

// How much of a reply a caller takes.
struct ReplyWanted {
  // Body bytes kept; a body that grows past this aborts the transfer, so a
  // reply never costs more memory than this. Ignored when headersOnly.
  size_t maxBody = 0;
  // The status is all the caller looks at: the transfer ends with the final
  // reply's header block (see kUnreadBodyGrace and kUnreadBodyMax).
  bool headersOnly = false;
  // Whole transfer, connecting, sending and receiving included.
  std::chrono::milliseconds limit{0};
  // Set by another task to abandon the transfer (the process is stopping).
  const std::atomic<bool>* cancel = nullptr;
};

struct Reply {
  bool headers = false;      // the final reply's status line and header block arrived
  long status = 0;           // its status, when headers is set
  std::string body;          // at most maxBody bytes; empty when headersOnly
  bool complete = false;     // the transfer ended normally (with headersOnly: headers is enough)
  bool bodyTooLarge = false; // the body passed maxBody and the transfer was cut there
  bool cancelled = false;    // the cancel flag ended it
  bool timedOut = false;     // the limit ran out first
  std::string error;         // the HTTP client's text when not complete
};

// Runs the transfer set up on c (URL, method, request headers and body are
// the caller's) under the bounds of want. Installs its own header, write and
// progress callbacks and time limit on c.
Reply Perform(CURL* c, const ReplyWanted& want);

}  // namespace dorvane
