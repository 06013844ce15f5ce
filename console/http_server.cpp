// GCC 12 warns of an uninitialised std::function inside std::regex's compiler
// at -O2 (a false positive of its own headers); the routes' patterns are
// compiled here only, so the warning is silenced in this file alone.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "console/http_server.h"

#include <openssl/ssl.h>

// Boost 1.74's Asio uses std::exchange without including its header.
#include <utility>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace wardix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// State shared by the connections of one listener. Sockets, acceptor and timers are used on
// ioThread, while route handlers run on pool and hand their results back with asio::post, so the
// connections need no locks. What both sides read is either atomic or left unchanged once the
// server runs, such as limits and router.
struct HttpServer {
  // Declared first so they outlive the sessions the I/O context still holds
  // when it is destroyed.
  std::atomic<std::size_t> open{0};
  std::atomic<bool> stopping{false};
  HttpLimits limits;
  std::shared_ptr<const HttpRouter> router;
  int port = 0;
  // Connections that are waiting for (or reading) a request, closed at stop.
  // Touched on the I/O thread only.
  std::unordered_map<std::uint64_t, std::function<void()>> waiting;
  // Incremented before use, so the first id is 1 and a session's id of 0 can mean that it is not
  // in waiting.
  std::uint64_t nextId = 0;
  std::optional<asio::ssl::context> tls;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  std::optional<asio::thread_pool> pool;
  std::thread ioThread;
};

namespace {

// Requests' header blocks are small; this bounds what a client that never
// finishes its headers can make the console hold.
constexpr std::uint32_t kHeaderLimit = 32u << 10;
// cpp-httplib's bound on a form body, kept so enrolment answers as before.
constexpr std::size_t kFormBodyLimit = 8192;
constexpr std::size_t kReadChunk = 4096;

// Beast names a code it does not know "<unknown-status>"; that becomes an empty reason, so 299
// gives "HTTP/1.1 299 " with the space the status line still needs.
std::string Reason(int status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string text(r.data(), r.size());
  return text == "<unknown-status>" ? std::string() : text;
}

// A CR or LF inside a header would end its line early and make the rest read as another header or
// as the body. Head leaves such a header out whole.
bool SafeHeaderText(const std::string& s) {
  return s.find_first_of("\r\n") == std::string::npos && s.find('\0') == std::string::npos;
}

// The status line and header block; the body framing is the caller's.
std::string Head(const httplib::Response& res, bool keepAlive, std::chrono::milliseconds idle,
                 const std::string& framing) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + Reason(res.status) + "\r\n";
  for (const auto& [name, value] : res.headers) {
    // These three describe the framing and the connection's fate, which are decided here; a copy
    // set by a handler could contradict them.
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection") continue;
    if (!SafeHeaderText(name) || !SafeHeaderText(value)) continue;
    out += name + ": " + value + "\r\n";
  }
  if (keepAlive) {
    out += "Keep-Alive: timeout=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle).count()) +
           "\r\n";
  } else {
    out += "Connection: close\r\n";
  }
  out += framing;
  out += "\r\n";
  return out;
}

// Everything after the handler: the answer's status when the handler left
// none, the default type, and the post-routing headers.
void Finish(const HttpRouter& r, const httplib::Request& req, httplib::Response& res) {
  // -1 is the status a fresh httplib::Response carries. The post-routing hook runs last, so it
  // sees the final status and type and can still change the headers.
  if (res.status == -1) res.status = 200;
  if (!res.has_header("Content-Type") && (!res.body.empty() || res.content_provider_)) {
    res.set_header("Content-Type", "text/plain");
  }
  if (r.postRouting) r.postRouting(req, res);
}

// Runs on a worker: routing, the handler, errors.
void Route(const HttpRouter& r, httplib::Request& req, httplib::Response& res) {
  if (r.preRouting) r.preRouting(req, res);
  // HEAD is looked up as GET and runs the same handler; req.method itself keeps "HEAD", by which
  // Serve later leaves the body out.
  const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
  const HttpRoute* found = nullptr;
  // The first match in order of registration wins, and regex_match must cover the whole path, so a
  // specific pattern has to be registered before a broader one that also fits.
  for (const HttpRoute& route : r.routes) {
    // matches points into req.path, which stays put until the answer is out.
    if (route.method == method && std::regex_match(req.path, req.matches, route.pattern)) {
      found = &route;
      break;
    }
  }
  if (!found) {
    res.status = 404;
    return;
  }
  try {
    found->handler(req, res);
  } catch (...) {
    // The handler may have set headers or part of a body before it threw; starting from a new
    // response keeps those out of the error answer.
    res = httplib::Response();
    if (r.onException) {
      r.onException(req, res, std::current_exception());
    } else {
      res.status = 500;
    }
  }
}

void FillRequest(httplib::Request& req, bhttp::request<bhttp::string_body>& msg, const tcp::socket& sock) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : msg) {
    req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  const std::size_t q = req.target.find('?');
  // The query is split off before decoding, so an encoded question mark stays in the path.
  // "/a%3Fb?x=1" gives the path "/a?b" and the parameter x = 1. Without a query, q is npos and
  // substr takes the whole target.
  req.path = httplib::detail::decode_url(req.target.substr(0, q), false);
  if (q != std::string::npos) httplib::detail::parse_query_text(req.target.substr(q + 1), req.params);
  req.body = std::move(msg.body());
  boost::system::error_code ec;
  auto remote = sock.remote_endpoint(ec);
  if (!ec) {
    req.remote_addr = remote.address().to_string();
    req.remote_port = remote.port();
  }
  auto local = sock.local_endpoint(ec);
  if (!ec) {
    req.local_addr = local.address().to_string();
    req.local_port = local.port();
  }
}

bool IsForm(const httplib::Request& req) {
  // Tests the prefix only, so a type followed by parameters such as "; charset=UTF-8" still counts
  // as a form.
  return req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
}

// One connection, plain or TLS. Each pending handler holds a shared_ptr to it, and it is destroyed
// when the last one lets go. A request goes through WaitForRequest, ReadHeader, AfterHeader,
// ReadBody and Dispatch on the I/O thread, then Serve on a worker, which posts the answer back; a
// kept connection returns to WaitForRequest. Only one of these steps is under way at a time, so
// buffer, parser and out need no lock.
template <class Stream>
struct Session : std::enable_shared_from_this<Session<Stream>> {
  HttpServer& server;
  Stream stream;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  std::uint64_t id = 0;
  std::string out;  // the bytes being written

  template <class... Args>
  Session(HttpServer& s, Args&&... args) : server(s), stream(std::forward<Args>(args)...) {
    buffer.max_size(kHeaderLimit + kReadChunk);
  }
  // Gives back the place that Accept took just before it created the session; constructing one
  // without that increment would make the count wrap below zero.
  ~Session() { server.open.fetch_sub(1); }

  tcp::socket& Socket() { return beast::get_lowest_layer(stream).socket(); }

  // Closing the socket makes a pending operation finish with an error. A second call changes
  // nothing: Unwatch returns at id 0 and errors from the closed socket are ignored.
  void Close() {
    Unwatch();
    boost::system::error_code ec;
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    Socket().close(ec);
  }

  void Watch() {
    if (id != 0) return;
    id = ++server.nextId;
    // The map holds a weak pointer because a shared one would keep the session alive for as long
    // as it is listed, and open would not go down.
    std::weak_ptr<Session> weak = this->shared_from_this();
    server.waiting.emplace(id, [weak] {
      if (auto self = weak.lock()) {
        boost::system::error_code ec;
        self->Socket().close(ec);
      }
    });
  }
  void Unwatch() {
    if (id == 0) return;
    server.waiting.erase(id);
    id = 0;
  }

  void Start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      WaitForRequest();
    } else {
      // Listed before the handshake, so a stop can also end a client that connects and then stays
      // silent. WaitForRequest calls Watch again, which keeps the existing entry.
      Watch();
      beast::get_lowest_layer(stream).expires_after(server.limits.requestTimeout);
      stream.async_handshake(asio::ssl::stream_base::server,
                             [self = this->shared_from_this()](boost::system::error_code ec) {
                               if (ec) return self->Close();
                               self->WaitForRequest();
                             });
    }
  }

  // The idle wait: nothing of a request yet. Its first bytes start the
  // request's own deadline.
  void WaitForRequest() {
    // StopHttp sets stopping and empties waiting in one step on this same thread. A session that
    // arrives here afterwards would miss that sweep, so it has to close itself.
    if (server.stopping) return Close();
    Watch();
    // A client may send its next request before the last answer is out. Those bytes are already in
    // buffer, and waiting for new ones could last until the idle timeout.
    if (buffer.size() > 0) return ReadHeader();
    beast::get_lowest_layer(stream).expires_after(server.limits.idleTimeout);
    stream.async_read_some(buffer.prepare(kReadChunk),
                           [self = this->shared_from_this()](boost::system::error_code ec, std::size_t n) {
                             if (ec) return self->Close();
                             self->buffer.commit(n);
                             self->ReadHeader();
                           });
  }

  void ReadHeader() {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(server.limits.maxBody);
    // One deadline for the header block and the body together: a client
    // trickling bytes does not extend it.
    beast::get_lowest_layer(stream).expires_after(server.limits.requestTimeout);
    bhttp::async_read_header(stream, buffer, *parser,
                             [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                               if (ec) return self->ReadFailed(ec);
                               self->AfterHeader();
                             });
  }

  void AfterHeader() {
    auto& msg = parser->get();
    // Such a client holds its body back until it gets this interim answer. With no body to come
    // the parser is already done and the step is skipped. The text goes into out because
    // async_write needs its bytes to outlive this call.
    if (beast::iequals(msg[bhttp::field::expect], "100-continue") && !parser->is_done()) {
      out = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream, asio::buffer(out),
                        [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser->is_done()) return Dispatch();
    bhttp::async_read(stream, buffer, *parser,
                      [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (ec) return self->ReadFailed(ec);
                        self->Dispatch();
                      });
  }

  // A body over the cap is answered 413 without reading it; what cannot be
  // parsed gets 400; a peer that left or ran out of time is just closed.
  void ReadFailed(boost::system::error_code ec) {
    if (ec == bhttp::error::body_limit) return Refuse(413, true);
    // The category separates Beast's HTTP errors from socket errors and timeouts. end_of_stream
    // and partial_message belong to it too but mean that the peer closed, so nobody is left to
    // answer.
    if (ec.category() == bhttp::make_error_code(bhttp::error::body_limit).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return Refuse(400, false);
    }
    Close();
  }

  // Answers on the I/O thread without routing, and closes in every case, since unread body bytes
  // could otherwise be taken for the next request. withRequest copies method and path from the
  // parser for the hook and the logger, so it needs a header block that was read.
  void Refuse(int status, bool withRequest) {
    Unwatch();
    auto req = std::make_shared<httplib::Request>();
    if (withRequest && parser) {
      auto& msg = parser->get();
      req->method = std::string(msg.method_string());
      req->target = std::string(msg.target());
      req->path = httplib::detail::decode_url(req->target.substr(0, req->target.find('?')), false);
    }
    httplib::Response res;
    res.status = status;
    Finish(*server.router, *req, res);
    if (server.router->logger) server.router->logger(*req, res);
    out = Head(res, false, server.limits.idleTimeout, "Content-Length: 0\r\n");
    beast::get_lowest_layer(stream).expires_after(server.limits.requestTimeout);
    asio::async_write(stream, asio::buffer(out),
                      [self = this->shared_from_this()](boost::system::error_code, std::size_t) {
                        self->Close();
                      });
  }

  void Dispatch() {
    // From here until the answer is out, a stop leaves the connection alone so that the request
    // can finish.
    Unwatch();
    // The handler's running time does not count against the client; the deadline is set again when
    // the answer is written.
    beast::get_lowest_layer(stream).expires_never();
    auto req = std::make_shared<httplib::Request>();
    auto msg = parser->release();
    const bool keepAlive = msg.keep_alive();
    FillRequest(*req, msg, Socket());
    parser.reset();
    // Checked once the body is in: 8192 bytes pass and 8193 are refused. Form fields then join the
    // query's in params, so handlers read both the same way.
    if (IsForm(*req) && req->body.size() > kFormBodyLimit) return Refuse(413, false);
    if (IsForm(*req)) httplib::detail::parse_query_text(req->body, req->params);
    asio::post(*server.pool, [self = this->shared_from_this(), req, keepAlive] { self->Serve(*req, keepAlive); });
  }

  // On a worker.
  void Serve(httplib::Request& req, bool keepAlive) {
    const HttpRouter& r = *server.router;
    httplib::Response res;
    Route(r, req, res);
    Finish(r, req, res);
    const bool head = req.method == "HEAD";
    if (res.content_provider_ && !head) return StreamAnswer(req, res, keepAlive);
    // stopping is read after the handler ran, so a stop during a long request already announces
    // "Connection: close" in its answer.
    keepAlive = keepAlive && !server.stopping;
    std::string bytes = Head(res, keepAlive, server.limits.idleTimeout,
                             "Content-Length: " + std::to_string(res.body.size()) + "\r\n");
    // For HEAD the length is still announced: a body of 120 bytes gives "Content-Length: 120" and
    // no bytes after the header block.
    if (!head) bytes += res.body;
    if (r.logger) r.logger(req, res);
    asio::post(server.io, [self = this->shared_from_this(), bytes = std::move(bytes), keepAlive]() mutable {
      self->out = std::move(bytes);
      beast::get_lowest_layer(self->stream).expires_after(self->server.limits.requestTimeout);
      asio::async_write(self->stream, asio::buffer(self->out),
                        [self, keepAlive](boost::system::error_code ec, std::size_t) {
                          self->out.clear();
                          // clear alone would keep the capacity, so a connection idling after a
                          // large answer would go on holding that memory.
                          self->out.shrink_to_fit();
                          if (ec || !keepAlive) return self->Close();
                          self->WaitForRequest();
                        });
    });
  }

  // Writes bytes from a worker and waits for them to be on the wire, so a
  // streamed answer holds one piece at a time however long it is. A reader
  // that stalls past the request deadline ends the answer.
  bool WriteFromWorker(std::string bytes) {
    // Shared with the write's handler because the worker may give up first and return; the handler
    // then still has a valid promise to set.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    asio::post(server.io, [self = this->shared_from_this(), bytes = std::move(bytes), done]() mutable {
      self->out = std::move(bytes);
      beast::get_lowest_layer(self->stream).expires_after(self->server.limits.requestTimeout);
      asio::async_write(self->stream, asio::buffer(self->out),
                        [done](boost::system::error_code ec, std::size_t) { done->set_value(!ec); });
    });
    // The extra second lets the stream's own deadline fire first: with a limit of 30 s the write
    // expires after 30 s and this wait after 31 s.
    if (result.wait_for(server.limits.requestTimeout + std::chrono::seconds(1)) != std::future_status::ready) {
      return false;
    }
    return result.get();
  }

  void StreamAnswer(const httplib::Request& req, httplib::Response& res, bool keepAlive) {
    const bool chunked = res.is_chunked_content_provider_;
    const bool sized = !chunked && res.content_length_ > 0;
    // Without a length or chunks, the end of the answer is the end of the
    // connection.
    keepAlive = keepAlive && (chunked || sized) && !server.stopping;
    std::string framing = chunked ? "Transfer-Encoding: chunked\r\n"
                          : sized ? "Content-Length: " + std::to_string(res.content_length_) + "\r\n"
                                  : std::string();
    bool ok = WriteFromWorker(Head(res, keepAlive, server.limits.idleTimeout, framing));
    std::size_t offset = 0;
    bool finished = false;
    httplib::DataSink sink;
    sink.write = [&](const char* data, std::size_t n) {
      if (!ok) return false;
      // An empty piece must not go out: in chunked framing a chunk of size 0 marks the end of the
      // answer.
      if (n == 0) return true;
      // Never sends more than was announced: with a length of 100 and 90 sent, a write of 20 is
      // cut to 10. Surplus bytes would be read as the start of the next answer.
      if (sized && offset + n > res.content_length_) n = res.content_length_ - offset;
      std::string piece;
      if (chunked) {
        char size[32];
        // The chunk size is written in hexadecimal, so 4096 bytes are preceded by "1000".
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        piece = size;
      }
      piece.append(data, n);
      if (chunked) piece += "\r\n";
      ok = WriteFromWorker(std::move(piece));
      offset += n;
      return ok;
    };
    sink.done = [&] { finished = true; };
    sink.is_writable = [&] { return ok; };
    try {
      while (ok && !finished && !(sized && offset >= res.content_length_)) {
        const std::size_t before = offset;
        if (!res.content_provider_(offset, sized ? res.content_length_ - offset : 0, sink)) ok = false;
        // A provider that neither wrote nor finished would spin here.
        if (ok && !finished && offset == before && !sized) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      // The closing chunk is sent only after success; without it the client can tell that a broken
      // answer is incomplete.
      if (ok && chunked) ok = WriteFromWorker("0\r\n\r\n");
    } catch (...) {
      // The status line is already out, so an exception can no longer become a 500; ending the
      // connection is the only signal left.
      ok = false;
    }
    // httplib's Response passes this to the provider's resource releaser when it is destroyed.
    res.content_provider_success_ = ok;
    if (server.router->logger) server.router->logger(req, res);
    keepAlive = keepAlive && ok;
    asio::post(server.io, [self = this->shared_from_this(), keepAlive] {
      if (!keepAlive) return self->Close();
      self->WaitForRequest();
    });
  }
};

// Keeps one accept pending: each completion starts the next one, directly or through the retry
// timer, and the chain ends once stopping is set.
void Accept(HttpServer& s) {
  s.acceptor.async_accept([&s](boost::system::error_code ec, tcp::socket sock) {
    if (s.stopping) return;
    if (ec) {
      // Out of descriptors: wait a little rather than spin on the error.
      s.acceptRetry.expires_after(std::chrono::milliseconds(50));
      s.acceptRetry.async_wait([&s](boost::system::error_code) {
        if (!s.stopping) Accept(s);
      });
      return;
    }
    // At the limit a new connection is closed without an answer, before a session or a TLS
    // handshake costs anything.
    if (s.open.load() >= s.limits.maxConnections) {
      boost::system::error_code ignored;
      sock.close(ignored);
      return Accept(s);
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    s.open.fetch_add(1);
    if (s.tls) {
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(s, std::move(sock), *s.tls)->Start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(s, std::move(sock))->Start();
    }
    Accept(s);
  });
}

}  // namespace

// The pattern is compiled here, so a malformed one throws std::regex_error at registration rather
// than during a request.
void HttpRouter::Get(const std::string& pattern, HttpHandler h) {
  routes.push_back({"GET", std::regex(pattern), std::move(h)});
}
void HttpRouter::Post(const std::string& pattern, HttpHandler h) {
  routes.push_back({"POST", std::regex(pattern), std::move(h)});
}

void HttpServerClose::operator()(HttpServer* s) const {
  StopHttp(*s);
  delete s;
}

int HttpPort(const HttpServer& s) { return s.port; }
std::size_t HttpOpenConnections(const HttpServer& s) { return s.open.load(); }

Result<HttpServerHandle> StartHttp(const HttpStart& where, const HttpLimits& limits,
                                   std::shared_ptr<const HttpRouter> router) {
  // Owned by the handle from the start, so each early return below cleans up through
  // HttpServerClose; StopHttp finds no running thread then, and only the delete remains.
  HttpServerHandle s(new HttpServer);
  s->limits = limits;
  s->router = std::move(router);
  if (!where.tlsCert.empty()) {
    boost::system::error_code ec;
    s->tls.emplace(asio::ssl::context::tls_server);
    s->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1,
                        ec);
    if (!ec) s->tls->use_certificate_chain_file(where.tlsCert, ec);
    if (!ec) s->tls->use_private_key_file(where.tlsKey, asio::ssl::context::pem, ec);
    // Both files can load and still not belong together; this check catches a key that does not
    // fit the certificate before a client meets it.
    if (ec || SSL_CTX_check_private_key(s->tls->native_handle()) != 1) {
      return {{}, "TLS certificate or key cannot be used"};
    }
  }
  const std::string bindError = "cannot listen on " + where.listen +
                                (where.port == 0 ? std::string() : ":" + std::to_string(where.port));
  boost::system::error_code ec;
  tcp::resolver resolver(s->io);
  auto found = resolver.resolve(where.listen, std::to_string(where.port), tcp::resolver::passive, ec);
  if (ec || found.empty()) return {{}, bindError};
  tcp::endpoint ep = found.begin()->endpoint();
  s->acceptor.open(ep.protocol(), ec);
  if (!ec) s->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s->acceptor.bind(ep, ec);
  // A fleet reconnects at once after a restart; the kernel's largest queue
  // keeps those connections waiting rather than refused.
  if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {{}, bindError};
  // Read back from the socket, because with port 0 the system picks a free one and callers learn
  // it through HttpPort.
  s->port = s->acceptor.local_endpoint(ec).port();
  s->pool.emplace(limits.workers == 0 ? 1u : limits.workers);
  // Queued before the thread starts, since io.run() returns at once when it has no work.
  Accept(*s);
  HttpServer* raw = s.get();
  s->ioThread = std::thread([raw] { raw->io.run(); });
  return {std::move(s), {}};
}

void StopHttp(HttpServer& s) {
  // Makes a second call, or one after a failed start, do nothing.
  if (!s.ioThread.joinable()) return;
  // Posted because the acceptor, the timer and waiting belong to the I/O thread. Only connections
  // without a request being answered are in the map, so answers under way go on.
  asio::post(s.io, [&s] {
    s.stopping = true;
    boost::system::error_code ec;
    s.acceptor.close(ec);
    s.acceptRetry.cancel();
    auto waiting = std::move(s.waiting);
    for (auto& [id, close] : waiting) close();
  });
  // Answers in progress finish; a connection still open well past a
  // request's deadline is abandoned.
  auto deadline = std::chrono::steady_clock::now() + s.limits.requestTimeout * 2 + std::chrono::seconds(2);
  // Each session lowers open when it is destroyed. With a request timeout of 30 s this waits at
  // most 62 s.
  while (s.open.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The pool is joined while the I/O context still runs, because a worker in WriteFromWorker
  // depends on that thread to complete its write. Only then may the context be stopped and its
  // thread joined.
  s.pool->join();
  s.io.stop();
  s.ioThread.join();
}

}  // namespace wardix
