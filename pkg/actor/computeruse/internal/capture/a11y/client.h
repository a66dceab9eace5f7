// The main process's end of the accessibility helper: it starts a copy of
// the program in helper mode on first use, sends one request at a time and
// waits for its response no longer than the time-out (30 s for a listing,
// 10 s otherwise). Any failure after the helper started kills it, and the
// next request starts a fresh one, whose element ids begin again at "e1".
//
// Thread-safe: one lock serialises the requests, the wait included, so at
// most one is in flight.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/computeruse/internal/capture/a11y/protocol.h"

namespace quillnest::util {
class ProcessCommand;
}

namespace quillnest::computeruse::internal::capture::a11y {

// The program to start as the helper and its environment ("KEY=value").
struct HelperCommand {
  std::string Program;
  std::vector<std::string> Args;
  std::vector<std::string> Env;
};
using SpawnFunc = std::function<Result<HelperCommand>()>;
// This program's own executable with this environment plus
// QUILLNEST_UIA_HELPER=1.
Result<HelperCommand> DefaultSpawn();

// The mouse click a fallback click ends with.
using ClickFunc = std::function<Status(std::int64_t x, std::int64_t y, const std::string& button)>;

// Keeps the last 4096 bytes written to it (the helper's standard error).
class LimitedBuffer {
 public:
  static constexpr std::size_t kLimit = 4096;
  void Write(std::string_view bytes);
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string data_;  // guarded by mu_
};

class Client {
 public:
  Client(std::chrono::milliseconds timeout, std::chrono::milliseconds list_timeout, SpawnFunc spawn, ClickFunc click);
  // Ends a helper still running: its input closes and it is reaped.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<std::vector<ElementNode>> ListElements(const ElementFilter& filter);
  Result<ElementNode> ElementInfo(const std::string& element_id);
  Status ClickElement(const std::string& element_id, const std::string& button);
  Status FocusElement(const std::string& element_id);
  Status SetElementValue(const std::string& element_id, const std::string& value);

  // The helper's process id while one runs, else -1.
  int HelperPid();
  // The tail of what helpers wrote to standard error.
  std::string HelperStderr() const { return stderr_.Text(); }

 private:
  Result<Response> Do(Request request);
  Status StartLocked();
  void KillLocked();
  void DrainStderrLocked();

  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds list_timeout_;
  const SpawnFunc spawn_;
  const ClickFunc click_;
  LimitedBuffer stderr_;

  std::mutex mu_;                              // held for the whole of each request
  std::unique_ptr<util::ProcessCommand> cmd_;  // guarded by mu_; null when none runs
  int to_helper_ = -1;                         // guarded by mu_
  int from_helper_ = -1;                       // guarded by mu_
  int helper_err_ = -1;                        // guarded by mu_
  std::unique_ptr<FrameReader> reader_;        // guarded by mu_
  bool dead_ = false;                          // guarded by mu_
  std::uint64_t next_id_ = 0;                  // guarded by mu_
};

}  // namespace quillnest::computeruse::internal::capture::a11y
