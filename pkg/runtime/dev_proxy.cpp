// Forwarding to the development server over Boost.Beast: one connection per
// request, driven on the forwarding task by an I/O context of its own so
// that one deadline bounds the whole exchange.
#include "pkg/runtime/dev_proxy.h"

// Asio's handler fences are invisible to ThreadSanitizer (g++ refuses them
// under it); the scheduler's own locks already order a handler's memory, and
// those the sanitizer follows.
#if defined(__SANITIZE_THREAD__)
#define BOOST_ASIO_DISABLE_FENCED_BLOCK 1
#endif

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"

namespace quillnest::runtime {

namespace zb = zarvo::base;
namespace gw = wendrel::gateway;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// A development bundle with its source maps can be large; anything past this
// is not a page.
constexpr std::uint64_t kMaxAnswerBytes = 512ull << 20;

// Compares without regard to case, as header names may arrive in any spelling.
bool IsHopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
      "Trailer",    "Transfer-Encoding", "Upgrade"};
  return std::any_of(std::begin(kNames), std::end(kNames), [&](std::string_view n) { return gw::EqualFold(n, name); });
}

// The header names a Connection header lists, lower-cased.
std::set<std::string> ConnectionTokens(std::string_view value) {
  std::set<std::string> out;
  std::size_t start = 0;
  // Runs while `start` is at most the size, so the piece after the last comma is read too; that
  // piece sets `comma` to the size and `start` one past it, which ends the loop. "keep-alive,
  // X-Secret" gives "keep-alive" and "x-secret"; an empty value gives nothing.
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view token = value.substr(start, comma - start);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (!token.empty()) {
      std::string lower;
      for (char ch : token) lower += gw::AsciiLower(ch);
      out.insert(std::move(lower));
    }
    start = comma + 1;
  }
  return out;
}

// `listed` has to hold lower-cased names, as ConnectionTokens makes them, because the lookup
// lowers only `name`.
bool Dropped(std::string_view name, const std::set<std::string>& listed) {
  if (IsHopByHop(name)) return true;
  std::string lower;
  for (char ch : name) lower += gw::AsciiLower(ch);
  return listed.contains(lower);
}

// Gathers the names from every Connection header, since a message may carry more than one.
std::set<std::string> ListedIn(const gw::HttpHeaders& headers) {
  std::set<std::string> listed;
  for (const auto& [name, value] : headers.items) {
    if (gw::EqualFold(name, "Connection")) listed.merge(ConnectionTokens(value));
  }
  return listed;
}

// The base path and the request's path with one slash between them.
std::string JoinPath(std::string_view base, std::string_view path) {
  // Without a base the request's path goes through as it is, or as "/" when empty. Otherwise
  // "/ui/" and "/save" give "/ui/save", "/ui" and "save" give the same, and "/ui" and "/" give
  // "/ui/".
  if (base.empty()) return path.empty() ? "/" : std::string(path);
  const bool a = base.back() == '/';
  const bool b = !path.empty() && path.front() == '/';
  if (a && b) return std::string(base) + std::string(path.substr(1));
  if (!a && !b) return std::string(base) + "/" + std::string(path);
  return std::string(base) + std::string(path);
}

// "ip" of "ip:port" or "[v6]:port".
std::string ClientIP(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    const std::size_t close = remote.find(']');
    if (close != std::string_view::npos) return std::string(remote.substr(1, close - 1));
  }
  const std::size_t colon = remote.rfind(':');
  return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

// One forwarded exchange: everything the forwarding task needs, copied out
// of the request (which lives only for the handler call).
struct Outgoing {
  http::request<http::string_body> request;
  bool head = false;
};

// Turns the gateway's request into the one sent on. Everything is copied, so the result does not
// depend on `in` once this returns.
Outgoing BuildRequest(const DevProxyTarget& target, const gw::HttpRequest& in) {
  Outgoing out;
  out.head = in.method == "HEAD";
  // The raw path is preferred so that escapes such as %2F reach the development server unchanged;
  // the decoded path serves only when there is no raw one.
  std::string target_text = JoinPath(target.base_path, in.raw_path.empty() ? in.path : in.raw_path);
  std::string query = target.base_query;
  // The target's query comes first: "k=2" in the URL and "x=3" in the request give "k=2&x=3".
  if (!in.raw_query.empty()) query = query.empty() ? in.raw_query : query + "&" + in.raw_query;
  if (!query.empty()) target_text += "?" + query;
  out.request.method_string(in.method);
  out.request.target(target_text);
  out.request.version(11);
  const std::set<std::string> listed = ListedIn(in.headers);
  std::string forwarded_for;
  for (const auto& [name, value] : in.headers.items) {
    // Host and Content-Length are left out because they are set anew below, from the target and
    // from the body that is really sent.
    if (Dropped(name, listed) || gw::EqualFold(name, "Host") || gw::EqualFold(name, "Content-Length")) continue;
    // Several X-Forwarded-For headers are joined into one list in their order, so that the
    // client's address can be added at its end.
    if (gw::EqualFold(name, "X-Forwarded-For")) {
      forwarded_for += forwarded_for.empty() ? value : ", " + value;
      continue;
    }
    // insert keeps repeated headers as separate fields, where set would keep only the last.
    out.request.insert(name, value);
  }
  const std::string ip = ClientIP(in.remote);
  if (!ip.empty()) forwarded_for += forwarded_for.empty() ? ip : ", " + ip;
  if (!forwarded_for.empty()) out.request.set("X-Forwarded-For", forwarded_for);
  out.request.set(http::field::host, target.authority);
  // The connection serves one exchange, so the server is told not to hold it open.
  out.request.set(http::field::connection, "close");
  out.request.body() = in.body;
  // prepare_payload writes the Content-Length. An empty POST needs it as well, to say
  // "Content-Length: 0", while a GET without a body is sent without one.
  if (!in.body.empty() || in.method == "POST" || in.method == "PUT" || in.method == "PATCH") {
    out.request.prepare_payload();
  }
  return out;
}

// Sends the request and reads the whole answer, all within `timeout`.
zb::Result<gw::HttpResponse> Forward(const DevProxyTarget& target, Outgoing out, std::chrono::milliseconds timeout) {
  // The handlers below capture these locals by reference. That holds because run() is called in
  // this function and returns only when no handler is left to run.
  net::io_context ioc;
  net::ip::tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Replaces Beast's much smaller default limit; an answer past this one makes the read fail.
  parser.body_limit(kMaxAnswerBytes);
  // An answer to HEAD may state a Content-Length but has no body; without this the parser would
  // wait for bytes that do not come.
  if (out.head) parser.skip(true);
  beast::error_code failure;

  // Set once and not renewed between the steps, so connecting, writing and reading share one time
  // limit instead of getting one each.
  stream.expires_after(timeout);
  resolver.async_resolve(
      target.host, target.port, [&](beast::error_code ec, net::ip::tcp::resolver::results_type found) {
        if (ec) {
          failure = ec;
          return;
        }
        stream.async_connect(found, [&](beast::error_code ec, const net::ip::tcp::endpoint&) {
          if (ec) {
            failure = ec;
            return;
          }
          http::async_write(stream, out.request, [&](beast::error_code ec, std::size_t) {
            if (ec) {
              failure = ec;
              return;
            }
            // The last step stores its result either way. A step that fails stores its error and
            // starts nothing further, which leaves the context without work and lets run() return.
            http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) { failure = ec; });
          });
        });
      });
  {
    const wc::BlockingScope blocking;
    ioc.run();
  }
  beast::error_code ignored;
  // The result is ignored because the server may have closed its side already, and the outcome of
  // the exchange is in `failure`.
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  // Must come before the parser is released: only a read without an error leaves a whole answer in
  // it.
  if (failure) return zb::Fail(failure.message());

  http::response<http::string_body> answer = parser.release();
  gw::HttpResponse r;
  // The number is taken as sent, so a status code that Beast has no name for still gets through.
  r.status = static_cast<int>(answer.result_int());
  gw::HttpHeaders got;
  // All headers are collected before any is filtered, because a Connection header may come after
  // the headers it names. Transfer-Encoding is among those dropped, which fits the body: the
  // parser has already joined its chunks.
  for (const auto& field : answer) got.Add(std::string(field.name_string()), std::string(field.value()));
  const std::set<std::string> listed = ListedIn(got);
  for (auto& [name, value] : got.items) {
    if (!Dropped(name, listed)) r.headers.Add(name, std::move(value));
  }
  r.body = std::move(answer.body());
  return r;
}

gw::HttpResponse Failed(std::string_view error) {
  gw::HttpResponse r;
  r.status = 502;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  // The error text goes to a browser; nosniff keeps it from being taken for anything but plain
  // text.
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = "dev proxy: " + std::string(error) + "\n";
  return r;
}

void Warn(const wa::LogHook& log, const std::string& method, const std::string& path, const std::string& error) {
  // An empty hook is allowed; the warning then goes to stderr with the same fields.
  if (log) {
    log(wa::kLevelWarn, "dev-proxy: request failed", "", {{"method", method}, {"path", path}, {"error", error}});
    return;
  }
  std::fprintf(stderr, "warn dev-proxy: request failed method=%s path=%s error=%s\n", method.c_str(), path.c_str(),
               error.c_str());
}

}  // namespace

zb::Result<DevProxyTarget> ParseDevProxyURL(std::string_view url) {
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return zb::Fail(parsed.error().message());
  if (parsed->scheme() != "http") return zb::Fail("only http development servers are supported");
  if (parsed->encoded_host().empty()) return zb::Fail("missing host");
  DevProxyTarget t;
  t.host = parsed->host_address();
  t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
  t.base_path = std::string(parsed->encoded_path());
  t.base_query = std::string(parsed->encoded_query());
  t.authority = std::string(parsed->encoded_host_and_port());
  return t;
}

gw::HttpHandler DevProxyHandler(DevProxyTarget target, wa::LogHook log, std::chrono::milliseconds timeout) {
  // The handler and every task it starts share one constant copy of the target, so a task can
  // outlive the handler that started it.
  auto shared = std::make_shared<const DevProxyTarget>(std::move(target));
  return [shared, log = std::move(log), timeout](gw::HttpRequest& req, gw::Responder respond) {
    if (req.websocket_upgrade) {
      Warn(log, req.method, req.path, "WebSocket upgrades are not forwarded");
      return respond(Failed("WebSocket upgrades are not forwarded"));
    }
    // Built before the task starts, while `req` is still valid; the method and path are copied
    // into the task as well, for the warning.
    auto out = std::make_shared<Outgoing>(BuildRequest(*shared, req));
    wc::Go([shared, log, timeout, out, method = req.method, path = req.path, respond = std::move(respond)] {
      // Gives up the content of `out`, which is used this once. Whichever way the exchange ends,
      // `respond` is then called exactly once.
      zb::Result<gw::HttpResponse> answer = Forward(*shared, std::move(*out), timeout);
      if (!answer) {
        Warn(log, method, path, answer.error().Text());
        return respond(Failed(answer.error().Text()));
      }
      respond(std::move(*answer));
    });
  };
}

}  // namespace quillnest::runtime
