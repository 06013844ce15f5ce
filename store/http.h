// libcurl handles and the pieces the status poll and the uplink share.
#pragma once

#include <curl/curl.h>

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

// A fresh easy handle restricted to http and https: the console address comes
// from a file, and nothing else (file://, gopher://, ...) should be reachable
// through it. Redirects are not followed.
CurlEasy NewCurl();

// Appends received bytes to the std::string passed as CURLOPT_WRITEDATA.
size_t CurlAppend(char* data, size_t size, size_t n, void* out);

}  // namespace dorvane
