// What the HTTP listener's two sources share: the server's state, which
// every connection holds, and the hand-over of an upgraded connection to the
// WebSocket side. The WebSocket stream is compiled in a source of its own
// (internal/listener_websocket.cpp), apart from the HTTP connections
// (http_listener.cpp): together they were the build's costliest translation
// unit, about 40 s. Included only by those two sources (it pulls in
// Boost.Asio and Beast).
#pragma once

// Asio's handler fences are invisible to ThreadSanitizer (g++ refuses them
// under it); the scheduler's own locks already order a handler's memory, and
// those the sanitizer follows. Defined before any Asio header is read.
#if defined(__SANITIZE_THREAD__)
#define BOOST_ASIO_DISABLE_FENCED_BLOCK 1
#endif

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/gateway/http_listener.h"
#include "wendrel/gateway/ws_conn.h"
#include "zarvo/base/error.h"

namespace wendrel::gateway {

class HttpConn;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(HttpHandler h, HttpServerOptions o);

  // One I/O context per I/O task, each run by that task alone: a connection
  // stays on the context that accepted it, so its handlers never contend
  // with another task's for the context's queue. On two cores, the health
  // route served 47k requests per second with one shared context and 82k
  // with one each (a static server: 140k).
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs;
  std::atomic<std::size_t> next_ioc{0};
  boost::asio::io_context& NextIoc() { return *iocs[next_ioc.fetch_add(1, std::memory_order_relaxed) % iocs.size()]; }
  HttpHandler handler;
  const HttpServerOptions options;
  concurrency::ContextPtr ctx;  // every request's context; ends at shutdown
  concurrency::CancelFunc cancel;
  concurrency::Signal stopped;
  concurrency::Signal io_done;
  concurrency::Signal drained;  // set once stopping and no HTTP connection is left

  std::mutex mu;
  // Guarded by mu.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
  std::map<HttpConn*, std::weak_ptr<HttpConn>> conns;
  std::map<WsSocket*, std::weak_ptr<WsSocket>> sockets;  // the upgraded connections
  bool serving = false;
  bool stopping = false;
  int io_running = 0;
  // A copy of `stopping` that connections read on every request without
  // taking mu, which every I/O task would otherwise contend for. Set under
  // mu together with `stopping`.
  std::atomic<bool> stopping_flag{false};

  bool Stopping() const { return stopping_flag.load(std::memory_order_acquire); }
  void Forget(HttpConn* conn);
  void Accept(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor);
  void StartIO();
  void BeginStop();
  void CloseAll();
  void FinishStop();
};

// A network failure as an error value: "<what>: <the system's message>".
zarvo::base::Error NetError(std::string_view what, const boost::system::error_code& ec);

// Takes over a connection whose request asked for a WebSocket upgrade and
// whose handler accepted it: registers the socket with the server, runs the
// handshake within its time-out (after the upgrade throttle's delay), and
// hands the open socket to `on_upgrade` on a task of its own. `end_ctx` ends
// the context of the connection's requests, which the session serves under:
// it runs when the socket closes. Called on the connection's I/O thread.
void AcceptWebSocket(std::shared_ptr<HttpServer::Impl> impl, boost::asio::ip::tcp::socket socket,
                     boost::beast::http::request<boost::beast::http::string_body> request,
                     concurrency::CancelFunc end_ctx, std::function<void(std::shared_ptr<WsSocket>)> on_upgrade);

}  // namespace wendrel::gateway
