// The cookie bridge's HTTP server over Beast: an acceptor and its
// connections on one io_context, run by one job of the runner.
#include "pkg/actor/cookiebridge/listener/listener.h"

// Asio's handler fences are atomic_thread_fence, which ThreadSanitizer does
// not model and GCC warns about under it; the io_context's own queue is
// guarded by its mutex, which the sanitizer sees.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <chrono>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"

namespace quillnest::cookiebridge {

namespace zb = zarvo::base;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
namespace wc = wendrel::concurrency;

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  Handler handler;
  std::string addr;
  wc::Signal ended;

  void Accept() {
    acceptor.async_accept(ioc, [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      if (ec) return;  // closed at stop
      auto conn = std::make_shared<Conn>(self, std::move(s));
      conn->ReadHeader();
      self->Accept();
    });
  }

  // One connection, one request.
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(std::shared_ptr<Impl> owner, tcp::socket s) : impl(std::move(owner)), stream(std::move(s)) {
      parser.body_limit(kMaxPushBody);
      parser.header_limit(64 * 1024);
    }
    std::shared_ptr<Impl> impl;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    Request req;

    void ReadHeader() {
      stream.expires_after(std::chrono::seconds(5));
      http::async_read_header(stream, buffer, parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        // A declared length over the limit is refused with the header read.
        if (ec == http::error::body_limit) {
          self->req.body_too_large = true;
        } else if (ec) {
          return self->Close();
        }
        self->OnHeader();
      });
    }
    void OnHeader() {
      const auto& h = parser.get();
      req.method = std::string(h.method_string());
      const std::string target(h.target());
      const std::size_t q = target.find('?');
      req.path = target.substr(0, q);
      if (q != std::string::npos) req.query = target.substr(q + 1);
      req.authorization = std::string(h[http::field::authorization]);
      req.pairing_token_header = std::string(h["X-Pairing-Token"]);
      stream.expires_never();
      if (req.body_too_large || parser.is_done()) return Dispatch();
      http::async_read(stream, buffer, parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec == http::error::body_limit) {
          self->req.body_too_large = true;
        } else if (ec) {
          self->req.body_error = ec.message();
        }
        self->Dispatch();
      });
    }
    void Dispatch() {
      if (!req.body_too_large && req.body_error.empty()) req.body = std::move(parser.get().body());
      auto self = shared_from_this();
      auto hangup = std::make_shared<Hangup>();
      req.hangup = hangup;
      const bool watch = !req.body_too_large;
      impl->handler(std::move(req), [self](Response r) {
        net::post(self->stream.get_executor(), [self, r = std::move(r)]() mutable { self->Write(std::move(r)); });
      });
      // Until the answer is written, the client sends nothing more: a read
      // that ends means it closed or reset the connection. (A body cut at
      // the limit is drained after the answer instead.)
      if (watch) Watch(std::move(hangup));
    }
    void Watch(std::shared_ptr<Hangup> hangup) {
      stream.async_read_some(net::buffer(sink), [self = shared_from_this(), hangup](beast::error_code ec, std::size_t) {
        if (self->answered) return;
        if (ec) return hangup->Fire();
        self->Watch(hangup);
      });
    }
    bool answered = false;  // touched on the connection's event loop only
    void Write(Response r) {
      answered = true;
      auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
      if (!r.content_type.empty()) res->set(http::field::content_type, r.content_type);
      res->keep_alive(false);
      res->body() = std::move(r.body);
      res->prepare_payload();
      http::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) {
        // A client still sending a body we did not read would see its
        // answer lost to a reset: let it finish, then close.
        if (self->req.body_too_large) return self->Drain();
        self->Close();
      });
    }
    void Drain() {
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream.expires_after(std::chrono::seconds(10));
      stream.async_read_some(net::buffer(sink), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->Close();
        self->Drain();
      });
    }
    char sink[16384];
    void Close() {
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream.close();
    }
  };
};

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { Stop(); }

zb::Result<std::unique_ptr<Listener>> Listener::Start(const std::string& addr, Handler handler) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return zb::Fail(zb::Error(fmt::format("missing port in address {}", addr)));
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  beast::error_code ec;
  const net::ip::address ip = net::ip::make_address(host, ec);
  if (ec) return zb::Fail(zb::Error(fmt::format("lookup {}: {}", host, ec.message())));
  int port = 0;
  try {
    port = std::stoi(addr.substr(colon + 1));
  } catch (...) {
    return zb::Fail(zb::Error(fmt::format("invalid port in address {}", addr)));
  }
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  const tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return zb::Fail(zb::Error(fmt::format("listen tcp {}: {}", addr, ec.message())));
  const tcp::endpoint bound = impl->acceptor.local_endpoint();
  impl->addr = bound.address().is_v6() ? fmt::format("[{}]:{}", bound.address().to_string(), bound.port())
                                       : fmt::format("{}:{}", bound.address().to_string(), bound.port());
  impl->Accept();
  wc::Go([impl] {
    impl->ioc.run();
    impl->ended.Notify();
  });
  return std::unique_ptr<Listener>(new Listener(impl));
}

std::string Listener::Addr() const { return impl_ ? impl_->addr : ""; }

void Listener::Stop() {
  if (!impl_) return;
  net::post(impl_->ioc, [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  // Running requests get a little while; waiting tool calls end with it.
  if (!impl_->ended.WaitFor(std::chrono::seconds(5))) impl_->ioc.stop();
  impl_->ioc.stop();
  (void)impl_->ended.WaitFor(std::chrono::seconds(5));
  impl_.reset();
}

}  // namespace quillnest::cookiebridge
