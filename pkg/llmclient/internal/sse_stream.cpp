// The line reader and the stream object shared by the server-sent-event
// protocol clients. A stream's body is decoded as it arrives, on its
// transfer's delivery lane: no task waits on the service.
#include "pkg/llmclient/internal/sse_stream.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/telemetry.h"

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

// What the delivery lane and the consumer share: the queue, the telemetry
// and the body, each safe to use from any task.
struct SseState {
  std::shared_ptr<HttpResponse> body;
  EventQueue events;
  TelemetryState telemetry;
  std::size_t max_line = 0;
  // Touched on the transfer's delivery lane only.
  std::unique_ptr<SseDecoder> decoder;
  std::string buf;                          // body bytes whose lines have not been decoded
  std::size_t pos = 0;                      // where the next line of buf begins
  std::size_t scanned = 0;                  // bytes of buf before which no line feed is left
  std::optional<zarvo::base::Status> done;  // how the body ended, once it has
  bool ended = false;

  void Data(std::string piece) {
    if (ended) return;
    buf.append(piece);
    Drain();
  }

  void Done(zarvo::base::Status st) {
    if (ended) return;
    done = std::move(st);
    Drain();
  }

  // Decodes whole lines, by the rules of ReadLines, while the consumer has
  // room: a full queue stops it (and pauses the body) until a read makes
  // room and posts the next Drain. The body's end is acted on only once
  // every line before it was decoded.
  void Drain() {
    while (!ended) {
      if (events.WouldWait()) return Compact();
      const std::size_t nl = buf.find('\n', std::max(pos, scanned));
      if (nl == std::string::npos) {
        scanned = buf.size();
        if (buf.size() - pos > max_line) return End({LinesEnd::How::kError, Error(std::string(kLineTooLong))});
        if (!done) return Compact();
        if (!*done) return End({LinesEnd::How::kError, done->error()});
        if (buf.size() > pos && !decoder->Line(TrimCR(std::string_view(buf).substr(pos)))) return End({});
        return End({LinesEnd::How::kEOF, std::nullopt});
      }
      if (nl - pos > max_line) return End({LinesEnd::How::kError, Error(std::string(kLineTooLong))});
      const std::size_t begin = pos;
      pos = nl + 1;
      if (!decoder->Line(TrimCR(std::string_view(buf).substr(begin, nl - begin)))) return End({});
    }
  }

  void Compact() {
    buf.erase(0, pos);
    scanned = scanned > pos ? scanned - pos : 0;
    pos = 0;
  }

  void End(const LinesEnd& end) {
    ended = true;
    buf.clear();
    decoder->Ended(end);
    telemetry.SetComplete();
    body->Close();
    events.Close();
  }

  static std::string_view TrimCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
};

class SseStream final : public Stream {
 public:
  explicit SseStream(std::shared_ptr<SseState> s) : s_(std::move(s)) {}
  ~SseStream() override { (void)Close(); }
  // The body ends and the lane stops without waiting for room.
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
  // The decoder runs on the body's delivery lane, which never waits for
  // room in the queue: a full queue pauses the body instead, and the
  // consumer's taking an event lets it flow again.
  state->decoder = make_decoder(EventSink([queue](Event e) { queue->Put(std::move(e)); },
                                          [queue](Event e, std::chrono::nanoseconds) { queue->Put(std::move(e)); }),
                                state->telemetry);
  // The queue goes before the body, so the hooks may hold it plainly. Room
  // made by a read lets the body flow and resumes the decoding of what is
  // buffered, on the lane.
  HttpResponse* body = state->body.get();
  state->events.SetRoomHooks([body] { body->Hold(); },
                             [body, weak = std::weak_ptr<SseState>(state)] {
                               body->Release();
                               body->Post([weak] {
                                 if (auto s = weak.lock()) s->Drain();
                               });
                             });
  const Headers& h = state->body->Header();
  auto header = [&](const std::string& name) {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
  };
  state->telemetry.SetStart();
  state->telemetry.SetIDs("", options.model, "", header("X-Request-Id"), header("X-Response-Id"),
                          header(options.client_request_id_header));
  state->body->Attach([state](std::string piece) { state->Data(std::move(piece)); },
                      [state](zarvo::base::Status st) { state->Done(std::move(st)); });
  return std::make_unique<SseStream>(state);
}

}  // namespace quillnest::llmclient::internal
