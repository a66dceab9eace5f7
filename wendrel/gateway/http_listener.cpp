// HTTP/1.1 and WebSocket listeners on Boost.Beast.
//
// Each connection lives on one of a few io_contexts, each run by one runner
// job of its own: everything a connection does runs on that one thread, so
// it needs no strand, and work from other threads (a late response, a
// shutdown) is posted to its context. A connection reads a request (first
// byte within the idle time-out, head within the header time-out, body
// within the body time-out), hands it to the handler and waits for the
// response, which may come from any thread. A WebSocket upgrade hands the
// connection's socket to the WebSocket side (internal/listener_websocket.cpp),
// whose stream the WebSocket frame connection drives.
//
// Each connection has a context of its own, the requests' context: it ends
// when the connection closes, so that work started for a client that went
// away stops. While a handler works on a request (or a streamed answer is
// written) a read waits on the socket to notice that at once.
//
// Shutdown closes the acceptors and the WebSockets, lets busy connections
// finish their response within the grace time, then closes the rest and
// lets the io_contexts run out of work; the I/O jobs end with them.
#include "wendrel/gateway/internal/listener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/cores.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/gateway/http_wire.h"

namespace wendrel::gateway {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Result;

const Error& kErrServerClosed = *new Error("http: Server closed");

namespace {

constexpr std::string_view kDuplicateHost = "more than one Host header";

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

Error NetError(std::string_view what, const beast::error_code& ec) {
  return Error(fmt::format("{}: {}", what, ec.message()));
}

HttpServer::Impl::Impl(HttpHandler h, HttpServerOptions o) : handler(std::move(h)), options(std::move(o)) {
  auto [c, cancel_fn] = concurrency::WithCancel(concurrency::Background());
  ctx = c;
  cancel = cancel_fn;
  int n = options.io_tasks;
  if (n <= 0) n = std::clamp(static_cast<int>(concurrency::AvailableCores()), 1, 4);
  for (int i = 0; i < n; ++i) iocs.push_back(std::make_unique<net::io_context>(1));
}

void HttpServer::Impl::Forget(HttpConn* conn) {
  bool empty = false;
  {
    std::lock_guard lock(mu);
    conns.erase(conn);
    empty = stopping && conns.empty();
  }
  if (empty) drained.Notify();
}

// ---------------------------------------------------------------------------
// HTTP connections

class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(tcp::socket socket, std::shared_ptr<HttpServer::Impl> impl)
      : impl_(std::move(impl)), socket_(std::move(socket)), timer_(socket_.get_executor()) {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
    std::tie(ctx_, end_ctx_) = concurrency::WithCancel(impl_->ctx);
  }

  ~HttpConn() {
    if (end_ctx_) end_ctx_();
    impl_->Forget(this);
  }

  // Called on the connection's I/O thread with a streamed answer's next
  // bytes; `done` gets whether they were written.
  void WriteBodyPiece(std::shared_ptr<const std::string> bytes, std::function<void(bool)> done) {
    if (closed_) return done(false);
    SetDeadline(Options().write_timeout);
    net::async_write(socket_, net::buffer(*bytes),
                     [self = shared_from_this(), bytes, done = std::move(done)](beast::error_code ec, std::size_t) {
                       self->ClearDeadline();
                       if (ec) self->CloseSocket();
                       done(!ec);
                     });
  }

  // Called on the connection's I/O thread once a streamed answer's body has
  // ended (`ok`: every piece and the end were written).
  void EndStream(bool ok) {
    bool keep = ok && stream_keep_;
    StopWatch([self = shared_from_this(), keep] { self->AfterWrite({}, keep); });
  }

  void Start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
  }

  // Posted to the connection's context when the server stops: an idle connection
  // closes now, a busy one after its response.
  void OnShutdown() {
    close_after_ = true;
    if (!busy_) CloseSocket();
  }
  void ForceClose() { CloseSocket(); }

  net::any_io_executor Executor() { return socket_.get_executor(); }

 private:
  const HttpServerOptions& Options() const { return impl_->options; }

  void WaitForRequest() {
    if (close_after_ || impl_->Stopping()) return CloseSocket();
    if (buf_.size() > 0) return ReadHeader();
    SetDeadline(Options().idle_timeout);
    socket_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->CloseSocket();
      self->buf_.commit(n);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    busy_ = true;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(Options().header_limit));
    parser_->body_limit(Options().body_limit);
    SetDeadline(Options().header_timeout);
    http::async_read_header(socket_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->ReadFailed(ec);
      self->ReadHead();
      // A request that names its host twice is malformed, and a check that
      // reads one Host while the router or a proxy reads the other is
      // fooled: refused, whatever it asks for.
      if (self->request_->headers.Count("Host") > 1) return self->Refuse(ErrorResponse(400, kDuplicateHost));
      // The head check may refuse the request before its body is read: a
      // client must not make the server hold a body it will not take.
      if (self->Options().head_check) {
        HeadVerdict verdict = self->Options().head_check(*self->request_);
        self->admitted_ = verdict.admitted;
        self->request_->admitted = std::move(verdict.admitted);
        if (verdict.refuse) return self->Refuse(std::move(*verdict.refuse));
        if (verdict.body_limit > 0) self->parser_->body_limit(verdict.body_limit);
      }
      // Most requests have no body: no second read to wait for.
      if (self->parser_->is_done()) return self->OnRequest();
      self->SetDeadline(self->Options().body_timeout);
      http::async_read(self->socket_, self->buf_, *self->parser_, [self](beast::error_code ec, std::size_t) {
        if (ec) return self->ReadFailed(ec);
        self->OnRequest();
      });
    });
  }

  // Answers a request refused on its head. A small body is read and
  // dropped first, so that the connection stays usable; a larger one is
  // not read: the connection closes after the answer.
  void Refuse(HttpResponse r) {
    request_.reset();
    if (parser_->is_done()) return Write(std::move(r));
    const boost::optional<std::uint64_t> length = parser_->content_length();
    if (length && *length <= kDiscardBodyBytes) {
      SetDeadline(Options().body_timeout);
      http::async_read(socket_, buf_, *parser_,
                       [self = shared_from_this(), r = std::move(r)](beast::error_code ec, std::size_t) mutable {
                         if (ec) return self->ReadFailed(ec);
                         self->Write(std::move(r));
                       });
      return;
    }
    close_after_ = true;
    linger_ = true;
    Write(std::move(r));
  }

  // Closing a socket with unread bytes resets the connection, and a reset
  // can destroy the answer before the client read it: stop sending, read
  // and drop what still comes for a moment, then close.
  void Linger() {
    linger_ = false;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    SetDeadline(kLingerTime);
    DropIncoming();
  }
  void DropIncoming() {
    socket_.async_read_some(buf_.prepare(kWatchReadBytes),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->CloseSocket();
                              self->DropIncoming();
                            });
  }

  void ReadFailed(beast::error_code ec) {
    // Answer what a client can act on; a broken or timed-out read just ends.
    HttpResponse r;
    if (ec == http::error::body_limit) {
      r = ErrorResponse(413, "request body too large");
    } else if (ec == http::error::header_limit) {
      r = ErrorResponse(431, "request header too large");
    } else if (ec == net::error::eof || ec == beast::error::timeout || ec == net::error::operation_aborted ||
               ec == net::error::connection_reset) {
      return CloseSocket();
    } else {
      r = ErrorResponse(400, "bad request");
    }
    close_after_ = true;
    linger_ = true;
    head_ = false;
    Write(std::move(r));
  }

  // The request as far as its head: what the head check sees. Sets the
  // connection's view of the exchange (keep-alive, HEAD, upgrade).
  void ReadHead() {
    auto& msg = parser_->get();
    request_.emplace();
    HttpRequest& req = *request_;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    auto q = target.find('?');
    req.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    PercentDecode(req.raw_path, req.path);
    req.headers.items.reserve(8);
    for (const auto& field : msg) {
      req.headers.items.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.remote = remote_;
    req.ctx = ctx_;
    req.websocket_upgrade = websocket::is_upgrade(msg);
    keep_alive_ = msg.keep_alive();
    http11_ = msg.version() >= 11;
    head_ = msg.method() == http::verb::head;
    upgrade_ = req.websocket_upgrade;
  }

  void OnRequest() {
    HttpRequest req = std::move(*request_);
    request_.reset();
    req.body = std::move(parser_->get().body());
    ClearDeadline();

    // A handler that answers at once does so on this thread; the answer is
    // then written without a detour through the queue.
    in_handler_ = true;
    handler_thread_ = std::this_thread::get_id();
    std::weak_ptr<HttpConn> weak = weak_from_this();
    impl_->handler(req, [self = shared_from_this()](HttpResponse r) {
      if (r.stream) r.stream = RunsOnce(std::move(r.stream));
      if (self->in_handler_ && std::this_thread::get_id() == self->handler_thread_) {
        self->pending_ = std::move(r);
        return;
      }
      if (self->impl_->Stopping() && self->impl_->io_done.IsSet()) return;
      net::post(self->socket_.get_executor(), [self, r = std::move(r)]() mutable {
        self->StopWatch([self, r = std::move(r)]() mutable { self->Write(std::move(r)); });
      });
    });
    in_handler_ = false;
    if (pending_) {
      HttpResponse r = std::move(*pending_);
      pending_.reset();
      Write(std::move(r));
    } else if (!upgrade_) {
      WatchPeer();
    }
  }

  // While the answer is being worked on, a read waits on the socket: a
  // client that closes the connection (or whose connection breaks) ends the
  // requests' context at once, so that the call it started is cancelled
  // instead of running to its time limit. Bytes that arrive meanwhile (a
  // pipelined request) are kept for the next request and end the watch.
  void WatchPeer() {
    if (watching_ || closed_) return;
    watching_ = true;
    socket_.async_read_some(buf_.prepare(kWatchReadBytes),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->watching_ = false;
                              if (!ec) {
                                self->buf_.commit(n);
                              } else if (ec != net::error::operation_aborted) {
                                // Gone (or at least done sending): no further request is read.
                                self->close_after_ = true;
                                if (self->end_ctx_) self->end_ctx_();
                              }
                              if (self->after_watch_) std::exchange(self->after_watch_, nullptr)();
                            });
  }

  // Runs `next` once no watch read is pending, cancelling one that is (no
  // write is in flight whenever this is called).
  void StopWatch(std::function<void()> next) {
    if (!watching_) return next();
    after_watch_ = std::move(next);
    beast::error_code ec;
    socket_.cancel(ec);
  }

  // Wraps a stream so that it runs exactly once: if the answer is dropped
  // before the listener called it (the server stopped first), it still
  // runs, on a task of its own, with a writer that refuses every piece, so
  // that whatever it holds (an open call) is let go.
  static std::function<void(BodyWriter&)> RunsOnce(std::function<void(BodyWriter&)> stream) {
    struct Once {
      std::function<void(BodyWriter&)> fn;
      std::atomic<bool> ran{false};
      ~Once() {
        if (ran.load() || !fn) return;
        concurrency::Go([fn = std::move(fn)] {
          RefusingWriter refuse;
          fn(refuse);
        });
      }
    };
    auto once = std::make_shared<Once>();
    once->fn = std::move(stream);
    return [once](BodyWriter& out) {
      if (once->ran.exchange(true)) return;
      once->fn(out);
    };
  }

  struct RefusingWriter final : BodyWriter {
    bool Write(std::string_view) override { return false; }
  };

  class StreamWriter;
  void StartStream(HttpResponse r, bool keep);

  void Write(HttpResponse r) {
    if (upgrade_ && r.on_upgrade) return Upgrade(std::move(r.on_upgrade));
    bool keep = keep_alive_ && !close_after_ && !impl_->Stopping();
    if (r.stream) return StartStream(std::move(r), keep && http11_);
    SerializeResponse(r, {.keep_alive = keep, .head = head_}, out_);
    SetDeadline(Options().write_timeout);
    net::async_write(socket_, net::buffer(out_), [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
      self->AfterWrite(ec, keep);
    });
  }

  void AfterWrite(beast::error_code ec, bool keep) {
    busy_ = false;
    admitted_.reset();
    if (!ec && !keep && linger_) return Linger();
    if (ec || !keep) return CloseSocket();
    WaitForRequest();
  }

  void Upgrade(std::function<void(std::shared_ptr<WsSocket>)> on_upgrade) {
    http::request<http::string_body> req = parser_->release();
    timer_.cancel();
    upgraded_ = true;
    admitted_.reset();
    impl_->Forget(this);
    AcceptWebSocket(impl_, std::move(socket_), std::move(req), std::exchange(end_ctx_, nullptr), std::move(on_upgrade));
  }

  // Every wait on the client runs against the connection's deadline. Moving
  // the deadline later, as each new phase of a request does, touches no
  // timer: a timer that fires early finds the deadline moved and waits
  // again. Only a deadline earlier than the pending wait re-arms the timer.
  // Per request that is one timer operation instead of one per read and
  // write. Past the deadline the socket closes, which ends the pending
  // read or write with an error.
  void SetDeadline(concurrency::Duration d) {
    deadline_ = std::chrono::steady_clock::now() + d;
    if (timer_waiting_ && timer_.expiry() <= deadline_) return;
    ArmTimer();
  }
  void ClearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  void ArmTimer() {
    timer_.expires_at(deadline_);  // ends a pending wait; its handler sees a stale generation
    timer_waiting_ = true;
    timer_.async_wait([self = shared_from_this(), generation = ++timer_generation_](beast::error_code) {
      if (generation != self->timer_generation_) return;
      self->timer_waiting_ = false;
      if (self->closed_ || self->deadline_ == std::chrono::steady_clock::time_point::max()) return;
      if (std::chrono::steady_clock::now() < self->deadline_) return self->ArmTimer();
      self->CloseSocket();
    });
  }

  void CloseSocket() {
    if (upgraded_) return;  // the stream belongs to the WebSocket now
    closed_ = true;
    admitted_.reset();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
    if (end_ctx_) end_ctx_();
    impl_->Forget(this);
  }

  // How much one watch read takes in.
  static constexpr std::size_t kWatchReadBytes = 4096;
  // A refused request's body up to this size is read and dropped.
  static constexpr std::size_t kDiscardBodyBytes = 64 * 1024;
  // How long a refused client's further bytes are read and dropped.
  static constexpr concurrency::Duration kLingerTime = std::chrono::seconds(2);

  // First, so that it goes last: the stream needs the io_context it holds.
  std::shared_ptr<HttpServer::Impl> impl_;
  tcp::socket socket_;
  // One timer bounds every wait on the client (see SetDeadline).
  net::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::uint64_t timer_generation_ = 0;  // the wait whose firing counts
  bool timer_waiting_ = false;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // The request being read, from its head on.
  std::optional<HttpRequest> request_;
  // What the head check admitted the current request with; let go once its
  // answer is written or the connection ends.
  std::shared_ptr<void> admitted_;
  std::string out_;  // the response being written; its capacity is reused
  std::string remote_;
  // The context of the connection's requests, and what ends it. end_ctx_
  // moves to the WebSocket on an upgrade.
  concurrency::ContextPtr ctx_;
  concurrency::CancelFunc end_ctx_;
  // Touched only on the connection's I/O thread, except in_handler_ and
  // handler_thread_, which the responder reads on the same thread that set
  // them to tell an immediate answer from a later one.
  bool busy_ = false;
  bool close_after_ = false;
  bool linger_ = false;  // drop what still comes before closing (Linger)
  bool keep_alive_ = false;
  bool head_ = false;
  bool watching_ = false;              // a watch read is pending
  std::function<void()> after_watch_;  // runs when the pending watch read ends
  bool http11_ = true;
  bool stream_keep_ = false;  // a streamed answer's connection stays open after it
  bool upgrade_ = false;
  bool upgraded_ = false;
  bool closed_ = false;
  std::atomic<bool> in_handler_{false};
  std::thread::id handler_thread_;
  std::optional<HttpResponse> pending_;
};

// ---------------------------------------------------------------------------
// Streamed answers

// Writes a streamed answer's pieces from the producer's task: each piece is
// handed to the connection's I/O thread, and Write waits until it is on the
// wire. Chunked framing on a kept-alive connection; the raw bytes up to the
// close otherwise.
class HttpConn::StreamWriter final : public BodyWriter {
 public:
  StreamWriter(std::shared_ptr<HttpConn> conn, bool chunked, bool head)
      : conn_(std::move(conn)), chunked_(chunked), head_(head) {}

  bool Write(std::string_view data) override {
    if (failed_ || head_) return false;
    if (data.empty()) return true;  // an empty chunk would end the body
    std::string bytes;
    if (chunked_) {
      bytes = fmt::format("{:x}\r\n", data.size());
      bytes.append(data);
      bytes += "\r\n";
    } else {
      bytes.assign(data);
    }
    return Send(std::move(bytes));
  }

  // After the producer returned: ends a chunked body and hands the
  // connection back.
  void End() {
    bool ok = !failed_;
    if (ok && chunked_ && !head_) ok = Send("0\r\n\r\n");
    net::post(conn_->Executor(), [conn = conn_, ok] { conn->EndStream(ok); });
  }

 private:
  bool Send(std::string bytes) {
    struct Outcome {
      concurrency::Signal done;
      std::atomic<bool> ok{false};
    };
    auto outcome = std::make_shared<Outcome>();
    auto piece = std::make_shared<const std::string>(std::move(bytes));
    HttpServer::Impl& impl = *conn_->impl_;
    // A stopped I/O context never runs what is posted to it: its end also
    // ends the wait.
    const auto stop_watch = impl.io_done.OnNotify([outcome] { outcome->done.Notify(); });
    net::post(conn_->Executor(), [conn = conn_, piece, outcome] {
      conn->WriteBodyPiece(piece, [outcome](bool ok) {
        outcome->ok.store(ok);
        outcome->done.Notify();
      });
    });
    {
      concurrency::BlockingScope waiting;
      outcome->done.Wait();
    }
    impl.io_done.RemoveOnNotify(stop_watch);
    if (!outcome->ok.load()) failed_ = true;
    return !failed_;
  }

  const std::shared_ptr<HttpConn> conn_;
  const bool chunked_;
  const bool head_;
  bool failed_ = false;  // producer's task only
};

void HttpConn::StartStream(HttpResponse r, bool keep) {
  stream_keep_ = keep;
  SerializeResponse(r, {.keep_alive = keep, .head = head_, .streamed = true}, out_);
  auto writer = std::make_shared<StreamWriter>(shared_from_this(), keep, head_);
  SetDeadline(Options().write_timeout);
  net::async_write(
      socket_, net::buffer(out_),
      [self = shared_from_this(), writer, stream = std::move(r.stream)](beast::error_code ec, std::size_t) mutable {
        self->ClearDeadline();
        if (ec) {
          self->CloseSocket();
        } else {
          self->WatchPeer();
        }
        // The producer may wait (on a call's next chunk): a task of its own.
        concurrency::Go([writer, stream = std::move(stream)] {
          stream(*writer);
          writer->End();
        });
      });
}

// ---------------------------------------------------------------------------
// The server

void HttpServer::Impl::Accept(const std::shared_ptr<tcp::acceptor>& acceptor) {
  acceptor->async_accept(NextIoc(), [self = shared_from_this(), acceptor](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
      // Out of descriptors and the like: keep accepting.
      self->Accept(acceptor);
      return;
    }
    // Answers and frames are small writes that must leave at once: with
    // Nagle's algorithm a frame written while an earlier one is still
    // unacknowledged waits for that acknowledgement, which a peer delays
    // by tens of milliseconds. Failing to set it only costs that delay.
    beast::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    auto conn = std::make_shared<HttpConn>(std::move(socket), self);
    {
      std::lock_guard lock(self->mu);
      if (self->stopping) return;
      self->conns[conn.get()] = conn;
    }
    conn->Start();
    self->Accept(acceptor);
  });
}

void HttpServer::Impl::StartIO() {
  {
    std::lock_guard lock(mu);
    io_running = static_cast<int>(iocs.size());
  }
  for (auto& ioc : iocs) {
    concurrency::Go([self = shared_from_this(), ioc = ioc.get()] {
      {
        // The task mostly waits on the network; it does not hold a core.
        concurrency::BlockingScope waiting;
        ioc->run();
      }
      bool last = false;
      {
        std::lock_guard lock(self->mu);
        last = --self->io_running == 0;
      }
      if (last) self->io_done.Notify();
    });
  }
}

void HttpServer::Impl::BeginStop() {
  std::vector<std::shared_ptr<tcp::acceptor>> accs;
  std::vector<std::shared_ptr<WsSocket>> socks;
  std::vector<std::shared_ptr<HttpConn>> cs;
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    stopping = true;
    stopping_flag.store(true, std::memory_order_release);
    accs = acceptors;
    for (auto& [p, w] : sockets) {
      if (auto s = w.lock()) socks.push_back(s);
    }
    for (auto& [p, w] : conns) {
      if (auto c = w.lock()) cs.push_back(c);
    }
  }
  cancel();
  for (auto& a : accs) {
    net::post(a->get_executor(), [a] {
      beast::error_code ec;
      a->close(ec);
    });
  }
  for (auto& s : socks) s->Close();
  if (cs.empty()) drained.Notify();
  for (auto& c : cs) net::post(c->Executor(), [c] { c->OnShutdown(); });
}

void HttpServer::Impl::CloseAll() {
  std::vector<std::shared_ptr<HttpConn>> cs;
  std::vector<std::shared_ptr<WsSocket>> socks;
  {
    std::lock_guard lock(mu);
    for (auto& [p, w] : conns) {
      if (auto c = w.lock()) cs.push_back(c);
    }
    for (auto& [p, w] : sockets) {
      if (auto s = w.lock()) socks.push_back(s);
    }
  }
  for (auto& c : cs) net::post(c->Executor(), [c] { c->ForceClose(); });
  for (auto& s : socks) s->Close();
}

void HttpServer::Impl::FinishStop() {
  bool started = false;
  {
    std::lock_guard lock(mu);
    work.clear();
    started = serving;
  }
  if (started) {
    // The io_context runs out of work once every connection has ended;
    // give it a bounded time, then stop it outright.
    if (!io_done.WaitFor(std::chrono::seconds(2))) {
      for (auto& ioc : iocs) ioc->stop();
    }
    concurrency::BlockingScope waiting;
    io_done.Wait();
  }
  stopped.Notify();
}

std::shared_ptr<HttpServer> HttpServer::Make(HttpHandler handler, HttpServerOptions options) {
  return std::shared_ptr<HttpServer>(new HttpServer(std::make_shared<Impl>(std::move(handler), std::move(options))));
}

HttpServer::~HttpServer() { Close(); }

Result<std::string> HttpServer::Listen(std::string_view addr) {
  std::string host, port;
  if (addr.empty()) {
    host = "127.0.0.1";
    port = "0";
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos)
      return Fail(zarvo::base::Errorf("listen tcp {}: missing port in address", addr));
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "0.0.0.0";
  }
  unsigned port_number = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (perr != std::errc{} || end != port.data() + port.size() || port_number > 65535) {
    return Fail(zarvo::base::Errorf("listen tcp {}: invalid port", addr));
  }
  beast::error_code ec;
  tcp::resolver resolver(*impl_->iocs.front());
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return Fail(NetError(fmt::format("listen tcp {}", addr), ec));
  tcp::endpoint ep = results.begin()->endpoint();
  auto acceptor = std::make_shared<tcp::acceptor>(*impl_->iocs.front());
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail(NetError(fmt::format("listen tcp {}", addr), ec));
  auto bound = acceptor->local_endpoint(ec);
  if (ec) return Fail(NetError(fmt::format("listen tcp {}", addr), ec));
  bool serving = false;
  {
    std::lock_guard lock(impl_->mu);
    impl_->acceptors.push_back(acceptor);
    serving = impl_->serving;
  }
  if (serving) impl_->Accept(acceptor);
  return FormatEndpoint(bound);
}

void HttpServer::Serve() {
  std::vector<std::shared_ptr<tcp::acceptor>> accs;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->serving || impl_->stopping) return;
    impl_->serving = true;
    for (auto& ioc : impl_->iocs) impl_->work.push_back(net::make_work_guard(*ioc));
    accs = impl_->acceptors;
  }
  for (auto& a : accs) impl_->Accept(a);
  impl_->StartIO();
}

concurrency::Signal HttpServer::Stopped() const { return impl_->stopped; }

void HttpServer::Shutdown(concurrency::Duration grace) {
  if (impl_->stopped.IsSet()) return;
  impl_->BeginStop();
  impl_->drained.WaitFor(grace);
  impl_->CloseAll();
  impl_->FinishStop();
}

void HttpServer::Close() {
  if (impl_->stopped.IsSet()) return;
  impl_->BeginStop();
  impl_->CloseAll();
  impl_->FinishStop();
}

}  // namespace wendrel::gateway
