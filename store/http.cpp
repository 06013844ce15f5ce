#include "store/http.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace dorvane {
namespace {

using Clock = std::chrono::steady_clock;

// What one transfer has seen so far; shared by its three callbacks.
struct Transfer {
  const ReplyWanted* want = nullptr;
  Reply* reply = nullptr;
  long status = 0;          // of the reply whose header block is being read
  long long length = -1;    // its Content-Length, -1 when it has none
  bool chunked = false;
  bool headersDone = false; // the final reply's header block ended
  Clock::time_point headersAt{};
  size_t unread = 0;        // body bytes dropped under headersOnly
};

bool HasPrefixNoCase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = line[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string_view Trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

size_t OnHeaderLine(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new reply: an interim 1xx's headers say nothing about the final one.
    t->status = 0;
    t->length = -1;
    t->chunked = false;
    t->headersDone = false;
    const size_t blank = line.find(' ');
    if (blank != std::string_view::npos) {
      long code = 0;
      size_t i = blank + 1;
      for (; i < line.size() && i < blank + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      if (i == blank + 4) t->status = code;
    }
  } else if (HasPrefixNoCase(line, "content-length:")) {
    const std::string value(Trimmed(line.substr(15)));
    char* end = nullptr;
    const long long v = std::strtoll(value.c_str(), &end, 10);
    if (!value.empty() && end != nullptr && *end == '\0' && v >= 0) t->length = v;
  } else if (HasPrefixNoCase(line, "transfer-encoding:")) {
    t->chunked = true;  // any coding but identity has no length known up front
  } else if ((line == "\r\n" || line == "\n") && t->status >= 200 && !t->headersDone) {
    t->headersDone = true;
    t->headersAt = Clock::now();
    t->reply->headers = true;
    t->reply->status = t->status;
    if (t->want->headersOnly) {
      // Waiting for a body nobody reads gives the console a way to hold the
      // caller: only a short, announced one is worth reading to keep the
      // connection.
      const bool shortBody = !t->chunked && t->length >= 0 &&
                             static_cast<unsigned long long>(t->length) <= kUnreadBodyMax;
      if (!shortBody) return 0;  // aborts the transfer; the status is already taken
    }
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t got = size * n;
  if (t->want->headersOnly) {
    t->unread += got;
    return t->unread > kUnreadBodyMax ? 0 : got;
  }
  std::string& body = t->reply->body;
  if (body.size() + got > t->want->maxBody) {
    // Aborting here is what keeps the memory bounded: curl hands over what
    // it has and stops reading.
    t->reply->bodyTooLarge = true;
    return 0;
  }
  body.append(data, got);
  return got;
}

int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  if (t->want->cancel != nullptr && t->want->cancel->load(std::memory_order_relaxed)) {
    t->reply->cancelled = true;
    return 1;
  }
  if (t->want->headersOnly && t->headersDone && Clock::now() - t->headersAt > kUnreadBodyGrace) return 1;
  return 0;
}

}  // namespace

CurlEasy NewCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlEasy c(curl_easy_init());
  if (!c) return c;
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for DNS time limits
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectLimit).count()));
  return c;
}

Reply Perform(CURL* c, const ReplyWanted& want) {
  Reply reply;
  Transfer t;
  t.want = &want;
  t.reply = &reply;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(want.limit.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  // Nothing of this call's stack may be reached from the handle afterwards.
  curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (want.headersOnly) {
    // The reply counts once its header block is complete: a body cut short
    // or dropped afterwards does not undo a 201, since the console has
    // already taken the record over.
    reply.complete = reply.headers;
  } else {
    reply.complete = rc == CURLE_OK;
  }
  reply.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
  if (!reply.complete) {
    reply.error = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OK) reply.error = "no reply";
  }
  return reply;
}

}  // namespace dorvane
