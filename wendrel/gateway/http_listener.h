// The gateway's network side: listeners that speak HTTP/1.1 and WebSocket
// on the same port and hand every request to one HttpHandler.
//
// Connections are served by a few I/O tasks on the runtime's runner; no
// thread waits on a connection. Handlers are called on those tasks and must
// not block them (http.h). A route that accepts a WebSocket upgrade gets the
// open socket on a task of its own.
//
// Every wait on a client is bounded: the idle time between requests on a
// kept-alive connection, the time to read a request's head once it began,
// its body, a response write and the WebSocket handshake. Heads and bodies
// have size limits, as do WebSocket messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/gateway/compression.h"
#include "wendrel/gateway/http.h"
#include "wendrel/gateway/upgrade_throttle.h"
#include "zarvo/base/error.h"

namespace wendrel::gateway {

struct HttpServerOptions {
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = kMaxMessageBytes;
  concurrency::Duration idle_timeout = std::chrono::seconds(120);
  concurrency::Duration header_timeout = std::chrono::seconds(10);
  concurrency::Duration body_timeout = std::chrono::seconds(60);
  concurrency::Duration write_timeout = std::chrono::seconds(60);
  concurrency::Duration ws_handshake_timeout = std::chrono::seconds(10);
  std::size_t ws_message_limit = kMaxMessageBytes;
  // I/O tasks; 0: up to 4, no more than the cores available.
  int io_tasks = 0;
  std::shared_ptr<actor::Logger> logger;
  // Looks at every request's head before its body is read: refuses it at
  // once or sets how large a body it may send. Empty: every request is read.
  HeadCheck head_check;
  // Counts WebSocket upgrades in progress: past 8, each further upgrade
  // waits a random 0 to 2 s. Null: the one shared by the whole process.
  std::shared_ptr<UpgradeThrottle> upgrade_throttle;
};

// "http: Server closed": what serving ends with after Close or Shutdown.
extern const zarvo::base::Error& kErrServerClosed;

class HttpServer {
 public:
  static std::shared_ptr<HttpServer> Make(HttpHandler handler, HttpServerOptions options = {});
  // Closes what is still open.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port" ("127.0.0.1:0", "localhost:8080", "[::1]:0", ":8080"
  // for every address) and returns the bound address with the real port.
  zarvo::base::Result<std::string> Listen(std::string_view addr);
  // Starts accepting on every listener bound so far. Once.
  void Serve();
  // Set when serving has stopped (Close or Shutdown).
  concurrency::Signal Stopped() const;
  // Graceful stop: listeners close at once, WebSockets are closed, idle
  // connections close and busy ones after their response; whatever is
  // still open after `grace` is closed. Returns when the I/O tasks ended.
  void Shutdown(concurrency::Duration grace);
  // Closes listeners and every connection at once.
  void Close();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace wendrel::gateway
