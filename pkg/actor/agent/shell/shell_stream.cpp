// Streaming shell and screen calls.
#include "pkg/actor/agent/shell/shell_stream.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "pkg/actor/agent/shell/shell_reply.h"
#include "pkg/actor/agent/tools/tool_routing.h"
#include "wendrel/actor/planner.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::shell {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;
namespace wc = wendrel::concurrency;

namespace {

struct StreamTimeoutIn {
  std::int32_t Timeout = 0;
};
ZARVO_RECORD(StreamTimeoutIn, "agent", ZARVO_FIELD(Timeout, "Timeout", ""));

struct StreamChunk {
  std::string Kind;
  std::string Text;
  zs::Int ExitCode;
  std::string Stdout;
  std::string Stderr;
  bool Truncated = false;
  bool Interrupted = false;
  std::string ReturnCodeInterpretation;
  std::string DirWarning;
};
ZARVO_RECORD(StreamChunk, "agent", ZARVO_FIELD(Kind, "Kind", ""), ZARVO_FIELD(Text, "Text", ""),
             ZARVO_FIELD(ExitCode, "ExitCode", ""), ZARVO_FIELD(Stdout, "Stdout", ""),
             ZARVO_FIELD(Stderr, "Stderr", ""), ZARVO_FIELD(Truncated, "Truncated", ""),
             ZARVO_FIELD(Interrupted, "Interrupted", ""),
             ZARVO_FIELD(ReturnCodeInterpretation, "ReturnCodeInterpretation", ""),
             ZARVO_FIELD(DirWarning, "DirWarning", ""));

struct StreamProgress {
  std::string stream;
  std::string text;
};
ZARVO_RECORD(StreamProgress, "agent", ZARVO_FIELD(stream, "Stream", R"(json:"stream")"),
             ZARVO_FIELD(text, "Text", R"(json:"text")"));

// A repeating 50 ms tick on the clock's timer thread, stopped by Stop.
class FlushTicker {
 public:
  FlushTicker(wc::Clock& clock, StreamFlusher& flusher) : state_(std::make_shared<State>(clock, flusher)) {
    Arm(state_);
  }
  ~FlushTicker() { Stop(); }
  // Once Stop returns no tick flushes any more: a tick already flushing is
  // waited for, since the flusher goes when the call ends and a stopped
  // timer does not wait for its running callback.
  void Stop() {
    std::unique_lock lk(state_->mu);
    state_->stopped = true;
    state_->timer.Stop();
    state_->idle.wait(lk, [this] { return !state_->flushing; });
  }

 private:
  struct State {
    State(wc::Clock& c, StreamFlusher& f) : clock(c), flusher(f) {}
    wc::Clock& clock;
    StreamFlusher& flusher;
    std::mutex mu;
    std::condition_variable idle;  // a tick's flush ended
    bool stopped = false;          // guarded by mu
    bool flushing = false;         // guarded by mu
    wc::Timer timer;               // guarded by mu
  };
  static void Arm(const std::shared_ptr<State>& s) {
    std::lock_guard lk(s->mu);
    if (s->stopped) return;
    s->timer = s->clock.AfterFunc(kStreamFlushInterval, [s] {
      {
        std::lock_guard lk(s->mu);
        if (s->stopped) return;
        s->flushing = true;
      }
      s->flusher.FlushIfDue();
      {
        std::lock_guard lk(s->mu);
        s->flushing = false;
      }
      s->idle.notify_all();
      Arm(s);
    });
  }
  std::shared_ptr<State> state_;
};

}  // namespace

std::int64_t ShellReqTimeoutMs(std::string_view input) {
  StreamTimeoutIn in;
  if (!zt::UnmarshalJSON(input, in)) return 0;
  return in.Timeout;
}

std::chrono::seconds ShellStreamTimeout(std::int64_t timeout_ms) {
  if (timeout_ms <= 0) return std::chrono::seconds(300);
  const auto with_margin = std::chrono::milliseconds(timeout_ms) + std::chrono::seconds(60);
  const auto clamped =
      std::clamp<std::chrono::milliseconds>(with_margin, std::chrono::seconds(300), std::chrono::seconds(1800));
  return std::chrono::duration_cast<std::chrono::seconds>(clamped);
}

std::string GoDuration(std::chrono::seconds d) {
  const long long total = d.count();
  const long long h = total / 3600;
  const long long m = (total % 3600) / 60;
  const long long s = total % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

StreamFlusher::StreamFlusher(wc::Clock& clock, Send send)
    : clock_(clock), send_(std::move(send)), last_flush_(clock.MonotonicNow()) {}

void StreamFlusher::Add(std::string_view stream, std::string_view text) {
  if (text.empty()) return;
  std::vector<std::string> out;
  {
    std::lock_guard lk(mu_);
    if (!segs_.empty() && segs_.back().stream == stream) {
      segs_.back().text += text;
    } else {
      segs_.push_back({std::string(stream), std::string(text)});
    }
    buf_bytes_ += text.size();
    if (buf_bytes_ >= kStreamFlushBytes || clock_.MonotonicNow() - last_flush_ >= kStreamFlushInterval) {
      out = TakeLocked();
    }
  }
  if (!out.empty() && send_) send_(std::move(out));
}

void StreamFlusher::FlushIfDue() {
  std::vector<std::string> out;
  {
    std::lock_guard lk(mu_);
    if (buf_bytes_ > 0 && clock_.MonotonicNow() - last_flush_ >= kStreamFlushInterval) out = TakeLocked();
  }
  if (!out.empty() && send_) send_(std::move(out));
}

void StreamFlusher::Flush() {
  std::vector<std::string> out;
  {
    std::lock_guard lk(mu_);
    out = TakeLocked();
  }
  if (!out.empty() && send_) send_(std::move(out));
}

std::vector<std::string> StreamFlusher::TakeLocked() {
  std::vector<std::string> out;
  if (buf_bytes_ == 0) return out;
  for (Segment& s : segs_) {
    if (auto json = zt::MarshalJSON(StreamProgress{std::move(s.stream), std::move(s.text)})) out.push_back(*json);
  }
  segs_.clear();
  buf_bytes_ = 0;
  last_flush_ = clock_.MonotonicNow();
  return out;
}

StreamOutcome CallStreamingTool(const StreamingCall& sc) {
  wc::Clock& clock = sc.clock ? *sc.clock : wc::RealClock();
  if (sc.planner == nullptr) return {std::string(tools::kErrNoPlanner), true};
  const std::chrono::seconds timeout = ShellStreamTimeout(ShellReqTimeoutMs(sc.call.Input));
  auto [call_ctx, cancel_call] = wc::WithCancel(sc.parent);
  auto [timed_ctx, cancel_timed] = wc::WithTimeout(call_ctx, timeout, clock);
  StreamFlusher flusher(clock, sc.send);
  FlushTicker ticker(clock, flusher);

  const bool screen = sc.call.CallableID == kCallComputerUseStream;
  // Written by the chunk handler before the stream ends, read after.
  std::optional<std::string> result;
  auto on_chunk = [&](const zs::Any& chunk) -> zb::Status {
    const std::string json = tools::ReplyJSONText(chunk).value_or("");
    if (screen) {
      if (json.empty()) return zb::Fail(zb::kEOF);
      result = json;
      return zb::Fail(zb::kEOF);
    }
    StreamChunk c;
    if (json.empty() || !zt::UnmarshalJSON(json, c)) return {};
    if (c.Kind == "stdout" || c.Kind == "stderr") {
      flusher.Add(c.Kind, c.Text);
      return {};
    }
    if (c.Kind != "exit") return {};
    flusher.Flush();
    ShellBashReply reply{c.Stdout, c.Stderr, c.ExitCode, c.Truncated, c.Interrupted, c.ReturnCodeInterpretation};
    if (!c.DirWarning.empty() && reply.Stderr.find(c.DirWarning) == std::string::npos) {
      reply.Stderr = c.DirWarning + "\n" + reply.Stderr;
    }
    auto text = zt::MarshalJSON(reply);
    result = text ? *text : std::string("{}");
    return zb::Fail(zb::kEOF);
  };
  zb::Result<zs::Any> ended =
      sc.planner->Stream(timed_ctx, sc.target, sc.call.CallableID, zs::Any(zs::Bytes(sc.call.Input)), on_chunk).Await();

  StreamOutcome out;
  if (result) {
    out = {*result, false};
  } else if (call_ctx->Err() || (sc.parent && sc.parent->Err())) {
    out = {std::string(tools::kErrCallCancelled), true};
  } else if (timed_ctx->Err()) {
    out = {fmt::format("shell: timed out after {} waiting for the command to exit; pass a larger timeout or split "
                       "the command",
                       GoDuration(timeout)),
           true};
  } else if (!ended && !ended.error().Is(zb::kEOF)) {
    out = {fmt::format("shell: {}", ended.error().Text()), true};
  } else {
    out = {fmt::format("shell: {}", kErrStreamNoExit), true};
  }
  flusher.Flush();
  ticker.Stop();
  cancel_timed();
  cancel_call();
  return out;
}

}  // namespace quillnest::agent::shell
