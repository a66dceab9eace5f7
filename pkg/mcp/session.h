// One client session with a tool server over a transport: the JSON-RPC 2.0
// exchange of the Model Context Protocol. Connect sends "initialize" (as
// client "quillnest" "0.1.0") and "notifications/initialized"; then the
// session lists tools (following page cursors), calls tools, answers the
// server's pings, and tells its owner when the server's tool list changed
// and when the session ended. A server that lost the session (it
// restarted) gets a new handshake, and the requests it refused go again
// under the new session.
//
// Thread safety: every method may be called from any thread; requests run
// concurrently, each waiting for its own answer. Callbacks run on the
// transport's reader job and never under the session's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/mcp.h"
#include "pkg/mcp/transport.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"

namespace quillnest::mcp {

inline constexpr std::string_view kClientName = "quillnest";
inline constexpr std::string_view kClientVersion = "0.1.0";
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
// The answer to a request nested deeper than the reader goes (32 levels):
// the request fails with it at once.
inline constexpr std::string_view kErrNestedTooDeep = "message nested too deep";

struct ToolInfo {
  std::string name;
  std::string description;
  // Compact JSON with sorted keys; nullopt when the server gave no object.
  std::optional<std::string> input_schema;
};

struct ToolResult {
  std::vector<domain::McpToolContent> content;
  bool is_error = false;
  // For a result flagged as an error: its text blocks, newline-joined.
  std::string error;
};

struct SessionOptions {
  // Called when the server says its tool list changed.
  std::function<void()> on_tools_changed;
  // Called with false when the server has lost the session (it restarted)
  // and a new one is being made, and with true once the new one is up;
  // requests made meanwhile wait and go under the new one. When no new one
  // can be made the session ends instead.
  std::function<void(bool renewed)> on_renewal;
  // Called when Unreachable may say otherwise than before.
  std::function<void()> on_reach_changed;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the transport and initializes within `ctx`. On failure the
  // transport is closed.
  static zarvo::base::Result<std::shared_ptr<Session>> Connect(const wendrel::concurrency::ContextPtr& ctx,
                                                               std::unique_ptr<Transport> transport,
                                                               SessionOptions options = {});
  ~Session();

  // Every tool, following "nextCursor" until the server gives none.
  zarvo::base::Result<std::vector<ToolInfo>> ListTools(const wendrel::concurrency::ContextPtr& ctx);
  // Calls a tool; `arguments_json` is a JSON object (empty: none).
  zarvo::base::Result<ToolResult> CallTool(const wendrel::concurrency::ContextPtr& ctx, std::string_view name,
                                           std::string_view arguments_json);

  // Set once the session has ended, by Close or because the server went.
  wendrel::concurrency::Signal Done() const { return done_; }
  // Why it ended; nullopt while open or after Close.
  std::optional<zarvo::base::Error> Err() const;
  // What the server said of itself at initialize ("name" "version").
  std::string ServerInfo() const;
  // Why the server cannot be reached now while the session stands (its
  // HTTP server went away); nullopt while it answers. Never blocks.
  std::optional<zarvo::base::Error> Unreachable() const;
  // Ends the session and the transport; requests in flight fail.
  void Close();

  struct Pending;

 private:
  explicit Session(std::unique_ptr<Transport> transport, SessionOptions options);
  // `handshake`: part of making a session, sent even while requests wait
  // for a new one.
  zarvo::base::Result<std::string> Request(const wendrel::concurrency::ContextPtr& ctx, std::string_view method,
                                           std::string params_json, bool handshake = false);
  // "initialize", then "notifications/initialized".
  zarvo::base::Status Handshake(const wendrel::concurrency::ContextPtr& ctx);
  void OnSessionLost(std::string message);
  // Makes a new session after the server lost the old one.
  void Renew();
  // Ends the session and the transport with `err`.
  void End(zarvo::base::Error err);
  void OnMessage(std::string message);
  void OnClosed(std::optional<zarvo::base::Error> err);
  void FailAll(const zarvo::base::Error& err);
  // Fails the request `id` if it still waits.
  void FailOne(std::int64_t id, zarvo::base::Error err);

  const std::unique_ptr<Transport> transport_;
  const SessionOptions options_;
  wendrel::concurrency::Signal done_;

  mutable std::mutex mu_;
  std::int64_t next_id_ = 1;                                  // guarded by mu_
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;  // guarded by mu_
  std::optional<zarvo::base::Error> err_;                     // guarded by mu_
  bool ended_ = false;                                        // guarded by mu_
  std::string server_info_;                                   // guarded by mu_
  bool connected_ = false;                                    // guarded by mu_: the first handshake is done
  bool renewing_ = false;                                     // guarded by mu_: a new session is being made
  std::vector<std::string> held_;                             // guarded by mu_: messages waiting for it
};

}  // namespace quillnest::mcp
