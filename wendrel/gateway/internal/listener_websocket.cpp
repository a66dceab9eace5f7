// The listener's WebSocket side on Boost.Beast: the stream an upgraded
// connection becomes, and its handshake.
//
// The socket stays on the io_context that accepted its connection; every
// operation is posted there, so the stream is only ever touched by that
// context's one thread. Close may come from any thread: later operations
// fail at once on the caller's thread, and the stream itself is closed on
// its I/O thread, which fails the outstanding ones.
#include "wendrel/gateway/internal/listener.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>
#include <string>
#include <utility>

#include "wendrel/concurrency/runner.h"
#include "wendrel/gateway/upgrade_throttle.h"

namespace wendrel::gateway {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using zarvo::base::Error;

namespace {

class BeastWsSocket : public WsSocket, public std::enable_shared_from_this<BeastWsSocket> {
 public:
  // `end_ctx` ends the context of the connection's requests, which the
  // session serves under: it runs when the socket closes.
  BeastWsSocket(beast::tcp_stream stream, std::shared_ptr<HttpServer::Impl> impl, concurrency::CancelFunc end_ctx)
      : impl_(std::move(impl)), ws_(std::move(stream)), end_ctx_(std::move(end_ctx)) {}
  ~BeastWsSocket() override {
    if (end_ctx_) end_ctx_();
  }

  websocket::stream<beast::tcp_stream>& Stream() { return ws_; }

  void InstallControlCallback() {
    std::weak_ptr<BeastWsSocket> weak = weak_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (!self || kind != websocket::frame_type::pong) return;
      std::function<void()> f;
      {
        std::lock_guard lock(self->mu_);
        f = self->on_pong_;
      }
      if (f) f();
    });
  }

  void AsyncRead(std::function<void(ReadResult)> done) override {
    if (closed_.load()) return done(ClosedRead());
    net::post(ws_.get_executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
      if (self->closed_.load()) return done(ClosedRead());
      self->ws_.async_read(self->rbuf_, [self, done = std::move(done)](beast::error_code ec, std::size_t) {
        ReadResult r;
        if (ec) {
          if (ec == websocket::error::closed) {
            r.close_code = self->ws_.reason().code;
            if (r.close_code == 0) r.close_code = 1005;  // closed without a status code
            r.error = Error(fmt::format("websocket: close {}", r.close_code));
          } else if (ec == net::error::eof || ec == net::error::operation_aborted || self->closed_.load()) {
            r.error = zarvo::base::kEOF;
          } else {
            r.error = NetError("websocket read", ec);
          }
        } else {
          r.text = self->ws_.got_text();
          r.data = beast::buffers_to_string(self->rbuf_.data());
          self->rbuf_.consume(self->rbuf_.size());
        }
        done(std::move(r));
      });
    });
  }

  void AsyncWrite(std::string data, bool text, std::function<void(std::optional<Error>)> done) override {
    if (closed_.load()) return done(Error("websocket write: connection closed"));
    auto buf = std::make_shared<std::string>(std::move(data));
    net::post(ws_.get_executor(), [self = shared_from_this(), buf, text, done = std::move(done)]() mutable {
      if (self->closed_.load()) return done(Error("websocket write: connection closed"));
      self->ws_.text(text);
      self->ws_.async_write(net::buffer(*buf), [buf, done = std::move(done)](beast::error_code ec, std::size_t) {
        done(ec ? std::optional<Error>(NetError("websocket write", ec)) : std::nullopt);
      });
    });
  }

  void AsyncPing(std::function<void(std::optional<Error>)> done) override {
    if (closed_.load()) return done(Error("websocket ping: connection closed"));
    net::post(ws_.get_executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
      if (self->closed_.load()) return done(Error("websocket ping: connection closed"));
      self->ws_.async_ping({}, [done = std::move(done)](beast::error_code ec) {
        done(ec ? std::optional<Error>(NetError("websocket ping", ec)) : std::nullopt);
      });
    });
  }

  void SetPongHandler(std::function<void()> on_pong) override {
    std::lock_guard lock(mu_);
    on_pong_ = std::move(on_pong);
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    if (end_ctx_) end_ctx_();
    // Later operations fail at once on the caller's thread; the socket
    // itself is closed on its I/O thread, which fails the outstanding ones.
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      auto& sock = beast::get_lowest_layer(self->ws_).socket();
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
      std::lock_guard lock(self->impl_->mu);
      self->impl_->sockets.erase(self.get());
    });
  }

 private:
  static ReadResult ClosedRead() { return {zarvo::base::kEOF, 0, false, {}}; }

  // First, so that it goes last: the stream needs the io_context it holds.
  std::shared_ptr<HttpServer::Impl> impl_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer rbuf_;
  const concurrency::CancelFunc end_ctx_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::function<void()> on_pong_;  // guarded by mu_
};

}  // namespace

void AcceptWebSocket(std::shared_ptr<HttpServer::Impl> impl, tcp::socket socket,
                     http::request<http::string_body> request, concurrency::CancelFunc end_ctx,
                     std::function<void(std::shared_ptr<WsSocket>)> on_upgrade) {
  auto req = std::make_shared<http::request<http::string_body>>(std::move(request));
  auto ws_socket = std::make_shared<BeastWsSocket>(beast::tcp_stream(std::move(socket)), impl, std::move(end_ctx));
  {
    std::lock_guard lock(impl->mu);
    impl->sockets[ws_socket.get()] = ws_socket;
  }
  ws_socket->InstallControlCallback();
  auto& ws = ws_socket->Stream();
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = impl->options.ws_handshake_timeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.read_message_max(impl->options.ws_message_limit);
  // Counted as in progress until the handshake has ended.
  auto pass = std::make_shared<UpgradeThrottle::Pass>(UpgradeThrottle::Enter(
      impl->options.upgrade_throttle ? impl->options.upgrade_throttle : UpgradeThrottle::ProcessWide()));
  auto accept = [socket = ws_socket, req, impl, pass, on_upgrade = std::move(on_upgrade)]() mutable {
    socket->Stream().async_accept(
        *req, [socket, req, impl, pass, on_upgrade = std::move(on_upgrade)](beast::error_code ec) mutable {
          pass->Release();
          if (ec) {
            if (impl->options.logger) impl->options.logger->Error("gateway: ws upgrade", {"err", ec.message()});
            socket->Close();
            return;
          }
          // From here on the connection's own timers govern it.
          websocket::stream_base::timeout none{};
          none.handshake_timeout = websocket::stream_base::none();
          none.idle_timeout = websocket::stream_base::none();
          none.keep_alive_pings = false;
          socket->Stream().set_option(none);
          concurrency::Go([socket, on_upgrade = std::move(on_upgrade)] { on_upgrade(socket); });
        });
  };
  if (pass->Delay() > std::chrono::milliseconds::zero()) {
    auto timer = std::make_shared<net::steady_timer>(ws_socket->Stream().get_executor());
    timer->expires_after(pass->Delay());
    timer->async_wait([timer, accept = std::move(accept)](beast::error_code) mutable { accept(); });
    return;
  }
  accept();
}

}  // namespace wendrel::gateway
