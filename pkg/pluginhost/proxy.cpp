// Streaming a panel request through to a plug-in's backend.
#include "pkg/pluginhost/proxy.h"

// Asio's handler fences are invisible to ThreadSanitizer (g++ refuses them
// under it); the exchange runs on one task, whose own order the sanitizer
// follows. Defined before any Asio header is read.
#if defined(__SANITIZE_THREAD__)
#define BOOST_ASIO_DISABLE_FENCED_BLOCK 1
#endif

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <set>

#include "wendrel/concurrency/blocking.h"

namespace quillnest::pluginhost {

namespace gw = wendrel::gateway;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace wc = wendrel::concurrency;

namespace {

constexpr std::size_t kPiece = 32 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = gw::AsciiLower(c);
  return out;
}

// Headers that belong to one connection, never forwarded.
bool IsHopByHop(std::string_view name) {
  static const std::set<std::string, std::less<>> kHop = {"connection",
                                                          "keep-alive",
                                                          "proxy-authenticate",
                                                          "proxy-authorization",
                                                          "proxy-connection",
                                                          "te",
                                                          "trailer",
                                                          "transfer-encoding",
                                                          "upgrade"};
  return kHop.contains(Lower(name));
}

// The client's headers a backend must not get: its credentials for the
// gateway, its origin, and forwarding claims it could forge.
bool IsWithheld(std::string_view name) {
  const std::string n = Lower(name);
  return n == "host" || n == "content-length" || n == "cookie" || n == "origin" || n == "forwarded" ||
         n.starts_with("x-forwarded-") || n == Lower(kHeaderGatewayToken);
}

std::set<std::string> ConnectionTokens(const gw::HttpHeaders& headers) {
  std::set<std::string> out;
  for (const auto& [name, value] : headers.items) {
    if (!gw::EqualFold(name, "Connection")) continue;
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      std::string token = Lower(value.substr(start, comma - start));
      token.erase(0, token.find_first_not_of(" \t"));
      token.erase(token.find_last_not_of(" \t") + 1);
      if (!token.empty()) out.insert(token);
      start = comma + 1;
    }
  }
  return out;
}

gw::HttpResponse Unavailable() {
  gw::HttpResponse r;
  r.status = 502;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = std::string(kErrBackendUnavailable) + "\n";
  return r;
}

// One exchange with the backend; shared with the body's streaming task.
struct Exchange {
  net::io_context ioc;
  net::ip::tcp::socket socket{ioc};
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
};

}  // namespace

gw::HttpHandler NewPluginProxy(std::string addr, std::string token) {
  // "host:port" or "[v6]:port"; no port is port 80.
  std::string host = addr;
  std::string port = "80";
  const std::size_t colon = addr.rfind(':');
  const std::size_t bracket = addr.find(']');
  if (colon != std::string::npos && (bracket == std::string::npos || bracket < colon)) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return [addr, host, port, token](gw::HttpRequest& in, gw::Responder respond) {
    http::request<http::string_body> out;
    std::string target = in.raw_path.empty() ? in.path : in.raw_path;
    if (target.empty()) target = "/";
    if (!in.raw_query.empty()) target += "?" + in.raw_query;
    out.method_string(in.method);
    out.target(target);
    out.version(11);
    const std::set<std::string> listed = ConnectionTokens(in.headers);
    for (const auto& [name, value] : in.headers.items) {
      if (IsHopByHop(name) || IsWithheld(name) || listed.contains(Lower(name))) continue;
      out.insert(name, value);
    }
    out.set(http::field::host, addr);
    out.set(kHeaderGatewayToken, token);
    out.set(http::field::connection, "close");
    out.body() = in.body;
    if (!in.body.empty() || in.method == "POST" || in.method == "PUT" || in.method == "PATCH") out.prepare_payload();

    auto ex = std::make_shared<Exchange>();
    ex->parser.body_limit(boost::none);
    if (in.method == "HEAD") ex->parser.skip(true);
    beast::error_code ec;
    {
      const wc::BlockingScope blocking;
      net::ip::tcp::resolver resolver(ex->ioc);
      auto found = resolver.resolve(host, port, ec);
      if (!ec) net::connect(ex->socket, found, ec);
      if (!ec) http::write(ex->socket, out, ec);
      if (!ec) http::read_header(ex->socket, ex->buffer, ex->parser, ec);
    }
    if (ec) return respond(Unavailable());

    gw::HttpResponse r;
    const auto& head = ex->parser.get();
    r.status = static_cast<int>(head.result_int());
    gw::HttpHeaders got;
    for (const auto& field : head) got.Add(std::string(field.name_string()), std::string(field.value()));
    const std::set<std::string> back_listed = ConnectionTokens(got);
    for (auto& [name, value] : got.items) {
      if (IsHopByHop(name) || back_listed.contains(Lower(name)) || gw::EqualFold(name, "Content-Length")) continue;
      r.headers.Add(name, std::move(value));
    }
    // Each piece the backend writes goes out as it arrives.
    r.stream = [ex](gw::BodyWriter& w) {
      char piece[kPiece];
      while (!ex->parser.is_done()) {
        ex->parser.get().body().data = piece;
        ex->parser.get().body().size = sizeof piece;
        beast::error_code rec;
        {
          const wc::BlockingScope blocking;
          http::read_some(ex->socket, ex->buffer, ex->parser, rec);
        }
        if (rec == http::error::need_buffer) rec = {};
        const std::size_t n = sizeof piece - ex->parser.get().body().size;
        if (n > 0 && !w.Write(std::string_view(piece, n))) break;
        if (rec) break;
      }
      beast::error_code ignored;
      ex->socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    };
    respond(std::move(r));
  };
}

}  // namespace quillnest::pluginhost
