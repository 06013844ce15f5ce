#include "store/querystatus.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/hmac.h"
#include "common/log.h"
#include "store/http.h"

namespace dorvane {

Result<std::string> ActionUrl(std::string_view apiUrl, std::string_view agentname) {
  CurlUrl u(curl_url());
  if (!u) {
    return {{}, "out of memory"};
  }
  std::string base(apiUrl);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0);
  if (rc != CURLUE_OK) {
    return {{}, curl_url_strerror(rc)};
  }
  std::string path = "/sondas/action/" + std::string(agentname);
  // With URLENCODE curl escapes what a path cannot carry but leaves "/".
  rc = curl_url_set(u.get(), CURLUPART_PATH, path.c_str(), CURLU_URLENCODE);
  if (rc != CURLUE_OK) {
    return {{}, curl_url_strerror(rc)};
  }
  char* full = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_URL, &full, 0);
  if (rc != CURLUE_OK) {
    return {{}, curl_url_strerror(rc)};
  }
  std::string out(full);
  curl_free(full);
  return {std::move(out), {}};
}

std::string NewNonce() {
  constexpr uint64_t kLow = 10'000'000'000'000'000ULL;  // smallest 17-digit number
  constexpr uint64_t kSpan = 90'000'000'000'000'000ULL;
  // Reject the top sliver of the 64-bit range so every nonce is equally likely.
  constexpr uint64_t kLimit = UINT64_MAX - (UINT64_MAX % kSpan);
  for (;;) {
    uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
      Fatal("nonce: the system's random source failed");
    }
    if (r < kLimit) return std::to_string(kLow + r % kSpan);
  }
}

std::string VerifyAction(std::string body, std::string_view nonce, std::string_view key) {
  // An array-wrapped reply becomes a run of objects; the first one counts.
  body.erase(std::remove_if(body.begin(), body.end(), [](char c) { return c == '[' || c == ']'; }),
             body.end());
  std::string action;
  {
    std::istringstream in(body);
    nlohmann::json first;
    try {
      in >> first;  // stops after one value
      if (first.is_object()) {
        auto it = first.find("action");
        if (it != first.end() && it->is_string()) action = it->get<std::string>();
      }
    } catch (const nlohmann::json::exception&) {
      action.clear();
    }
  }
  size_t dash = action.find('-');
  if (dash == std::string::npos) return "none";
  std::string word = action.substr(0, dash);
  size_t end = action.find('-', dash + 1);
  std::string_view mac = std::string_view(action).substr(dash + 1, end == std::string::npos ? std::string::npos : end - dash - 1);
  std::string expected = HmacHex(key, std::string(nonce) + word);
  return EqualConstantTime(mac, expected) ? word : "none";
}

std::string Querystatus(std::string_view apiUrl, std::string_view agentname, std::string_view key,
                        std::chrono::milliseconds limit) {
  Result<std::string> parsed = ActionUrl(apiUrl, agentname);
  if (!parsed.ok()) {
    Logf("status poll: console address \"%s\" is unusable: %s", std::string(apiUrl).c_str(),
         parsed.error.c_str());
    return "none";
  }
  const std::string& url = parsed.value;
  CurlEasy c = NewCurl();
  if (!c) return "none";
  std::string nonce = NewNonce();
  CurlSlist headers(curl_slist_append(nullptr, ("Nonce: " + nonce).c_str()));
  // No header of our own besides the nonce: drop curl's default Accept.
  headers.reset(curl_slist_append(headers.release(), "Accept:"));
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  Reply reply = Perform(c.get(), ReplyWanted{.maxBody = kPollReplyMax, .headersOnly = false, .limit = limit});
  if (reply.bodyTooLarge) {
    Logf("status poll: the reply is larger than %zu bytes; taken as no answer", kPollReplyMax);
    return "none";
  }
  if (!reply.complete) {
    // Cutting a reply mid-body must not be a way to stop the agent, so a
    // broken body is only logged and counts as no answer.
    if (reply.headers) Logf("status poll: reading the reply failed: %s", reply.error.c_str());
    return "none";
  }
  return VerifyAction(std::move(reply.body), nonce, key);
}

}  // namespace dorvane
