// Streaming tool calls: a shell command's output reaches the user while it
// runs, as progress events of the call's step, batched to at most one send
// per 50 ms unless 4096 bytes are waiting; the final "exit" chunk becomes
// the model's result. The wait is bounded by the command's own time-out
// plus a margin. The screen stream of computer use ends at its first frame.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/tools/tool_batches.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::agent::shell {

inline constexpr std::size_t kStreamFlushBytes = 4096;
inline constexpr auto kStreamFlushInterval = std::chrono::milliseconds(50);
inline constexpr std::string_view kErrStreamNoExit = "stream ended without exit chunk";
inline constexpr std::string_view kLogStreamFlushFailed = "turnEngine: streaming flushEvents failed";
inline constexpr std::string_view kCallComputerUseStream = "computeruse.stream";

// "Timeout" of the input in milliseconds; 0 when missing or unreadable.
std::int64_t ShellReqTimeoutMs(std::string_view input);
// The time-out plus 60 s, kept between 300 s and 1800 s.
std::chrono::seconds ShellStreamTimeout(std::int64_t timeout_ms);
// A duration as Go prints it ("5m0s", "11m0s").
std::string GoDuration(std::chrono::seconds d);

// The output of one streaming call waiting to be sent, in arrival order,
// one segment per run of same-stream text.
class StreamFlusher {
 public:
  // `send` gets the progress texts ({"stream":..,"text":..}) of one flush
  // in order; it runs outside the flusher's lock.
  using Send = std::function<void(std::vector<std::string> progress)>;
  StreamFlusher(wendrel::concurrency::Clock& clock, Send send);

  void Add(std::string_view stream, std::string_view text);
  void FlushIfDue();
  void Flush();

 private:
  struct Segment {
    std::string stream;
    std::string text;
  };
  // REQUIRES: mu_ held. The progress texts to send, emptying the buffer.
  std::vector<std::string> TakeLocked();

  wendrel::concurrency::Clock& clock_;
  const Send send_;
  std::mutex mu_;
  std::vector<Segment> segs_;                  // guarded by mu_
  std::size_t buf_bytes_ = 0;                  // guarded by mu_
  wendrel::concurrency::MonoTime last_flush_;  // guarded by mu_
};

struct StreamingCall {
  wendrel::concurrency::ContextPtr parent;  // the call's cancellable context
  wendrel::actor::PlannerPtr planner;
  wendrel::actor::RefPtr target;
  tools::PendingToolCall call;
  wendrel::concurrency::Clock* clock = nullptr;
  StreamFlusher::Send send;  // progress of the call's step
};

struct StreamOutcome {
  std::string text;
  bool is_error = false;
};

StreamOutcome CallStreamingTool(const StreamingCall& call);

}  // namespace quillnest::agent::shell
