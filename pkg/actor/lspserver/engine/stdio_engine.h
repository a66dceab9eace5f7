// One language server as a child process, spoken to with JSON-RPC 2.0 over
// its standard streams.
//
// The engine owns the child, the framing both ways, the numbering of
// requests (the first is 1; ids are never reused), the table of requests
// waiting for an answer, time-outs with "$/cancelRequest", the answers to
// the server's own requests ("workspace/configuration",
// "workspace/workspaceFolders") and the death of the process. It is never
// restarted: once dead every request fails at once with
// "lsp server process is not running", and the exit callback is told.
//
// Guarantees:
//   - a frame is "Content-Length: <n>\r\n\r\n" and the body, written whole
//     under one lock, so frames never interleave;
//   - no body above 64 MiB is reserved or read: such a header kills the
//     engine;
//   - Close (and a Shutdown whose server does not exit) kills the process
//     group and reaps it, also when the engine died earlier: no server
//     outlives its engine.
//
// Concurrency: `mu` guards the pending table and the dead flag; `write_mu`
// serialises writes to the child's input. The two are never held together,
// and neither is held while delivering a reply or calling out. The read
// task is the only reader of the child's output; the diagnostics callback
// and the notification hook run on it and must return promptly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/actor/lspserver/engine/language_engine.h"
#include "wendrel/actor/logger.h"

namespace wendrel::actor {
using LoggerPtr = std::shared_ptr<Logger>;
}  // namespace wendrel::actor

namespace quillnest::lspserver::engine {

// The one not-running error; Shutdown recognises it by identity.
extern const zarvo::base::Error& kErrNotRunning;  // "lsp server process is not running"

struct StdioOptions {
  // Bound on a request whose context has no deadline; <= 0 means 15 s.
  std::chrono::milliseconds RequestTimeout{0};
  // How long a shutdown or close waits for the output to end; <= 0 means 10 s.
  std::chrono::milliseconds ShutdownTimeout{0};
  // When set, receives the child's standard error.
  std::function<void(std::string_view)> Stderr;
  // Sent as "initializationOptions" (raw JSON object); null when empty.
  std::string InitOptions;
  // When set (raw JSON object), replaces the default client capabilities.
  std::string Capabilities;
  std::function<Status(const ContextPtr&, std::string_view uri)> WarmUp;
  // Server notifications the engine does not handle itself: the method and
  // the whole message as raw JSON.
  std::function<void(const wendrel::actor::LoggerPtr&, std::string_view method, std::string_view message)>
      OnNotification;
};

// What to start: the program (a path, or a name looked up on PATH), its
// arguments, the environment ("KEY=value"; nullopt keeps this process's,
// less its secrets) and the working folder (empty: a fresh one of the
// server's own, removed once the server has ended; never this process's).
struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;
  std::string dir;
  // Receives the child's standard error when the options give no sink.
  std::function<void(std::string_view)> stderr_sink;
};

// Turns a server's standard error into Debug log lines under `prefix`,
// each with the field "line"; trailing line feeds are dropped and an empty
// write logs nothing.
std::function<void(std::string_view)> StderrBridge(wendrel::actor::LoggerPtr log, std::string prefix);

class StdioEngine final : public LanguageEngine {
 public:
  // Starts the process. `lifetime` ending closes the engine.
  static Result<std::shared_ptr<StdioEngine>> New(const ContextPtr& lifetime, ProcessSpec cmd,
                                                  wendrel::actor::LoggerPtr log, DiagnosticsFn diagnostics,
                                                  StdioOptions options);
  ~StdioEngine() override;

  // Ends the engine: kills the process group, reaps it, and waits up to the
  // shutdown time-out for the read task. Returns at once when called again.
  void Close();

  // One request; the raw result, the server's error ("jsonrpc error %d: %s"),
  // the context's error, or a write failure.
  Result<std::string> SendRequest(const ContextPtr& ctx, std::string_view method, std::string_view params);
  // One notification; fails only when the pipe refuses it.
  Status Notify(std::string_view method, std::string_view params);
  // The child's process id (tests).
  int Pid() const;

  Result<std::string> CodeAction(const ContextPtr& ctx, std::string_view uri, std::uint32_t start_line,
                                 std::uint32_t start_char, std::uint32_t end_line, std::uint32_t end_char) override;
  Result<std::string> Completion(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                 std::uint32_t character) override;
  Result<std::string> Definition(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                 std::uint32_t character) override;
  Status DidChange(const ContextPtr& ctx, std::string_view uri, std::int32_t version,
                   std::string_view changes) override;
  Status DidClose(const ContextPtr& ctx, std::string_view uri) override;
  Status DidOpen(const ContextPtr& ctx, std::string_view uri, std::string_view language_id, std::string_view text,
                 std::int32_t version) override;
  Result<std::string> DocumentSymbol(const ContextPtr& ctx, std::string_view uri) override;
  Result<std::string> Formatting(const ContextPtr& ctx, std::string_view uri) override;
  Result<std::string> Hover(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                            std::uint32_t character) override;
  Result<std::string> Implementation(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                     std::uint32_t character) override;
  Result<std::string> Initialize(const ContextPtr& ctx, std::string_view root_uri) override;
  Result<std::string> PrepareRename(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                    std::uint32_t character) override;
  Result<std::string> References(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                 std::uint32_t character, bool include_declaration) override;
  Result<std::string> Rename(const ContextPtr& ctx, std::string_view uri, std::uint32_t line, std::uint32_t character,
                             std::string_view new_name) override;
  Status Shutdown(const ContextPtr& ctx) override;
  Result<std::string> SignatureHelp(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                    std::uint32_t character) override;
  Result<std::string> TypeDefinition(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                     std::uint32_t character) override;
  Status WarmUp(const ContextPtr& ctx, std::string_view uri) override;
  void OnExit(ExitFn fn) override;

  struct State;

 private:
  explicit StdioEngine(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quillnest::lspserver::engine
