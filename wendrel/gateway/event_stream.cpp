// Server-sent events from a streaming call.
#include "wendrel/gateway/event_stream.h"

#include <string>
#include <utility>

#include "wendrel/invoke/call.h"

namespace wendrel::gateway {

namespace zb = zarvo::base;

// Turns a streaming call into an HTTP answer whose body is produced later: nothing is received
// until the returned response's stream function runs. That function alternates between RecvRaw and
// Write, and its captures keep the call and the finish callback until then.
HttpResponse CallEventStream(actor::CallPtr call, std::function<void()> finish) {
  HttpResponse r;
  r.headers.Set("Content-Type", "text/event-stream");
  r.headers.Set("Cache-Control", "no-cache");
  r.headers.Set("Connection", "keep-alive");
  r.stream = [call = std::move(call), finish = std::move(finish)](BodyWriter& out) {
    while (true) {
      zb::Result<std::string> chunk = call->RecvRaw();
      std::string event = "data: ";
      if (chunk) {
        event += *chunk;
        event += "\n\n";
      } else if (chunk.error().Is(zb::kEOF)) {
        event += "{\"done\":true}\n\n";
      } else {
        event += ErrorBody(chunk.error().Text());  // ends in one line break
        event += "\n";
      }
      // Write is tested first so that the closing done or error event still goes out before a
      // failed chunk ends the loop.
      if (!out.Write(event) || !chunk) break;
    }
    (void)call->Close();
    if (finish) finish();
  };
  return r;
}

}  // namespace wendrel::gateway
