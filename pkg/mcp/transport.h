// The two ways a tool server is reached: a child process speaking over its
// standard streams (one JSON message per line), or the streamable HTTP
// transport (each message POSTed; answers as JSON or server-sent events;
// the server's own stream opened with a GET as soon as a session exists).
//
// A transport carries whole JSON-RPC messages and knows nothing of their
// meaning. Its callbacks run on the transport's own jobs, one message at a
// time in arrival order, and never while a lock of the transport is held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::mcp {

// The longest message a server may send: one line of the standard streams,
// one event of an event stream. A longer one ends the connection with
// MessageTooLong, since it can be neither read whole nor skipped safely.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;
// "<kind>: message exceeds 67108864 bytes"
zarvo::base::Error MessageTooLong(std::string_view kind);

class Transport {
 public:
  // One message from the server, as JSON text.
  using MessageFn = std::function<void(std::string message)>;
  // Once, when the connection ends: nullopt for a clean end.
  using ClosedFn = std::function<void(std::optional<zarvo::base::Error> err)>;
  // The server no longer knows the session the transport spoke under (it
  // restarted): the transport has forgotten that session, and `message`,
  // which the server did not take, is handed back to be sent again under a
  // new one (empty when nothing was lost with it).
  using SessionLostFn = std::function<void(std::string message)>;
  // Whether the server can be reached changed; Unreachable says how it
  // stands now.
  using ReachFn = std::function<void()>;

  virtual ~Transport();
  // "stdio" or "http": named in error texts.
  virtual std::string_view Kind() const = 0;
  // Opens the connection (starts the child); the callbacks are kept until
  // the transport is destroyed.
  virtual zarvo::base::Status Start(MessageFn on_message, ClosedFn on_closed) = 0;
  // Where a lost session is reported; set before Start. A transport
  // without sessions of its own never calls it.
  virtual void OnSessionLost(SessionLostFn fn) { (void)fn; }
  // Where a change of Unreachable is reported; set before Start. A
  // transport whose connection ends with its server never calls it.
  virtual void OnReachChanged(ReachFn fn) { (void)fn; }
  // Why the server cannot be reached now, while the connection stands (its
  // HTTP server went away); nullopt while it answers. Cheap, never blocks
  // on the server.
  virtual std::optional<zarvo::base::Error> Unreachable() const { return std::nullopt; }
  // Sends one message. May block while the server takes it.
  virtual zarvo::base::Status Send(std::string message) = 0;
  // Ends the connection (ends the child); later sends fail. Idempotent.
  virtual void Close() = 0;
};

struct StdioOptions {
  std::string command;
  std::vector<std::string> args;
  // The whole environment of the child, "NAME=value" (see ChildEnv).
  std::vector<std::string> env;
  // Each chunk of the child's standard error as it arrives.
  std::function<void(std::string_view chunk)> on_stderr;
};
std::unique_ptr<Transport> NewStdioTransport(StdioOptions options);

struct HTTPOptions {
  std::string url;
  // Set on every request, replacing any value the client set itself.
  std::map<std::string, std::string> headers;
  // Empty: the environment's proxy settings.
  std::string proxy;
};
std::unique_ptr<Transport> NewHTTPTransport(HTTPOptions options);

// A header name in canonical form: first letter and each letter after a
// hyphen upper case, the rest lower case ("x-api-key" is "X-Api-Key").
std::string CanonicalHeaderName(std::string_view name);

}  // namespace quillnest::mcp
