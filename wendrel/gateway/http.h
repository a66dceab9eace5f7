// The gateway's own view of one HTTP exchange: a parsed request, the
// response a handler fills, and the handler type the route table, the
// cross-origin wrapper and the static files share.
//
// These types know nothing of the network library: the listener
// (http_listener.cpp) turns what it reads into an HttpRequest and writes the
// HttpResponse back, so routes and policies are plain functions that tests
// call directly.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrel/concurrency/context.h"

namespace wendrel::gateway {

class WsSocket;

// Whether `a` and `b` are equal when ASCII letters are folded to lower
// case, as header names compare. Plain ASCII on purpose: the C library's
// tolower consults the locale for every character, which showed up in the
// profile of the health route.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Query values in the order they appear, keyed by name, percent-decoded.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Header lists keep their order and compare names without regard to case.
struct HttpHeaders {
  std::vector<std::pair<std::string, std::string>> items;

  // The first value of `name`, or an empty view.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // How many values `name` has.
  std::size_t Count(std::string_view name) const;
  // Replaces every value of `name` by one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Remove(std::string_view name);
};

struct HttpRequest {
  std::string method;
  // The request target exactly as received ("/api/x.y?target=..").
  std::string target;
  // The target's path, percent-decoded, and its raw form.
  std::string path;
  std::string raw_path;
  std::string raw_query;
  HttpHeaders headers;
  std::string body;
  // "ip:port" of the peer.
  std::string remote;
  // Ends when the client goes away (noticed while a handler works on its
  // request, or while a streamed answer is written), when the connection
  // closes, or when the server shuts down. Requests of one kept-alive
  // connection share it.
  concurrency::ContextPtr ctx;
  // Whether the request asks to become a WebSocket.
  bool websocket_upgrade = false;
  // What the head check (HeadVerdict) admitted the request with; the
  // handler may read it back as the type the check made.
  std::shared_ptr<void> admitted;

  // The query values, parsed on each call.
  QueryValues Query() const;
};

// The body of a streamed answer (HttpResponse::stream), written piece by
// piece as it is produced. Used by one task at a time.
class BodyWriter {
 public:
  virtual ~BodyWriter();
  // Sends `data` as the next piece of the body and returns once it has been
  // written to the socket, so that every piece reaches the client as soon
  // as it exists. False once the client has gone or the connection failed
  // (and always for an answer to HEAD, which has no body): the producer
  // should stop.
  virtual bool Write(std::string_view data) = 0;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // Set by a route that accepts a WebSocket upgrade: the listener completes
  // the handshake and calls it, on a task of its own, with the open socket.
  // The status and headers above are then unused.
  std::function<void(std::shared_ptr<WsSocket>)> on_upgrade;
  // Set by a route whose body is produced over time (server-sent events):
  // the listener writes the status and headers, then calls it, on a task of
  // its own, with the writer of the body; the body ends when it returns.
  // `body` is then unused. The body has no length, so it is sent in chunks
  // on a kept-alive connection and delimited by closing the connection
  // otherwise. The function is called exactly once, also when the
  // connection is already gone (every Write then fails).
  std::function<void(BodyWriter&)> stream;
};

// What a check of a request's head decides before its body is read.
struct HeadVerdict {
  // Set: the request is answered with this at once; its body is not read,
  // and the connection closes after the answer.
  std::optional<HttpResponse> refuse;
  // The most body bytes the request may carry; 0 keeps the server's limit.
  std::size_t body_limit = 0;
  // Kept until the request's answer has been written or its connection has
  // closed (a counted admission, a slot for a large body), and handed to
  // the handler as HttpRequest::admitted.
  std::shared_ptr<void> admitted;
};
// Runs on the I/O task with the request's head (no body yet); it must not
// block.
using HeadCheck = std::function<HeadVerdict(const HttpRequest& head)>;

// Delivers the response of one request; called exactly once, from any
// thread.
using Responder = std::function<void(HttpResponse)>;
// A handler answers on the calling thread when it can, or takes the
// responder to a task of its own when it must wait (an actor call). It must
// not block the calling thread: that thread serves other connections. The
// request lives only for the call; a handler that answers later copies or
// moves out what it needs.
using HttpHandler = std::function<void(HttpRequest&, Responder)>;

// The JSON object {"error": text} with a trailing newline.
std::string ErrorBody(std::string_view text);
// A response carrying ErrorBody(text) as "application/json".
HttpResponse ErrorResponse(int status, std::string_view text);
// A response carrying `json` as "application/json".
HttpResponse JSONResponse(int status, std::string json);

// Splits a raw query ("a=1&b=x%20y") into values; '+' is a space. Pieces
// without '=' give an empty value; bad escapes are kept as written.
QueryValues ParseQuery(std::string_view raw_query);
// Percent-decodes `raw`; false when an escape is malformed.
bool PercentDecode(std::string_view raw, std::string& out, bool plus_is_space = false);

}  // namespace wendrel::gateway
