// The console's HTTP server: one I/O thread multiplexes every socket, and the
// handlers, which wait on the store, run on a small pool of workers. A slow or
// idle client costs a socket and a few KB of buffer, never a worker.
//
// Handlers read and fill cpp-httplib's Request and Response records, so the
// route code is the same as with that library's server.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "console/store.h"

namespace wardix {

using HttpHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

struct HttpRoute {
  std::string method;
  std::regex pattern;
  HttpHandler handler;
};

// Routes by method and whole-path regex; groups of the match are in
// req.matches. preRouting runs before the handler, postRouting on every
// answer (the server's own 404/413 too), logger last; all three on the
// thread that ran the handler.
struct HttpRouter {
  std::vector<HttpRoute> routes;
  HttpHandler preRouting;
  HttpHandler postRouting;
  std::function<void(const httplib::Request&, httplib::Response&, std::exception_ptr)> onException;
  HttpHandler logger;

  void Get(const std::string& pattern, HttpHandler h);
  void Post(const std::string& pattern, HttpHandler h);
};

struct HttpLimits {
  std::size_t maxBody = 64u << 20;
  // From a request's first byte to its last: headers and body together.
  std::chrono::milliseconds requestTimeout{10000};
  // A kept-alive connection with no request begun for this long is closed.
  std::chrono::milliseconds idleTimeout{5000};
  // Connections beyond this are closed as soon as they are accepted.
  std::size_t maxConnections = 10000;
  // Threads that run handlers.
  unsigned workers = 4;
};

struct HttpServer;
struct HttpServerClose {
  void operator()(HttpServer* s) const;
};
using HttpServerHandle = std::unique_ptr<HttpServer, HttpServerClose>;

struct HttpStart {
  std::string listen = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string tlsCert;  // both set: HTTPS
  std::string tlsKey;
};

// Binds, then serves on threads of its own until StopHttp or the handle's
// end. The bound port is in HttpPort.
Result<HttpServerHandle> StartHttp(const HttpStart& where, const HttpLimits& limits,
                                   std::shared_ptr<const HttpRouter> router);
int HttpPort(const HttpServer& s);
// Stops accepting, closes connections waiting for a request, lets answers in
// progress finish, and joins the threads.
void StopHttp(HttpServer& s);

// Connections open right now (for tests and the benchmark).
std::size_t HttpOpenConnections(const HttpServer& s);

}  // namespace wardix
