// The reading side shared by the protocol clients whose bodies are
// server-sent events: the body is cut into lines as it arrives and each line
// goes to the protocol's decoder on the transfer's delivery lane, which alone
// writes the event queue (one task at a time, never waiting: a full queue
// pauses the body); the consumer reads the queue on its own task or by
// callback.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/llmclient/internal/http_transport.h"
#include "pkg/llmclient/types.h"
#include "zarvo/base/error.h"

namespace quillnest::llmclient {
class TelemetryState;
}

namespace quillnest::llmclient::internal {

// The error of a line longer than the protocol allows.
inline constexpr std::string_view kLineTooLong = "llmclient: stream line too long";

// How a body's lines ended.
struct LinesEnd {
  enum class How {
    kDecoder,  // the decoder asked to stop (final payload or error sent)
    kEOF,      // the body ended cleanly first
    kError,    // reading failed, or a line was too long
  };
  How how = How::kDecoder;
  std::optional<zarvo::base::Error> err;  // set for kError
};

// Appends the body's next piece to the buffer; kEOF at its clean end.
using ReadFn = std::function<zarvo::base::Status(std::string&)>;
// Takes one line (line feed and a carriage return before it removed);
// false stops the reading.
using LineFn = std::function<bool(std::string_view)>;

// Reads lines until the line function stops or the body ends. A last line
// without a line feed still counts.
LinesEnd ReadLines(const ReadFn& read, std::size_t max_line, const LineFn& on_line);

// Where a decoder sends its events. A call waits for room in the stream's
// queue until the consumer closes the stream. Within waits at most `limit`:
// for what a decoder sends on its way out, when a consumer that has stopped
// reading must not hold the reader. A sink made from a plain function (as
// tests make them) takes every event at once either way.
class EventSink {
 public:
  using PushFn = std::function<void(Event)>;
  using PushForFn = std::function<void(Event, std::chrono::nanoseconds)>;

  template <class F>
  requires std::is_invocable_v<F&, Event> EventSink(F push) : push_(std::move(push)) {}  // NOLINT: implicit by design
  EventSink(PushFn push, PushForFn push_for) : push_(std::move(push)), push_for_(std::move(push_for)) {}

  void operator()(Event e) const { push_(std::move(e)); }
  void Within(Event e, std::chrono::nanoseconds limit) const {
    if (push_for_) {
      push_for_(std::move(e), limit);
    } else {
      push_(std::move(e));
    }
  }

 private:
  PushFn push_;
  PushForFn push_for_;
};

// One protocol's reading of its event lines. Used by one task only.
class SseDecoder {
 public:
  virtual ~SseDecoder() = default;
  // False once the stream must end.
  virtual bool Line(std::string_view line) = 0;
  // Called once when ReadLines returns; sends the closing error if any.
  virtual void Ended(const LinesEnd& end) = 0;
};

struct SseStreamOptions {
  std::size_t max_line = 1 << 20;
  std::string model;
  // The response header that carries the client request id.
  std::string client_request_id_header;
};

using DecoderFactory = std::function<std::unique_ptr<SseDecoder>(EventSink, TelemetryState&)>;

// Records the start time and the response's ids, then hands the body to the
// decoder. When the decoding ends it records the completion time, closes the
// body and then the queue, in that order.
StreamPtr StartSseStream(std::shared_ptr<HttpResponse> response, SseStreamOptions options,
                         const DecoderFactory& make_decoder);

}  // namespace quillnest::llmclient::internal
