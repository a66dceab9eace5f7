// The line reader and the stream object shared by the server-sent-event
// protocol clients.
#include "pkg/llmclient/internal/sse_stream.h"

#include <utility>

#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/telemetry.h"
#include "wendrel/concurrency/runner.h"

namespace quillnest::llmclient::internal {

using zarvo::base::Error;

LinesEnd ReadLines(const ReadFn& read, std::size_t max_line, const LineFn& on_line) {
  auto trim_cr = [](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  std::string buf;
  std::size_t scanned = 0;  // bytes of buf already known to hold no line feed
  for (;;) {
    std::size_t pos = 0;
    for (std::size_t nl; (nl = buf.find('\n', std::max(pos, scanned))) != std::string::npos; pos = nl + 1) {
      scanned = 0;
      if (nl - pos > max_line) return {LinesEnd::How::kError, Error(std::string(kLineTooLong))};
      if (!on_line(trim_cr(std::string_view(buf).substr(pos, nl - pos)))) return {};
    }
    buf.erase(0, pos);
    scanned = buf.size();
    if (buf.size() > max_line) return {LinesEnd::How::kError, Error(std::string(kLineTooLong))};
    auto st = read(buf);
    if (st) continue;
    if (!st.error().Is(zarvo::base::kEOF)) return {LinesEnd::How::kError, st.error()};
    if (!buf.empty() && !on_line(trim_cr(buf))) return {};
    return {LinesEnd::How::kEOF, std::nullopt};
  }
}

namespace {

// What the reader task and the consumer share: the queue, the telemetry and
// the body, each safe to use from any task.
struct SseState {
  std::shared_ptr<HttpResponse> body;
  EventQueue events;
  TelemetryState telemetry;
  std::size_t max_line = 0;
  std::unique_ptr<SseDecoder> decoder;  // touched by the reader task only

  void Run() {
    const LinesEnd end = ReadLines([this](std::string& out) { return body->Read(out); }, max_line,
                                   [this](std::string_view line) { return decoder->Line(line); });
    decoder->Ended(end);
    telemetry.SetComplete();
    body->Close();
    events.Close();
  }
};

class SseStream final : public Stream {
 public:
  explicit SseStream(std::shared_ptr<SseState> s) : s_(std::move(s)) {}
  ~SseStream() override { (void)Close(); }
  // The reader's next read fails and it ends without waiting for room.
  Status Close() override {
    s_->events.Abandon();
    s_->body->Close();
    return {};
  }
  EventQueue& Events() override { return s_->events; }
  RequestTelemetry Telemetry() override {
    s_->telemetry.SetComplete();
    return s_->telemetry.Snapshot();
  }

 private:
  std::shared_ptr<SseState> s_;
};

}  // namespace

StreamPtr StartSseStream(std::shared_ptr<HttpResponse> response, SseStreamOptions options,
                         const DecoderFactory& make_decoder) {
  auto state = std::make_shared<SseState>();
  state->body = std::move(response);
  state->max_line = options.max_line;
  EventQueue* queue = &state->events;
  state->decoder = make_decoder(EventSink([queue](Event e) { queue->Push(std::move(e)); },
                                          [queue](Event e, std::chrono::nanoseconds limit) {
                                            queue->PushFor(std::move(e), limit);
                                          }),
                                state->telemetry);
  const Headers& h = state->body->Header();
  auto header = [&](const std::string& name) {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
  };
  state->telemetry.SetStart();
  state->telemetry.SetIDs("", options.model, "", header("X-Request-Id"), header("X-Response-Id"),
                          header(options.client_request_id_header));
  wendrel::concurrency::Go([state] { state->Run(); });
  return std::make_unique<SseStream>(state);
}

}  // namespace quillnest::llmclient::internal
